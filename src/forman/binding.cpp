// compute_forman as Python sees it.
#include "forman/binding.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "batch/py_frame.hpp"
#include "forman/balanced_forman.hpp"
#include "forman/checks.hpp"
#include "forman/forman_kernel.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
Forman-type curvatures of each edge, from the graph alone: no walks and no
transport.

method: "forman", 4 - deg(x) - deg(y), or with adjacency_weights (one per
adjacency entry, the same in both rows of an edge; node weights 1)
w_e (2 / w_e - sum over the other edges e' at x and y of 1 / sqrt(w_e w_e'));
"augmented-forman", 4 - deg(x) - deg(y) + 3 t, t the triangles on the
edge; "balanced-forman", Topping et al.'s balanced Forman curvature from
the triangles and the 4-cycles without a diagonal based at the edge.

The adjacency is a symmetric CSR adjacency with sorted rows, each edge once
and no self-loops; every edge must be an edge of it. Each edge gives the
same bits in either orientation, on any thread count and in any order.

Returns a dict with "curvatures", "edge_time_seconds", "elapsed_seconds",
"sum_edge_time_seconds" and "num_threads". progress: None, or a callable
called as progress(done, total) on the calling thread about ten times a
second. Ctrl-C stops the call within about a second with KeyboardInterrupt.
)doc";

py::dict compute_forman(IndexArray edges, IndexArray adjacency_indptr, IndexArray adjacency_indices,
                        const std::string& method, std::optional<MassArray> adjacency_weights, int num_threads,
                        py::object progress) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const GraphCsr graph{array_ref(adjacency_indptr), array_ref(adjacency_indices)};
    if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0)
        throw py::type_error("progress must be None or a callable");
    const FormanMethod kind = check_forman_method(method);
    std::optional<ArrayRef<double>> weights;
    if (adjacency_weights) weights = array_ref(*adjacency_weights);
    const ArrayRef<double>* const weight_ref = weights ? &*weights : nullptr;
    check_forman_shapes(edge_ref, graph, weight_ref, kind);
    const int team = threads_for_batch(num_threads, edge_ref.extent[0]);
    bool ok = false;
    {
        py::gil_scoped_release release;
        ok = forman_inputs_ok(edge_ref, graph, weight_ref, team);
    }
    if (!ok) check_forman_inputs(edge_ref, graph, weight_ref, kind);
    InterruptPoll poll(progress, edge_ref.extent[0]);
    py::dict result;
    if (kind == FormanMethod::Balanced) {
        BalancedFormanKernel kernel(graph);
        result = run_edge_batch(edge_ref, kernel, num_threads, poll);
    } else {
        FormanKernel kernel(graph, weights ? weights->data : nullptr,
                            kind == FormanMethod::Forman ? FormanKind::Forman : FormanKind::Augmented);
        result = run_edge_batch(edge_ref, kernel, num_threads, poll);
    }
    // No W1: the runner's slot for it holds nothing.
    PyDict_DelItemString(result.ptr(), "w1_upper_bounds");
    return result;
}

}  // namespace

void register_forman(py::module_& m) {
    m.def("compute_forman", &compute_forman, kDoc, py::arg("edges"), py::arg("adjacency_indptr"),
          py::arg("adjacency_indices"), py::arg("method") = "forman", py::arg("adjacency_weights") = py::none(),
          py::arg("num_threads") = 0, py::arg("progress") = py::none());
}

}  // namespace quennet
