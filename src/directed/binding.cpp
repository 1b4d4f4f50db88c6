// compute_directed as Python sees it.
#include "directed/binding.hpp"

#include <pybind11/stl.h>

#include <optional>

#include "batch/checks.hpp"
#include "batch/py_frame.hpp"
#include "directed/checks.hpp"
#include "directed/directed_kernel.hpp"

namespace quennet {

namespace {

// Passed to m.def as the docstring Python shows. Its "ten times a second" comes from kPollSeconds
// (0.1), so the two have to change together.
constexpr const char* kDoc = R"doc(
Exact W1 and Ollivier's curvature of each arc x -> y of a directed graph:
the walk at x over x and the nodes with an arc into x (in_walks' row x),
the walk at y over y and the nodes y has an arc to (out_walks' row y), the
cost of a unit of mass from u to v the directed distance d(u -> v) (hop
counts, or shortest-path lengths with out_lengths and in_lengths), and the
curvature 1 - W1 / d(x -> y). Every such distance is finite (u -> x -> y
-> v is a path).

out is the arcs as a CSR with sorted rows (no self-loops or repeats), in
its transpose, lengths one per entry of each (the same arc's the same).
The walks are CSR rows for every node (masses below zero clipped, repeated
nodes add up) over the node and its in-neighbours (in_walks) or out-
neighbours (out_walks). Each arc gives the same bits on any thread count
and in any order.

Returns the result dict of the other kernels, with "w1". progress: None,
or a callable called as progress(done, total) on the calling thread about
ten times a second. Ctrl-C stops the call within about a second with
KeyboardInterrupt.
)doc";

// Builds unowned views over the arrays, checks them, then hands the loop to run_edge_batch. The
// array parameters are taken by value and own the buffers, converted copies included, so they must
// outlive the run, during which the interpreter lock is released.
py::dict compute_directed(IndexArray arcs, IndexArray out_indptr, IndexArray out_indices,
                          std::optional<MassArray> out_lengths, IndexArray in_indptr, IndexArray in_indices,
                          std::optional<MassArray> in_lengths, IndexArray in_walk_indptr, IndexArray in_walk_indices,
                          MassArray in_walk_values, IndexArray out_walk_indptr, IndexArray out_walk_indices,
                          MassArray out_walk_values, double tol, int num_threads, py::object progress) {
    const ArrayRef<std::int64_t> arc_ref = array_ref(arcs);
    DirectedGraph graph{GraphCsr{array_ref(out_indptr), array_ref(out_indices)},
                        GraphCsr{array_ref(in_indptr), array_ref(in_indices)}};
    const MeasureCsr in_walks = measure_csr(in_walk_indptr, in_walk_indices, in_walk_values);
    const MeasureCsr out_walks = measure_csr(out_walk_indptr, out_walk_indices, out_walk_values);
    // Refused here because the poll would otherwise first call the object after the work had
    // begun.
    if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0)
        throw py::type_error("progress must be None or a callable");
    // An optional left empty becomes a null pointer in the check below, which is how None for the
    // lengths is passed on.
    std::optional<ArrayRef<double>> out_ref;
    std::optional<ArrayRef<double>> in_ref;
    if (out_lengths) out_ref = array_ref(*out_lengths);
    if (in_lengths) in_ref = array_ref(*in_lengths);
    check_tol(tol);
    check_directed_inputs(arc_ref, graph, out_ref ? &*out_ref : nullptr, in_ref ? &*in_ref : nullptr, in_walks,
                          out_walks, tol);
    if (out_ref) {
        graph.out_lengths = out_ref->data;
        graph.in_lengths = in_ref->data;
    }
    // The total is the number of arcs. A batch of 40 that ends within the first 0.1 s still gets
    // one report, progress(40, 40), from finish().
    InterruptPoll poll(progress, arc_ref.extent[0]);
    // Built only after the lengths are attached, so the kernel is given the complete graph.
    DirectedKernel kernel(graph, in_walks, out_walks);
    // A worker's exception is rethrown before poll.finish(), so it takes precedence over an error
    // the poll has kept; either way no result dict is returned.
    return run_edge_batch(arc_ref, kernel, num_threads, poll);
}

}  // namespace

void register_directed(py::module_& m) {
    // out_lengths and in_lengths have no default, so a caller passes None explicitly for hop
    // counts. num_threads below 1 means omp_get_max_threads().
    m.def("compute_directed", &compute_directed, kDoc, py::arg("arcs"), py::arg("out_indptr"),
          py::arg("out_indices"), py::arg("out_lengths"), py::arg("in_indptr"), py::arg("in_indices"),
          py::arg("in_lengths"), py::arg("in_walk_indptr"), py::arg("in_walk_indices"),
          py::arg("in_walk_values"), py::arg("out_walk_indptr"), py::arg("out_walk_indices"),
          py::arg("out_walk_values"), py::arg("tol") = 1e-12, py::arg("num_threads") = 0,
          py::arg("progress") = py::none());
}

}  // namespace quennet
