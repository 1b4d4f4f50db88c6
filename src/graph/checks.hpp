// Checks of an adjacency handed over as CSR arrays.
#pragma once

#include <string>

#include "batch/views.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

// Dimension counts, in the order the entry points list the two arrays.
void check_adjacency_dimensions(const GraphCsr& g);

// The row pointer, the node range, sorted rows and symmetry, in that order.
// Rows may hold a node twice or the node itself: neither changes a hop
// distance.
void check_adjacency(const GraphCsr& g);

// One finite positive value per adjacency entry (a length, a weight), the
// same in both rows of an edge; `name` is the array's, for the messages.
void check_edge_values(const GraphCsr& g, const ArrayRef<double>& values, const std::string& name);

// No node twice in a row and no node in its own: a simple graph, whose
// rows' lengths are the degrees.
void check_simple_adjacency(const GraphCsr& g);

// Whether check_adjacency, check_simple_adjacency and (with `values`)
// check_edge_values would pass, found by `team` threads at once; the
// serial checks then run only where this is false, for the message of the
// first failure. It is at least as strict as they are. After the dimension
// checks, and without the interpreter lock.
bool simple_adjacency_ok(const GraphCsr& g, const ArrayRef<double>* values, int team);

}  // namespace quennet
