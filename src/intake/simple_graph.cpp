#include "intake/simple_graph.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "batch/expect.hpp"

namespace quennet {

namespace {

// Rows are of very different lengths (hubs): handed out a few at a time.
constexpr int kRowChunk = 256;

template <class T>
T fetch_add(T* counter, T amount) {
    return __atomic_fetch_add(counter, amount, __ATOMIC_RELAXED);
}

// counts[0] stays 0; counts[v + 1] becomes the sum of the counts up to v.
void prefix_sums(std::vector<std::int64_t>& counts) {
    std::int64_t sum = 0;
    for (std::int64_t& c : counts) {
        sum += c;
        c = sum;
    }
}

// One upper-triangle entry in 64 bits: the larger end (31 bits), the edge
// (32 bits) and whether the edge was given from the larger end (1 bit),
// compared by the larger end first, then the edge, so that a sorted row
// lists each pair's edges in the order they were met.
struct Packed {
    using Entry = std::uint64_t;
    static Entry make(std::int64_t other, std::int64_t edge, bool backward) {
        return static_cast<std::uint64_t>(other) << 33 | static_cast<std::uint64_t>(edge) << 1 |
               static_cast<std::uint64_t>(backward);
    }
    static std::int64_t other(Entry e) { return static_cast<std::int64_t>(e >> 33); }
    static std::int64_t edge(Entry e) { return static_cast<std::int64_t>((e >> 1) & 0xFFFFFFFFu); }
    static bool backward(Entry e) { return (e & 1u) != 0; }
};

}  // namespace

SimpleGraphBuilder::SimpleGraphBuilder(const std::int64_t* edges, std::int64_t num_edges, std::int64_t num_nodes,
                                       const double* weights, const double* lengths, int team)
    : edges_(edges), num_edges_(num_edges), num_nodes_(num_nodes), weights_(weights), lengths_(lengths),
      team_(team) {
    QUENNET_EXPECT(num_edges <= kMaxEdges && num_nodes <= kMaxEdges);
}

void SimpleGraphBuilder::merge() {
    const auto n = static_cast<std::size_t>(num_nodes_);
    const std::int64_t m = num_edges_;
    const std::int64_t* const e = edges_;
    row_start_.assign(n + 1, 0);
    std::int64_t loops = 0;
    std::int64_t* const starts = row_start_.data();
#pragma omp parallel for num_threads(team_) reduction(+ : loops) schedule(static)
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t u = e[2 * i];
        const std::int64_t v = e[2 * i + 1];
        if (u == v) {
            ++loops;
            continue;
        }
        fetch_add<std::int64_t>(starts + std::min(u, v) + 1, 1);
    }
    num_loops_ = loops;
    prefix_sums(row_start_);
    const std::int64_t total = row_start_[n];

    // Each edge into the row of its smaller end, at a place handed out by
    // the row's cursor; the order within a row is put right by the sort.
    std::vector<std::int64_t> cursor(row_start_.begin(), row_start_.end() - 1);
    std::int64_t* const next = cursor.data();
    packed_.resize(static_cast<std::size_t>(total));
    std::uint64_t* const rows = packed_.data();
#pragma omp parallel for num_threads(team_) schedule(static)
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t u = e[2 * i];
        const std::int64_t v = e[2 * i + 1];
        if (u != v) rows[fetch_add<std::int64_t>(next + std::min(u, v), 1)] = Packed::make(std::max(u, v), i, u > v);
    }
    std::vector<std::int64_t>().swap(cursor);

    // Rows sorted; the first edge of each pair marked; pairs counted per
    // row (smaller end) and per larger end.
    unique_start_.assign(n + 1, 0);
    lower_.assign(n, 0);
    first_.assign(static_cast<std::size_t>((m + 63) / 64), 0);
    std::int64_t* const unique = unique_start_.data();
    std::int64_t* const lower = lower_.data();
    std::uint64_t* const first = first_.data();
    const std::int64_t num_rows = num_nodes_;
#pragma omp parallel for num_threads(team_) schedule(dynamic, kRowChunk)
    for (std::int64_t v = 0; v < num_rows; ++v) {
        const std::int64_t begin = starts[v];
        const std::int64_t end = starts[v + 1];
        std::sort(rows + begin, rows + end);
        std::int64_t pairs = 0;
        std::int64_t previous = -1;
        for (std::int64_t k = begin; k < end; ++k) {
            const std::int64_t other = Packed::other(rows[k]);
            if (other == previous) continue;
            previous = other;
            ++pairs;
            fetch_add<std::int64_t>(lower + other, 1);
            const std::int64_t edge = Packed::edge(rows[k]);
            __atomic_fetch_or(first + edge / 64, std::uint64_t{1} << (edge % 64), __ATOMIC_RELAXED);
        }
        unique[v + 1] = pairs;
    }
    prefix_sums(unique_start_);
    num_simple_ = unique_start_[n];
    first_before_.resize(first_.size());
    std::int64_t before = 0;
    for (std::size_t w = 0; w < first_.size(); ++w) {
        first_before_[w] = before;
        before += __builtin_popcountll(first_[w]);
    }
    QUENNET_EXPECT(before == num_simple_);
}

std::int64_t SimpleGraphBuilder::rank_of(std::int64_t edge) const {
    const auto w = static_cast<std::size_t>(edge / 64);
    const std::uint64_t below = (std::uint64_t{1} << (edge % 64)) - 1;
    return first_before_[w] + __builtin_popcountll(first_[w] & below);
}

void SimpleGraphBuilder::fill(const Output& out) {
    const auto n = static_cast<std::size_t>(num_nodes_);
    // Row v of the adjacency: its smaller neighbours, then its larger ones.
    out.adjacency_indptr[0] = 0;
    for (std::size_t v = 0; v < n; ++v) {
        out.adjacency_indptr[v + 1] =
            out.adjacency_indptr[v] + lower_[v] + (unique_start_[v + 1] - unique_start_[v]);
    }
    const double* const weights = weights_;
    const double* const lengths = lengths_;
    const bool copy_weights = !unchanged();
    const std::int64_t* const starts = row_start_.data();
    const std::int64_t* const unique = unique_start_.data();
    const std::int64_t* const lower = lower_.data();
    const std::uint64_t* const packed = packed_.data();
    const std::int64_t num_rows = num_nodes_;
#pragma omp parallel for num_threads(team_) schedule(dynamic, kRowChunk)
    for (std::int64_t v = 0; v < num_rows; ++v) {
        std::int64_t k = unique[v] - 1;  // the pair being merged
        std::int64_t upper = out.adjacency_indptr[v] + lower[v] - 1;
        std::int64_t previous = -1;
        std::int64_t rank = 0;
        double merged = 0.0;
        double shortest = 0.0;
        for (std::int64_t j = starts[v]; j < starts[v + 1]; ++j) {
            const std::int64_t other = Packed::other(packed[j]);
            const std::int64_t edge = Packed::edge(packed[j]);
            if (other != previous) {
                // The first edge of a pair: its place and orientation.
                previous = other;
                ++k;
                ++upper;
                rank = rank_of(edge);
                out.locality[k] = rank;
                const bool backward = Packed::backward(packed[j]);
                out.ordered_edges[2 * k] = backward ? other : v;
                out.ordered_edges[2 * k + 1] = backward ? v : other;
                out.adjacency_indices[upper] = other;
                merged = 0.0;
                if (lengths != nullptr) shortest = lengths[edge];
            }
            if (weights != nullptr) {
                // Summed in the order the edges were met.
                merged = merged + weights[edge];
                if (copy_weights) out.simple_weights[rank] = merged;
                out.adjacency_weights[upper] = merged;
            }
            if (lengths != nullptr) {
                // Parallel edges: the shortest is the one a path takes.
                shortest = std::min(shortest, lengths[edge]);
                out.adjacency_lengths[upper] = shortest;
            }
        }
    }
    fill_adjacency(out);
}

// The smaller neighbours of each node: the transposition of the rows above,
// each row then sorted, with the values that go with the pairs.
void SimpleGraphBuilder::fill_adjacency(const Output& out) {
    const std::int64_t* const unique = unique_start_.data();
    const std::int64_t num_rows = num_nodes_;
    std::fill(lower_.begin(), lower_.end(), 0);
    std::int64_t* const cursor = lower_.data();
    const std::int64_t* const indptr = out.adjacency_indptr;
    std::int64_t* const indices = out.adjacency_indices;
    double* values[2] = {out.adjacency_weights, out.adjacency_lengths};
    const bool valued = values[0] != nullptr || values[1] != nullptr;
    // Each pair goes into its larger end's row as the smaller end (with its
    // values); rows are then sorted. Once all are in, the cursors are the
    // counts of smaller neighbours again.
#pragma omp parallel for num_threads(team_) schedule(dynamic, kRowChunk)
    for (std::int64_t v = 0; v < num_rows; ++v) {
        const std::int64_t upper = indptr[v + 1] - (unique[v + 1] - unique[v]);
        for (std::int64_t at = upper; at < indptr[v + 1]; ++at) {
            const std::int64_t other = indices[at];
            const std::int64_t to = indptr[other] + fetch_add<std::int64_t>(cursor + other, 1);
            indices[to] = v;
            for (double* const value : values) {
                if (value != nullptr) value[to] = value[at];
            }
        }
    }
#pragma omp parallel num_threads(team_)
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> row;  // (smaller end, its place)
        std::vector<double> copy;
#pragma omp for schedule(dynamic, kRowChunk)
        for (std::int64_t v = 0; v < num_rows; ++v) {
            std::int64_t* const begin = indices + indptr[v];
            const std::int64_t count = cursor[v];
            if (!valued) {
                std::sort(begin, begin + count);
                continue;
            }
            row.clear();
            for (std::int64_t j = 0; j < count; ++j) row.emplace_back(begin[j], j);
            std::sort(row.begin(), row.end());  // the smaller ends are distinct
            for (std::int64_t j = 0; j < count; ++j) begin[j] = row[static_cast<std::size_t>(j)].first;
            for (double* const value : values) {
                if (value == nullptr) continue;
                double* const in_row = value + indptr[v];
                copy.assign(in_row, in_row + count);
                for (std::int64_t j = 0; j < count; ++j) {
                    in_row[j] = copy[static_cast<std::size_t>(row[static_cast<std::size_t>(j)].second)];
                }
            }
        }
    }
}

void lazy_walk_indptr(const std::int64_t* adjacency_indptr, std::int64_t num_nodes, double alpha,
                      std::int64_t* measure_indptr) {
    measure_indptr[0] = 0;
    for (std::int64_t v = 0; v < num_nodes; ++v) {
        const std::int64_t degree = adjacency_indptr[v + 1] - adjacency_indptr[v];
        const bool own = alpha > 0 || degree == 0;
        measure_indptr[v + 1] = measure_indptr[v] + degree + (own ? 1 : 0);
    }
}

void lazy_walk_rows(const std::int64_t* adjacency_indptr, const std::int64_t* adjacency_indices,
                    const double* adjacency_weights, std::int64_t num_nodes, double alpha, int team,
                    const std::int64_t* measure_indptr, std::int64_t* measure_indices, double* measure_values) {
    const double spread = 1.0 - alpha;
#pragma omp parallel for num_threads(team) schedule(dynamic, kRowChunk)
    for (std::int64_t v = 0; v < num_nodes; ++v) {
        const std::int64_t begin = adjacency_indptr[v];
        const std::int64_t degree = adjacency_indptr[v + 1] - begin;
        std::int64_t at = measure_indptr[v];
        if (alpha > 0 || degree == 0) {
            measure_indices[at] = v;
            measure_values[at] = degree == 0 ? 1.0 : alpha;
            ++at;
        }
        if (degree == 0) continue;
        if (adjacency_weights == nullptr) {
            const double each = spread / static_cast<double>(degree);
            for (std::int64_t j = 0; j < degree; ++j) {
                measure_indices[at + j] = adjacency_indices[begin + j];
                measure_values[at + j] = each;
            }
            continue;
        }
        // In proportion to the weights: (1 - alpha) w / (sum of the row's w),
        // the sum taken in row order, on the weights scaled by a power of two
        // that puts the row's largest in [0.5, 1). The scaling is exact, so
        // rows of ordinary weights get the same bits as unscaled; rows near
        // the ends of the range no longer overflow the sum (1e307 each) or
        // lose the quotient's digits to subnormal products (1e-323 each).
        double largest = 0.0;
        for (std::int64_t j = 0; j < degree; ++j) largest = std::max(largest, adjacency_weights[begin + j]);
        int exponent = 0;
        std::frexp(largest, &exponent);
        double strength = 0.0;
        for (std::int64_t j = 0; j < degree; ++j) {
            strength = strength + std::ldexp(adjacency_weights[begin + j], -exponent);
        }
        for (std::int64_t j = 0; j < degree; ++j) {
            measure_indices[at + j] = adjacency_indices[begin + j];
            measure_values[at + j] = spread * std::ldexp(adjacency_weights[begin + j], -exponent) / strength;
        }
    }
}

}  // namespace quennet
