// Input checks of the residual shell computed from the graph.
#pragma once

#include <cstdint>
#include <string>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"
#include "graph/components.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

// In the order of compute_residual_shell over a matrix where the two agree;
// returns the graph's components, which the edge checks need.
Components check_graph_shell_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures,
                                    const GraphCsr& graph, int l_shell, const std::string& rbar_mode, double tol);

}  // namespace quennet
