// Types shared by both kernels: the measures, and what every worker of a
// batch receives.
#pragma once

#include <cstdint>

#include "batch/views.hpp"

namespace quennet {

// Per-node probability measures in CSR layout. Row x is the list of
// (indices[k], values[k]) for indptr[x] <= k < indptr[x + 1], in stored order;
// rows may repeat nodes, hold zeros and need not sum to one.
struct MeasureCsr {
    View1D<std::int64_t> indptr;
    View1D<std::int64_t> indices;
    View1D<double> values;

    std::int64_t row_begin(std::int64_t x) const { return indptr[x]; }
    std::int64_t row_end(std::int64_t x) const { return indptr[x + 1]; }
};

// The part of a batch that does not depend on the kernel: the edges and the
// three result arrays. Each worker writes only the slots of its own edges.
struct EdgeBatchContext {
    View2D<std::int64_t> edges;
    ResultView w1_upper_bounds;
    ResultView curvatures;
    ResultView edge_time_seconds;
    std::int64_t num_edges = 0;
};

}  // namespace quennet
