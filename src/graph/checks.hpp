// Checks of an adjacency handed over as CSR arrays.
#pragma once

#include "graph/graph_csr.hpp"

namespace quennet {

// Dimension counts, in the order the entry points list the two arrays.
void check_adjacency_dimensions(const GraphCsr& g);

// The row pointer, the node range, sorted rows and symmetry, in that order.
// Rows may hold a node twice or the node itself: neither changes a hop
// distance.
void check_adjacency(const GraphCsr& g);

}  // namespace quennet
