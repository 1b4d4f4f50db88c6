#include "graph/checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/checks.hpp"

namespace quennet {

void check_adjacency_dimensions(const GraphCsr& g) {
    if (g.indptr.ndim != 1) reject("adjacency_indptr must be a 1-D array");
    if (g.indices.ndim != 1) reject("adjacency_indices must be a 1-D array");
}

void check_adjacency(const GraphCsr& g) {
    if (g.indptr.size() < 1 || g.indptr[0] != 0 || g.indptr[g.indptr.size() - 1] != g.indices.size())
        reject("adjacency_indptr must start at 0 and end at len(adjacency_indices)");
    const std::int64_t n = g.num_nodes();
    // Hop distances are kept in 32 bits.
    if (n > std::numeric_limits<std::int32_t>::max()) reject("adjacency_indptr describes more than 2**31 - 1 nodes");
    for (std::int64_t v = 0; v < n; ++v) {
        if (g.indptr[v + 1] < g.indptr[v]) reject("adjacency_indptr must be non-decreasing");
    }
    for (std::int64_t v = 0; v < n; ++v) {
        const std::int64_t* row = g.begin(v);
        const std::int64_t len = g.degree(v);
        for (std::int64_t k = 0; k < len; ++k) {
            if (row[k] < 0 || row[k] >= n) reject("adjacency_indices contains an out-of-range node index");
        }
    }
    for (std::int64_t v = 0; v < n; ++v) {
        const std::int64_t* row = g.begin(v);
        const std::int64_t len = g.degree(v);
        for (std::int64_t k = 1; k < len; ++k) {
            if (row[k] < row[k - 1]) reject("adjacency_indices must be sorted within each row");
        }
    }
    // Symmetry in one pass over sorted rows: visiting u in increasing order,
    // the entries u of the rows v > u must come up in the same order, so each
    // row keeps a cursor to the first of its lower entries not yet matched.
    // Every lower entry must have been matched by the end.
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(n));
    for (std::int64_t v = 0; v < n; ++v) cursor[static_cast<std::size_t>(v)] = g.indptr[v];
    for (std::int64_t u = 0; u < n; ++u) {
        for (const std::int64_t* p = g.begin(u); p != g.end(u); ++p) {
            const std::int64_t v = *p;
            if (v <= u) continue;
            std::int64_t& c = cursor[static_cast<std::size_t>(v)];
            if (c >= g.indptr[v + 1] || g.indices[c] != u) reject("adjacency must be symmetric (every edge in both rows)");
            ++c;
        }
    }
    for (std::int64_t v = 0; v < n; ++v) {
        const std::int64_t c = cursor[static_cast<std::size_t>(v)];
        if (c < g.indptr[v + 1] && g.indices[c] < v) reject("adjacency must be symmetric (every edge in both rows)");
    }
}

void check_edge_values(const GraphCsr& g, const ArrayRef<double>& values, const std::string& name) {
    for (std::int64_t k = 0; k < values.size(); ++k) {
        if (!std::isfinite(values[k]) || !(values[k] > 0)) reject((name + " must be finite and positive").c_str());
    }
    // Matched entry by entry, as the symmetry check of the adjacency matches them.
    const std::int64_t n = g.num_nodes();
    std::vector<std::int64_t> cursor(static_cast<std::size_t>(n));
    for (std::int64_t v = 0; v < n; ++v) cursor[static_cast<std::size_t>(v)] = g.indptr[v];
    for (std::int64_t u = 0; u < n; ++u) {
        for (std::int64_t k = g.indptr[u]; k < g.indptr[u + 1]; ++k) {
            const std::int64_t v = g.indices[k];
            if (v <= u) continue;
            std::int64_t& c = cursor[static_cast<std::size_t>(v)];
            if (values[c] != values[k]) reject((name + " must be the same in both rows of an edge").c_str());
            ++c;
        }
    }
}

void check_simple_adjacency(const GraphCsr& g) {
    for (std::int64_t v = 0; v < g.num_nodes(); ++v) {
        const std::int64_t* row = g.begin(v);
        const std::int64_t len = g.degree(v);
        for (std::int64_t k = 0; k < len; ++k) {
            if (row[k] == v) reject("adjacency must hold no self-loops (a node in its own row)");
            if (k > 0 && row[k] == row[k - 1]) reject("adjacency must hold each edge once (no node twice in a row)");
        }
    }
}



bool simple_adjacency_ok(const GraphCsr& g, const ArrayRef<double>* values, int team) {
    const std::int64_t nnz = g.indices.size();
    if (g.indptr.size() < 1 || g.indptr[0] != 0 || g.indptr[g.indptr.size() - 1] != nnz) return false;
    const std::int64_t n = g.num_nodes();
    if (n > std::numeric_limits<std::int32_t>::max()) return false;
    if (values != nullptr && values->size() != nnz) return false;
    int bad = 0;
#pragma omp parallel for num_threads(team) schedule(static) reduction(| : bad)
    for (std::int64_t v = 0; v < n; ++v) {
        if (g.indptr[v + 1] < g.indptr[v]) bad = 1;
    }
    if (bad) return false;
    // Every row in range, strictly increasing, without its own node; every
    // entry (u, v) found in row v (sorted, or its own thread says not), with
    // the same value: with no repeats, that is symmetry.
#pragma omp parallel for num_threads(team) schedule(dynamic, 1024) reduction(| : bad)
    for (std::int64_t u = 0; u < n; ++u) {
        for (std::int64_t k = g.indptr[u]; k < g.indptr[u + 1]; ++k) {
            const std::int64_t v = g.indices[k];
            if (v < 0 || v >= n || v == u || (k > g.indptr[u] && !(g.indices[k - 1] < v))) {
                bad = 1;
                break;
            }
            const std::int64_t* const at = std::lower_bound(g.begin(v), g.end(v), u);
            if (at == g.end(v) || *at != u) {
                bad = 1;
                break;
            }
            if (values != nullptr) {
                const double value = (*values)[k];
                if (!std::isfinite(value) || !(value > 0) || (*values)[at - g.indices.data] != value) {
                    bad = 1;
                    break;
                }
            }
        }
    }
    return bad == 0;
}

}  // namespace quennet
