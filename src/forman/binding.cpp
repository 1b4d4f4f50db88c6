// compute_forman as Python sees it.
#include "forman/binding.hpp"

#include <pybind11/stl.h>

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "batch/checks.hpp"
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

// The checks as they are on a few threads; on more, whether they would
// pass first, without the interpreter lock, and the serial ones only for
// the message of a failure. (The serial checks walk the rows in order; the
// parallel ones look every entry up in its other row, twice the work, which
// two threads only pay back.)
constexpr int kParallelCheckTeam = 4;

// Both routes reject through the same serial checks, so a given bad input raises the same message
// whatever the thread count. The parallel pass only answers yes or no.
void check_inputs_on_team(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph,
                          const ArrayRef<double>* weights, FormanMethod kind, int team) {
    if (team < kParallelCheckTeam) {
        check_forman_inputs(edges, graph, weights, kind);
        return;
    }
    bool ok = false;
    {
        // The workers run without the interpreter lock. This scope closes before the serial checks
        // below, so the lock is held again when they raise.
        py::gil_scoped_release release;
        ok = forman_inputs_ok(edges, graph, weights, team);
    }
    if (!ok) check_forman_inputs(edges, graph, weights, kind);
}

// Checks run from cheap to costly: callable, method name, shapes, then values. The kernel is built
// only after all of them pass, because it indexes rows and weights without checking again.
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
    // Null stands for "no weights" in the checks, and the kernel takes its raw pointer by the same
    // convention.
    const ArrayRef<double>* const weight_ref = weights ? &*weights : nullptr;
    // Must come before the team is sized and the values are read, since both rely on the arrays
    // having the right dimensions.
    check_forman_shapes(edge_ref, graph, weight_ref, kind);
    check_inputs_on_team(edge_ref, graph, weight_ref, kind, threads_for_batch(num_threads, edge_ref.extent[0]));
    InterruptPoll poll(progress, edge_ref.extent[0]);
    py::dict result;
    if (kind == FormanMethod::Balanced) {
        BalancedFormanKernel kernel(graph);
        result = run_edge_batch(edge_ref, kernel, num_threads, poll);
    } else {
        // Balanced was handled above, so anything other than Forman here is Augmented. Its weights
        // pointer is null, because the shape check rejects weights for every method but "forman".
        FormanKernel kernel(graph, weights ? weights->data : nullptr,
                            kind == FormanMethod::Forman ? FormanKind::Forman : FormanKind::Augmented);
        result = run_edge_batch(edge_ref, kernel, num_threads, poll);
    }
    // No W1: the runner's slot for it holds nothing.
    PyDict_DelItemString(result.ptr(), "w1_upper_bounds");
    return result;
}

constexpr const char* kPairsDoc = R"doc(
The balanced Forman curvature of target edge j on the graph with one pair
added, for each pair of pairs[pair_indptr[j]:pair_indptr[j + 1]]: the
curvature compute_forman gives that edge on a copy of the graph holding the
pair, bit for bit, without the copy (the scores of a rewiring's
candidates). The adjacency as compute_forman takes it; every target an edge
of it; every pair two distinct nodes that are not an edge.

Returns the float64 curvatures, one per pair, in order. Each value is the
same on any thread count.
)doc";

// Validates the grouping of pairs by target, turns it into one flat list of jobs, and lets the
// workers score each pair on a view of the graph that holds it. The graph is shared and never
// changed; marks and counters belong to each worker.
py::array_t<double> balanced_forman_with_pairs(IndexArray adjacency_indptr, IndexArray adjacency_indices,
                                               IndexArray targets, IndexArray pair_indptr, IndexArray pairs,
                                               int num_threads) {
    const GraphCsr graph{array_ref(adjacency_indptr), array_ref(adjacency_indices)};
    const ArrayRef<std::int64_t> target_ref = array_ref(targets);
    const ArrayRef<std::int64_t> bounds = array_ref(pair_indptr);
    const ArrayRef<std::int64_t> pair_ref = array_ref(pairs);
    check_forman_shapes(target_ref, graph, nullptr, FormanMethod::Balanced);
    check_inputs_on_team(target_ref, graph, nullptr, FormanMethod::Balanced,
                         threads_for_batch(num_threads, target_ref.extent[0]));
    const std::int64_t jobs = target_ref.extent[0];
    // The size test comes first, so that bounds[0] is read only when the array has at least one
    // entry.
    if (bounds.ndim != 1 || bounds.size() != jobs + 1 || bounds[0] != 0)
        throw py::value_error("pair_indptr must hold one more entry than targets, from 0");
    check_edge_shape(pair_ref);
    if (bounds[jobs] != pair_ref.extent[0]) throw py::value_error("pair_indptr must end at len(pairs)");
    // Starting at 0, ending at len(pairs) and never decreasing, the bounds give each pair exactly
    // one target. With bounds 0, 2, 2, 5, pairs 0 and 1 belong to target 0, target 1 has none, and
    // pairs 2 to 4 belong to target 2.
    for (std::int64_t j = 0; j < jobs; ++j) {
        if (bounds[j + 1] < bounds[j]) throw py::value_error("pair_indptr must be non-decreasing");
    }
    const std::int64_t n = graph.num_nodes();
    // PlusPairView adds the pair to degrees and neighbour lists without looking for it there. A
    // pair that was already an edge would be counted twice, and a node paired with itself would
    // gain two neighbours.
    check_edges(pair_ref, n, [&](std::int64_t k, std::int64_t m) {
        if (k == m || graph.adjacent(k, m)) reject("pairs must be two distinct nodes that are not an edge");
    });
    const View2D<std::int64_t> t(target_ref);
    const View2D<std::int64_t> p(pair_ref);
    const std::int64_t count = pair_ref.extent[0];
    py::array_t<double> out(count);
    // Taken while the interpreter lock is held; the workers then write through the plain pointer,
    // each pair to its own slot, so the writes need no ordering.
    double* const values = out.mutable_data();
    const int pair_team = threads_for_batch(num_threads, count);
    // The inverse of the bounds: the target of each pair. It lets one loop share out pairs rather
    // than targets, so a target with many candidates is spread over the team.
    std::vector<std::int64_t> job_of(static_cast<std::size_t>(count));
    for (std::int64_t j = 0; j < jobs; ++j) {
        for (std::int64_t c = bounds[j]; c < bounds[j + 1]; ++c) job_of[static_cast<std::size_t>(c)] = j;
    }
    // An exception may not leave an OpenMP region, so a failed allocation is recorded here and
    // thrown once the team has finished.
    std::atomic<bool> out_of_memory{false};
    {
        py::gil_scoped_release release;
#pragma omp parallel num_threads(pair_team)
        {
            // (No exception leaves a worker: one without its scratch does nothing.)
            std::optional<NeighbourMarks> high;
            std::optional<NeighbourMarks> low;
            std::vector<std::int32_t> partners;
            std::vector<std::int64_t> met;
            try {
                high.emplace(n);
                low.emplace(n);
                partners.assign(static_cast<std::size_t>(n), 0);
                met.reserve(64);
            } catch (...) {
                out_of_memory = true;
            }
#pragma omp for schedule(dynamic, 16)
            // Pairs differ widely in cost with the degrees around their target, hence small chunks
            // handed out on demand.
            for (std::int64_t c = 0; c < count; ++c) {
                // An OpenMP loop cannot be broken out of, so the remaining pairs are skipped one
                // by one. A worker that failed to build its scratch set the flag itself, so it is
                // sure to see it and never dereferences the empty marks.
                if (out_of_memory.load(std::memory_order_relaxed)) continue;
                const std::int64_t j = job_of[static_cast<std::size_t>(c)];
                const PlusPairView view{graph, p(c, 0), p(c, 1)};
                // Oriented on the view, not the graph, because the added pair can change which end
                // has more neighbours. For target (3, 7) with both degrees 4, node 3 comes first;
                // adding (7, 9) raises node 7 to 5 and puts it first.
                const OrientedEdge e = orient(view, t(j, 0), t(j, 1));
                try {
                    // The scan always starts from e.x: the choice of end affects only the cost,
                    // not the value.
                    values[c] = balanced_forman(view, *high, *low, partners, met, e, true);
                } catch (...) {
                    // A throw midway can leave counts in partners that are not reset. The flag
                    // keeps this worker from using them for another pair, and the whole result is
                    // dropped.
                    out_of_memory = true;
                }
            }
        }
    }
    // Thrown outside the released scope, with the interpreter lock held again, as raising a Python
    // error requires.
    if (out_of_memory) throw std::bad_alloc();
    return out;
}

}  // namespace

void register_forman(py::module_& m) {
    m.def("compute_forman", &compute_forman, kDoc, py::arg("edges"), py::arg("adjacency_indptr"),
          py::arg("adjacency_indices"), py::arg("method") = "forman", py::arg("adjacency_weights") = py::none(),
          py::arg("num_threads") = 0, py::arg("progress") = py::none());
    m.def("balanced_forman_with_pairs", &balanced_forman_with_pairs, kPairsDoc, py::arg("adjacency_indptr"),
          py::arg("adjacency_indices"), py::arg("targets"), py::arg("pair_indptr"), py::arg("pairs"),
          py::arg("num_threads") = 0);
}

}  // namespace quennet
