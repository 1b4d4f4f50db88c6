// Input checks of compute_exact.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"
#include "graph/components.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

// The checks of the graph residual shell that apply, in their order, the
// lengths (when given) after the adjacency's, then per edge: the two ends'
// measures carry the same total mass.
Components check_exact_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures,
                              const GraphCsr& graph, const ArrayRef<double>* lengths, double tol);

}  // namespace quennet
