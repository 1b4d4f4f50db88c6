// compute_fast_algo1 as Python sees it: the parameter list, the docstring,
// the checks, then the shared batch frame.
#include "fast_algo1/binding.hpp"

#include "batch/py_frame.hpp"
#include "fast_algo1/checks.hpp"
#include "fast_algo1/fast_algo1.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
Compute corrected fast Algorithm 1 W1 upper bounds for many unweighted edges.

The implementation matches algorithms.fast_upper_bound_algo1: it sums over
the common measure support excluding the edge endpoints. Curvature is returned
as 1 - W1 because each input edge has unweighted hop distance one.
)doc";

py::dict compute_fast_algo1(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                            MassArray measure_values, double tol, int num_threads) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureCsr measures = measure_csr(measure_indptr, measure_indices, measure_values);
    // Must run before the kernel is used: fast_algo1_edge_bound assumes distinct endpoints and
    // well-formed rows and tests neither itself.
    check_fast_algo1_inputs(edge_ref, measures, tol);

    // The kernel holds only the measures view and tol, and its edge() is const. What changes from
    // edge to edge lives in the Algo1Scratch passed in.
    FastAlgo1Kernel kernel(measures, tol);
    return run_edge_batch(edge_ref, kernel, num_threads);
}

}  // namespace

void register_fast_algo1(py::module_& m) {
    // num_threads is handed to run_edge_batch as given. Keep the tol default equal to the one in
    // graph_binding.cpp, whose docstring promises the same results bit for bit.
    m.def("compute_fast_algo1", &compute_fast_algo1, kDoc, py::arg("edges"), py::arg("measure_indptr"),
          py::arg("measure_indices"), py::arg("measure_values"), py::arg("tol") = 1e-12,
          py::arg("num_threads") = 0);
}

}  // namespace quennet
