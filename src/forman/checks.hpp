// Input checks of compute_forman.
#pragma once

#include <cstdint>
#include <string>

#include "batch/views.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

enum class FormanMethod { Forman, Augmented, Balanced };

// "forman", "augmented-forman" or "balanced-forman".
FormanMethod check_forman_method(const std::string& method);

// The edges' shape, the adjacency's dimensions, the weights' (when given),
// the adjacency (sorted, symmetric, simple), the weights' values, then per
// edge: two distinct nodes in range that the adjacency joins.
void check_forman_inputs(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph, const ArrayRef<double>* weights,
                         FormanMethod method);

}  // namespace quennet
