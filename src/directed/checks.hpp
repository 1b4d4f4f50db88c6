// Input checks of compute_directed.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"
#include "directed/directed_kernel.hpp"

namespace quennet {

// The arcs' shape, both CSRs (in range, sorted rows, no self-loops or
// repeats, `in` the transpose of `out`), the lengths (finite, positive, the
// same on an arc's two entries), the walks (rows of every node, each over
// the node and its in- or out-neighbours, the same totals at an arc's two
// ends), then per arc: two nodes in range that an arc joins.
void check_directed_inputs(const ArrayRef<std::int64_t>& arcs, const DirectedGraph& graph,
                           const ArrayRef<double>* out_lengths, const ArrayRef<double>* in_lengths,
                           const MeasureCsr& in_walks, const MeasureCsr& out_walks, double tol);

}  // namespace quennet
