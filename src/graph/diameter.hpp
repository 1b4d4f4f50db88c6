// The largest finite hop distance of a graph, exactly, without all pairs.
//
// Per connected component, largest first, iFUB (Crescenzi et al., 2013):
// a 4-sweep picks a central node u and a lower bound; then the nodes of
// the BFS levels of u are taken from the farthest level inwards, each with
// one BFS for its eccentricity, until no pair left can be farther apart
// than the best found (two nodes at levels below i are at most 2(i - 1)
// apart). A component whose size - 1 cannot beat the best is skipped.
//
// On real-world graphs this takes a handful of BFS per component. The
// worst case is one BFS per node, O(n m): graphs whose nodes are nearly all
// equally eccentric, such as long cycles or large random graphs, where most
// nodes sit on the last levels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "graph/components.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

struct DiameterResult {
    std::int64_t distance = 0;    // 0 for a graph without edges
    std::int64_t bfs_count = 0;   // the searches it took
};

// BFS run on `team` threads. `keep_going` is called on the caller's thread
// between searches; once it returns false the search stops and the result
// is empty.
std::optional<DiameterResult> largest_finite_distance(const GraphCsr& g, const Components& components, int team,
                                                      const std::function<bool()>& keep_going);

}  // namespace quennet
