// The modularity of the partition left by cutting every edge longer than a
// cutoff (the communities are the connected components of what remains),
// at every distinct edge length, in one pass: edges are added in
// increasing length and components merge, the smaller (by its edges'
// ends) into the larger. Each merge needs the weight of the edges between
// the two, found from the smaller one's nodes' edges; a node's edges are
// read only when its component is the smaller, and it then at least
// doubles, so the whole curve costs O(m log m), the sort included.
#pragma once

#include <cstdint>
#include <vector>

namespace quennet {

struct ModularityCurve {
    std::vector<double> cutoffs;           // the distinct lengths, increasing
    std::vector<double> modularity;        // of the partition with edges up to that length kept
    std::vector<std::int64_t> communities;  // its number of parts (isolated nodes included)
};

// `edges` holds num_edges pairs (u, v) of nodes below num_nodes, side by
// side; `weights` (null: 1 each) weigh the modularity, which is that of
// the whole graph (every edge, whatever its length). A self-loop is inside
// its node's part from the start. Lengths must not be NaN; weights must be
// positive. An empty graph has no curve.
ModularityCurve modularity_curve(const std::int64_t* edges, const double* lengths, const double* weights,
                                 std::int64_t num_edges, std::int64_t num_nodes);

}  // namespace quennet
