// compute_residual_shell from the graph, as Python sees it.
#include "graph_shell/binding.hpp"

#include <iostream>
#include <string>

#include "batch/py_frame.hpp"
#include "graph/binding.hpp"
#include "graph_shell/checks.hpp"
#include "graph_shell/graph_shell.hpp"
#include "residual_shell/checks.hpp"

namespace quennet {

namespace {

// Passed to m.def below as the Python docstring; the raw literal keeps its quotes and line breaks
// as written.
constexpr const char* kDoc = R"doc(
Compute residual-shell W1 upper bounds and curvature values for many edges,
with hop distances found in the graph itself instead of a distance matrix.

The results are those of _quennet.compute_residual_shell given the graph's
dense hop-distance matrix, bit for bit, with memory that grows with the
graph and the edges' neighbourhoods, never with n * n.

The measure arrays use CSR layout as there. The graph is a symmetric CSR
adjacency with sorted rows: adjacency_indices[adjacency_indptr[v]:
adjacency_indptr[v+1]] are the neighbours of v. Every edge must join two
distinct nodes of one connected component.

progress: None; a number N, to print "  residual_shell: C/E edges" on
standard error every N finished edges; or a callable, called as
progress(done, total) on the calling thread about ten times a second.
Ctrl-C stops the call within about a second with KeyboardInterrupt.
)doc";

// Runs in a fixed order: wrap the arrays, check them, settle the parameters, then hand a kernel to
// run_edge_batch, whose dict is returned unchanged. The array arguments are taken by value, so
// each holds a reference to its Python array until the call returns.
py::dict compute_residual_shell(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                                MassArray measure_values, IndexArray adjacency_indptr,
                                IndexArray adjacency_indices, int l_shell, const std::string& rbar_mode,
                                double tol, int num_threads, py::object progress) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureCsr measures = measure_csr(measure_indptr, measure_indices, measure_values);
    const GraphCsr graph{array_ref(adjacency_indptr), array_ref(adjacency_indices)};
    const bool callback = PyCallable_Check(progress.ptr()) != 0;
    // Python's bool is a subclass of int, so True passes here and later counts as an interval of
    // 1.
    if (!progress.is_none() && !callback && !py::isinstance<py::int_>(progress))
        throw py::type_error("progress must be None, a number of edges or a callable");
    // Comes before the diameter search and the kernel, as both take the components it returns.
    const Components components =
        check_graph_shell_inputs(edge_ref, measures, graph, l_shell, rbar_mode, tol);

    const std::int64_t num_edges = edge_ref.extent[0];
    // Gets the callable or None, never a number: numeric progress goes through `lines` instead.
    // The diameter search and the edge batch share this one poll.
    InterruptPoll poll(callback ? progress : py::none(), num_edges);
    ShellParams params;
    params.l_shell = l_shell;
    params.tol = tol;
    params.rbar_mode = check_rbar_mode(rbar_mode);
    // Only this mode needs a search over the graph before the first edge; in the others
    // global_diameter keeps its default.
    if (params.rbar_mode == RbarMode::GlobalDiam) {
        params.global_diameter =
            static_cast<double>(interruptible_diameter(graph, components, num_threads, poll).distance);
    }
    // Stays as constructed when progress is None or a callable.
    ProgressCounter lines;
    if (!callback && !progress.is_none()) {
        const long long interval = progress.cast<long long>();
        // Negative intervals are clamped: -5 becomes 0, while 500 stays 500.
        lines.interval = interval > 0 ? interval : 0;
        lines.total = num_edges;
        lines.stream = &std::cerr;
    }
    GraphShellKernel kernel(measures, graph, components, params, lines);
    return run_edge_batch(edge_ref, kernel, num_threads, poll);
}

}  // namespace

void register_graph_shell(py::module_& m) {
    // pybind11 matches these names to the parameters by position, so their order must follow the
    // function's signature.
    m.def("compute_residual_shell", &compute_residual_shell, kDoc, py::arg("edges"), py::arg("measure_indptr"),
          py::arg("measure_indices"), py::arg("measure_values"), py::arg("adjacency_indptr"),
          py::arg("adjacency_indices"), py::arg("l_shell") = 2, py::arg("rbar_mode") = "local-max",
          py::arg("tol") = 1e-12, py::arg("num_threads") = 0, py::arg("progress") = py::none());
}

}  // namespace quennet
