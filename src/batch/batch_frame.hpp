// The Python side of a batch: result arrays, thread count, the released
// interpreter lock around the parallel loop, and the result dict.
#pragma once

#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>

#include "batch/edge_batch.hpp"
#include "batch/parallel_runner.hpp"
#include "batch/views.hpp"

namespace quennet {

namespace py = pybind11;

using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using MassArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <class T, int Flags>
ArrayRef<T> array_ref(const py::array_t<T, Flags>& a) {
    ArrayRef<T> ref;
    ref.data = a.data();
    ref.ndim = static_cast<int>(a.ndim());
    for (int d = 0; d < ref.ndim && d < 2; ++d) ref.extent[d] = static_cast<std::int64_t>(a.shape(d));
    return ref;
}

// Runs a checked batch. `kernel.prepare()` runs once the result arrays exist
// and before the clock starts, with the interpreter lock held.
template <class Kernel>
py::dict run_edge_batch(const ArrayRef<std::int64_t>& edges, Kernel& kernel, int num_threads) {
    const std::int64_t num_edges = edges.extent[0];
    // Uninitialised on purpose: the loop writes every slot.
    py::array_t<double> w1_upper_bounds(num_edges);
    py::array_t<double> curvatures(num_edges);
    py::array_t<double> edge_time_seconds(num_edges);
    double* w1_data = w1_upper_bounds.mutable_data();
    double* curvature_data = curvatures.mutable_data();
    double* time_data = edge_time_seconds.mutable_data();

    kernel.prepare();

    const int resolved_threads = num_threads >= 1 ? num_threads : omp_get_max_threads();
    const int team = team_size(resolved_threads, num_edges);
    const double t0 = omp_get_wtime();
    std::exception_ptr failure;
    {
        // Releasing the GIL here is safe: the workers touch only raw buffers,
        // whose owners this frame keeps alive, and never a refcount.
        py::gil_scoped_release release;
        EdgeBatchContext ctx;
        ctx.edges = View2D<std::int64_t>(edges);
        ctx.w1_upper_bounds = ResultView(w1_data);
        ctx.curvatures = ResultView(curvature_data);
        ctx.edge_time_seconds = ResultView(time_data);
        ctx.num_edges = num_edges;
        const Kernel& shared_kernel = kernel;
        failure = run_edges_in_parallel(ctx, shared_kernel, team);
    }
    const double t1 = omp_get_wtime();
    if (failure) std::rethrow_exception(failure);

    py::dict result;
    result["w1_upper_bounds"] = w1_upper_bounds;
    result["curvatures"] = curvatures;
    result["edge_time_seconds"] = edge_time_seconds;
    result["elapsed_seconds"] = py::float_(t1 - t0);
    const double summed = py::module_::import("numpy").attr("sum")(edge_time_seconds).cast<double>();
    result["sum_edge_time_seconds"] = py::float_(summed);
    result["num_threads"] = py::int_(resolved_threads);
    return result;
}

}  // namespace quennet
