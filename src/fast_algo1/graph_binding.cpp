// compute_fast_algo1 in the graph module: the same checks, kernel and
// results as _quennet's, in one call that answers Ctrl-C and reports
// progress as the module's other kernels do.
#include "fast_algo1/graph_binding.hpp"

#include "batch/py_frame.hpp"
#include "fast_algo1/checks.hpp"
#include "fast_algo1/fast_algo1.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
Corrected fast Algorithm 1 W1 upper bounds and curvatures, as
_quennet.compute_fast_algo1 gives them (the same checks, messages and
results, bit for bit), in one call that can be interrupted.

progress: None, or a callable called as progress(done, total) on the
calling thread about ten times a second. Ctrl-C stops the call within
about a second with KeyboardInterrupt.
)doc";

py::dict compute_fast_algo1(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                            MassArray measure_values, double tol, int num_threads, py::object progress) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureCsr measures = measure_csr(measure_indptr, measure_indices, measure_values);
    // Tested ahead of check_fast_algo1_inputs, so a progress that is neither None nor callable
    // raises TypeError even when the edges would be rejected too.
    if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0)
        throw py::type_error("progress must be None or a callable");
    check_fast_algo1_inputs(edge_ref, measures, tol);

    // Built after the checks, which cover the shape of edges, so extent[0] can serve as the total
    // that progress reports.
    InterruptPoll poll(progress, edge_ref.extent[0]);
    FastAlgo1Kernel kernel(measures, tol);
    // The poll is the one extra argument compared with the call in binding.cpp; kernel and
    // per-edge arithmetic are shared, so a change to the formula reaches both modules.
    return run_edge_batch(edge_ref, kernel, num_threads, poll);
}

}  // namespace

void register_fast_algo1_polled(py::module_& m) {
    // progress comes last and defaults to None, so a call written for the other module's function
    // works here unchanged.
    m.def("compute_fast_algo1", &compute_fast_algo1, kDoc, py::arg("edges"), py::arg("measure_indptr"),
          py::arg("measure_indices"), py::arg("measure_values"), py::arg("tol") = 1e-12,
          py::arg("num_threads") = 0, py::arg("progress") = py::none());
}

}  // namespace quennet
