// compute_exact as Python sees it.
#include "exact/binding.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "batch/py_frame.hpp"
#include "exact/checks.hpp"
#include "exact/exact_kernel.hpp"

namespace quennet {

namespace {

// States rows_memory's default in words, so it has to change together with
// DistanceRows::kDefaultMaxBytes: 8,192 x 8,192 distances of 8 bytes are 536,870,912 bytes, or 512
// MiB.
constexpr const char* kDoc = R"doc(
Exact W1 between the measures at the two ends of each edge, the cost of a
unit of mass being the hop distance in the graph, or the shortest-path
length when adjacency_lengths gives each adjacency entry a positive length
(the same in both rows of an edge), and the curvature 1 - W1 / d(x, y).

The arrays are those of compute_residual_shell: the measures in CSR layout
(masses below zero are clipped, repeated nodes add up) and a symmetric CSR
adjacency with sorted rows. Every edge must join two distinct nodes of one
connected component whose measures carry the same total mass (within 1e-9
of it, plus tol). W1 is inf when some mass can only move between
components.

With lengths on a graph whose edges ask for most pairs of nodes, or
whose nodes reach much of it in a few hops, every distance from a node is
searched once and kept for the call (n x n doubles, at most rows_memory
bytes: 512 MiB, 8,192 nodes, unless given); elsewhere, with node_balls,
the distances of edges whose ends have fewer than 64 neighbours come from
a ball kept around every node, and the searches meet halfway per edge for
the others. distance_rows (with lengths): None picks the way by the graph
alone; True or False asks for one (True only where the rows fit). Every
way gives the same W1 within rounding, and each the same bits on any
thread count and in any edge order.

Returns the result dict of the other kernels, with "w1" in place of
"w1_upper_bounds". progress: None, or a callable called as
progress(done, total) on the calling thread about ten times a second.
Ctrl-C stops the call within about a second with KeyboardInterrupt.
)doc";

// Views are taken of the caller's arrays, the arguments are checked, and only then is the kernel
// built and run over the edges. The array arguments are held by value, so their references last
// until the batch returns.
py::dict compute_exact(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                       MassArray measure_values, IndexArray adjacency_indptr, IndexArray adjacency_indices,
                       std::optional<MassArray> adjacency_lengths, double tol, int num_threads,
                       py::object progress, std::optional<bool> distance_rows, std::int64_t rows_memory,
                       bool node_balls) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureCsr measures = measure_csr(measure_indptr, measure_indices, measure_values);
    const GraphCsr graph{array_ref(adjacency_indptr), array_ref(adjacency_indices)};
    if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0)
        throw py::type_error("progress must be None or a callable");
    if (rows_memory < 0) throw py::value_error("rows_memory must be at least 0, not " + std::to_string(rows_memory));
    // Empty means hop counts: it reaches both the checks and the kernel as a null pointer.
    std::optional<ArrayRef<double>> lengths;
    if (adjacency_lengths) lengths = array_ref(*adjacency_lengths);
    // The kernel keeps a reference to these components, so they must be declared before it and
    // outlive it. Checking here also means that the fit below is asked about a graph already
    // checked.
    const Components components = check_exact_inputs(edge_ref, measures, graph, lengths ? &*lengths : nullptr, tol);
    // An explicit True bypasses DistanceRows::pay in the kernel's prepare(), so the memory limit
    // has to be enforced here. None and False pass, and without lengths the option has no effect,
    // since prepare() then returns at once.
    if (lengths && distance_rows.value_or(false) && !DistanceRows::fit(graph, rows_memory)) {
        // Whole mebibytes are shown as such: 536,870,912 gives "512 MiB", while 1,000,000 gives
        // "1000000 bytes".
        const std::string budget = rows_memory % (std::int64_t{1} << 20) == 0
                                       ? std::to_string(rows_memory >> 20) + " MiB"
                                       : std::to_string(rows_memory) + " bytes";
        throw py::value_error("distance_rows: the graph's rows would take more than " + budget);
    }
    InterruptPoll poll(progress, edge_ref.extent[0]);
    // Construction only stores the options; the rows or balls are allocated in prepare().
    // node_balls counts only when no rows are kept.
    ExactKernel kernel(measures, graph, lengths ? lengths->data : nullptr, components, distance_rows, rows_memory,
                       node_balls);
    return run_edge_batch(edge_ref, kernel, num_threads, poll);
}

}  // namespace

void register_exact(py::module_& m) {
    // The order must follow compute_exact's parameters, as pybind11 pairs the names with them by
    // position. None for adjacency_lengths or distance_rows arrives as an empty optional.
    m.def("compute_exact", &compute_exact, kDoc, py::arg("edges"), py::arg("measure_indptr"),
          py::arg("measure_indices"), py::arg("measure_values"), py::arg("adjacency_indptr"),
          py::arg("adjacency_indices"), py::arg("adjacency_lengths") = py::none(), py::arg("tol") = 1e-12,
          py::arg("num_threads") = 0,
          py::arg("progress") = py::none(), py::kw_only(), py::arg("distance_rows") = py::none(),
          py::arg("rows_memory") = DistanceRows::kDefaultMaxBytes, py::arg("node_balls") = false);
}

}  // namespace quennet
