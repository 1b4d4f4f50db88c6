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

// The shapes and dimensions of the above (cheap), then whether all of it
// would pass, found by `team` threads without the interpreter lock: the
// binding runs check_forman_inputs only where it would not, for its
// message. (An edge array of 10^7 edges costs its adjacency's checks a
// second on one thread, as much as the curvatures themselves.)
void check_forman_shapes(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph, const ArrayRef<double>* weights,
                         FormanMethod method);
bool forman_inputs_ok(const ArrayRef<std::int64_t>& edges, const GraphCsr& graph, const ArrayRef<double>* weights,
                      int team);

}  // namespace quennet
