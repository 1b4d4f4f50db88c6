// An undirected, unweighted graph as a symmetric CSR adjacency: the
// neighbours of node v are indices[indptr[v]:indptr[v + 1]], sorted.
#pragma once

#include <algorithm>
#include <cstdint>

#include "batch/views.hpp"

namespace quennet {

struct GraphCsr {
    ArrayRef<std::int64_t> indptr;
    ArrayRef<std::int64_t> indices;

    std::int64_t num_nodes() const { return indptr.size() - 1; }
    const std::int64_t* begin(std::int64_t v) const { return indices.data + indptr[v]; }
    const std::int64_t* end(std::int64_t v) const { return indices.data + indptr[v + 1]; }
    std::int64_t degree(std::int64_t v) const { return indptr[v + 1] - indptr[v]; }
    bool adjacent(std::int64_t u, std::int64_t v) const { return std::binary_search(begin(u), end(u), v); }
};

}  // namespace quennet
