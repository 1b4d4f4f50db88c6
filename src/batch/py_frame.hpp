// The Python side of a batch: typed arrays in, result arrays out, the thread
// count, the released interpreter lock around the parallel loop, and the
// result dict. The only code here that touches Python objects; the loop
// itself is the plain C++ runner.
#pragma once

#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

inline MeasureCsr measure_csr(const IndexArray& indptr, const IndexArray& indices, const MassArray& values) {
    return MeasureCsr{array_ref(indptr), array_ref(indices), array_ref(values)};
}

// libgomp keeps the threads of a team for the next one, but a process forked
// from it inherits none of them, and its first team with more than one
// thread waits forever for threads that do not exist. So the pid of the
// process that first started a team is noted in the interpreter's own dict,
// which every compiled module of this package sees (a static would be one
// module's alone, and the runtime is shared by all of them); a process with
// another pid is a forked child and runs on a team of one. The results do
// not depend on the team.
// `record`: whether a team of `team` threads is about to start (false only
// to ask what a call would run on).
inline int fork_safe_team(int team, bool record = true) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) return team;
    const auto shared = py::reinterpret_borrow<py::dict>(state);
    const char* const key = "quennet.openmp_team_pid";
    const long pid = static_cast<long>(getpid());
    if (shared.contains(key)) return shared[key].cast<long>() == pid ? team : 1;
    if (team > 1 && record) shared[key] = pid;
    return team;
}

// The threads a batch of `num_edges` edges asked for `num_threads` runs on.
inline int threads_for_batch(int num_threads, std::int64_t num_edges, bool record = true) {
    const int resolved_threads = num_threads >= 1 ? num_threads : omp_get_max_threads();
    return fork_safe_team(team_size(resolved_threads, num_edges), record);
}

// A poll that lets a long batch answer Ctrl-C and report progress: about
// every kPollSeconds the caller's thread takes the interpreter lock, runs
// pending signal handlers and calls `progress(done, total)` if there is one.
// The first Python error (KeyboardInterrupt, or whatever the callback
// raised) stops the batch and is raised once the team has joined.
class InterruptPoll {
public:
    static constexpr bool kEnabled = true;

    InterruptPoll(py::object progress, std::int64_t total) : progress_(std::move(progress)), total_(total) {}

    bool operator()(std::int64_t done) {
        py::gil_scoped_acquire hold;
        return check(done);
    }

    // With the interpreter lock held: the final report, then the error if
    // the batch was stopped.
    void finish(std::int64_t done) {
        if (!error_) check(done);
        if (error_) std::rethrow_exception(error_);
    }

private:
    bool check(std::int64_t done) {
        try {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!progress_.is_none()) progress_(done, total_);
            return true;
        } catch (...) {
            error_ = std::current_exception();
            return false;
        }
    }

    py::object progress_;
    std::int64_t total_;
    std::exception_ptr error_;
};

// The key of the first result: "w1_upper_bounds", unless the kernel names
// another (a kernel that computes W1 itself).
template <class Kernel, class = void>
struct W1Key {
    static constexpr const char* value = "w1_upper_bounds";
};
template <class Kernel>
struct W1Key<Kernel, std::void_t<decltype(Kernel::kW1Key)>> {
    static constexpr const char* value = Kernel::kW1Key;
};

// Runs a checked batch. `kernel.prepare()` runs once the result arrays exist
// and before the clock starts, with the interpreter lock held.
template <class Kernel, class Poll = NoPoll>
py::dict run_edge_batch(const ArrayRef<std::int64_t>& edges, Kernel& kernel, int num_threads, Poll& poll) {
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
    const int team = threads_for_batch(num_threads, num_edges);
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
        failure = run_edges_in_parallel(ctx, shared_kernel, team, poll);
    }
    const double t1 = omp_get_wtime();
    if (failure) std::rethrow_exception(failure);
    if constexpr (Poll::kEnabled) poll.finish(num_edges);

    py::dict result;
    result[W1Key<Kernel>::value] = w1_upper_bounds;
    result["curvatures"] = curvatures;
    result["edge_time_seconds"] = edge_time_seconds;
    result["elapsed_seconds"] = py::float_(t1 - t0);
    const double summed = py::module_::import("numpy").attr("sum")(edge_time_seconds).cast<double>();
    result["sum_edge_time_seconds"] = py::float_(summed);
    result["num_threads"] = py::int_(resolved_threads);
    return result;
}

template <class Kernel>
py::dict run_edge_batch(const ArrayRef<std::int64_t>& edges, Kernel& kernel, int num_threads) {
    NoPoll no_poll;
    return run_edge_batch(edges, kernel, num_threads, no_poll);
}

}  // namespace quennet
