// largest_finite_distance as Python sees it.
#include "graph/binding.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "graph/checks.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
The largest finite hop distance between two nodes of an undirected graph,
and the number of breadth-first searches it took to prove it.

The graph is a symmetric CSR adjacency with sorted rows:
adjacency_indices[adjacency_indptr[v]:adjacency_indptr[v+1]] are the
neighbours of v. The distance is exact, never estimated: per component,
iFUB from a central node takes a handful of searches on most real-world
graphs and at worst one per node (long cycles, large random graphs).
Ctrl-C stops it with KeyboardInterrupt.
)doc";

// Returns (distance, number of searches). The adjacency is checked first because the searches use
// its entries as array indices, and they walk back along edges, which needs both directions
// present.
py::tuple largest_finite_distance_of(IndexArray adjacency_indptr, IndexArray adjacency_indices, int num_threads) {
    const GraphCsr graph{array_ref(adjacency_indptr), array_ref(adjacency_indices)};
    check_adjacency_dimensions(graph);
    check_adjacency(graph);
    const Components components = connected_components(graph);
    // There is no progress callable here and no total to report; the poll is there for Ctrl-C.
    InterruptPoll poll(py::none(), 0);
    const DiameterResult d = interruptible_diameter(graph, components, num_threads, poll);
    return py::make_tuple(d.distance, d.bfs_count);
}

}  // namespace

DiameterResult interruptible_diameter(const GraphCsr& g, const Components& components, int num_threads,
                                      InterruptPoll& poll) {
    // Anything below 1 asks for OpenMP's own maximum; the result is then capped by
    // thread_ceiling() and passed through fork_safe_team.
    const int resolved = num_threads >= 1 ? num_threads : omp_get_max_threads();
    const int team = fork_safe_team(std::min(resolved, thread_ceiling()));
    std::optional<DiameterResult> d;
    {
        // The lock is released for this block only, so that poll.finish below runs with it held
        // again, as raising a Python exception requires.
        py::gil_scoped_release release;
        PollClock<InterruptPoll> clock(poll);
        // Kept in a named variable because the search stores a reference to it, not a copy; it
        // returns false to stop the search.
        const std::function<bool()> keep_going = [&clock] { return clock.tick(0); };
        d = largest_finite_distance(g, components, team, keep_going);
    }
    // An empty result means that keep_going returned false. finish then raises what the poll
    // caught, so the dereference below is reached only with a value.
    if (!d) poll.finish(0);
    return *d;
}

constexpr const char* kTeamDoc = R"doc(
The number of threads a call of this module's kernels over num_edges edges
asked for num_threads runs on: the threads asked (all cores for 0 or less),
but no more than there are chunks of 16 edges, nor than max(256, 4 x the
processors), and one in a process forked after a team had started.
)doc";

void register_graph(py::module_& m) {
    m.def("largest_finite_distance", &largest_finite_distance_of, kDoc, py::arg("adjacency_indptr"),
          py::arg("adjacency_indices"), py::arg("num_threads") = 0);
    m.def(
        "team_size",
        [](int num_threads, std::int64_t num_edges) {
            // A negative edge count is treated as 0.
            return threads_for_batch(num_threads, std::max<std::int64_t>(num_edges, 0), false);
        },
        kTeamDoc, py::arg("num_threads"), py::arg("num_edges"));
}

}  // namespace quennet
