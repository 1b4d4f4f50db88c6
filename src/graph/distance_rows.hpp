// Every shortest-path length from a node, one row of n per node asked for,
// shared by the workers of a batch and kept for the whole batch. On a graph
// where a few lengths reach most nodes (random graphs, hubs), an edge's
// tables ask for the distances of a few hundred pairs that are far apart in
// the graph, and over all edges for about every pair: one full search per
// node, once, costs less than searches that meet halfway per edge. Only
// for graphs whose every row fits the caller's budget of memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "graph/dijkstra.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

class DistanceRows {
public:
    // The budget where the caller gives none: 512 MiB, 8,192 nodes.
    static constexpr std::int64_t kDefaultMaxBytes = std::int64_t{512} << 20;

    // Whether rows pay on this graph (with `lengths`): few enough nodes for
    // every row to fit `max_bytes`, and edges whose two sides, over the
    // whole graph, ask for a large share of all pairs of nodes, or whose
    // ends reach a large share of the graph in a few hops.
    static bool pay(const GraphCsr& g, std::int64_t max_bytes);
    // Whether every row (n x n doubles) fits `max_bytes`.
    static bool fit(const GraphCsr& g, std::int64_t max_bytes) {
        const std::int64_t n = g.num_nodes();
        return n > 0 && n <= max_bytes / 8 / n;
    }

    explicit DistanceRows(const GraphCsr& g, const double* lengths);

    // A worker's storage for searching rows (in any order of ties: a row
    // keeps every node).
    using Search = RadixHeapOf<false>;

    // The distances from `source` to every node (inf: another component),
    // searched with `search` if no worker has yet. A worker that finds
    // another searching the same row waits for it: the row is the same.
    const double* row(std::int64_t source, Search& search);

private:
    enum : std::uint8_t { kEmpty = 0, kFilling = 1, kReady = 2 };
    void fill(std::int64_t source, Search& search);

    GraphCsr graph_;
    const double* lengths_;
    std::size_t n_;
    // Left uninitialised: a row's pages are touched only once it is searched.
    std::unique_ptr<double[]> distances_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
};

}  // namespace quennet
