// Types shared by every kernel: the measures, and what every worker of a
// batch receives.
#pragma once

#include <algorithm>
#include <cstdint>

#include "batch/views.hpp"

namespace quennet {

// Per-node measures in CSR layout: row x is the list of
// (indices[k], values[k]) for indptr[x] <= k < indptr[x + 1], in stored
// order; rows may repeat nodes, hold zeros and need not sum to one. The same
// record serves the input checks (dimension counts, lengths) and, once they
// have passed, the kernels.
struct MeasureCsr {
    ArrayRef<std::int64_t> indptr;
    ArrayRef<std::int64_t> indices;
    ArrayRef<double> values;

    std::int64_t nnz() const { return indices.size(); }
    std::int64_t row_begin(std::int64_t x) const { return indptr[x]; }
    std::int64_t row_end(std::int64_t x) const { return indptr[x + 1]; }

    // Cache hints for an edge that comes soon: rows of random nodes are the
    // main cost of a batch on a large graph. They change nothing; only
    // prefetch_row reads memory (the row's bounds, asked for earlier).
    void prefetch_row_bounds(std::int64_t x) const { __builtin_prefetch(indptr.address(x)); }
    void prefetch_row(std::int64_t x) const {
        // Only the head of a row: a hub's row would flush the cache for nothing.
        constexpr std::int64_t kMaxBytes = 8 * 64;
        const std::int64_t begin = indptr[x];
        const std::int64_t end = indptr[x + 1];
        prefetch_range(reinterpret_cast<const char*>(indices.address(begin)),
                       reinterpret_cast<const char*>(indices.address(end)), kMaxBytes);
        prefetch_range(reinterpret_cast<const char*>(values.address(begin)),
                       reinterpret_cast<const char*>(values.address(end)), kMaxBytes);
    }

private:
    static void prefetch_range(const char* first, const char* last, std::int64_t max_bytes) {
        // From the line holding `first`: a row rarely starts on a line boundary.
        const auto start = reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t{63};
        const auto stop = reinterpret_cast<std::uintptr_t>(first) + static_cast<std::uintptr_t>(max_bytes);
        const auto end = std::min(reinterpret_cast<std::uintptr_t>(last), stop);
        for (std::uintptr_t p = start; p < end; p += 64) __builtin_prefetch(reinterpret_cast<const void*>(p));
    }
};

// What a kernel computes for one edge.
struct EdgeResult {
    double w1_upper_bound;
    double curvature;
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
