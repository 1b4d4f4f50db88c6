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

    // Cache hints for an edge that comes soon: rows of random nodes are the
    // main cost of a batch on a large graph. Hints only; they read nothing.
    void prefetch_row_bounds(std::int64_t x) const { __builtin_prefetch(indptr.address(x)); }
    void prefetch_row(std::int64_t x) const {
        // Only the head of a row: a hub's row would flush the cache for nothing.
        constexpr std::int64_t kMaxLines = 8;
        const std::int64_t begin = indptr[x];
        const std::int64_t end = indptr[x + 1];
        const char* idx = indices.address(begin);
        const char* val = values.address(begin);
        const std::int64_t bytes = (end - begin) * static_cast<std::int64_t>(sizeof(double));
        for (std::int64_t off = 0, line = 0; off < bytes && line < kMaxLines; off += 64, ++line) {
            __builtin_prefetch(idx + off);
            __builtin_prefetch(val + off);
        }
    }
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
