// The nearest nodes around every node of a graph with edge lengths: a
// Dijkstra search from each node, ended at a radius the lengths around it
// call for or after a fixed number of nodes, whichever comes first. Asked
// for by the workers of a batch as they need them, searched once and
// shared.
//
// What it is for: an edge's transport asks for d(u, v) for u near one end
// and v near the other, and a shortest path shorter than r(u) + r(v) leaves
// u's ball along an edge into v's ball (its last node nearer to u than
// r(u), and the next one then nearer to v than r(v)). So the two balls
// prove every pair closer than the sum of their radii, and the radii are
// chosen so that the way through the edge itself is no longer than that:
// r(u) is at least the longest of u's edges to a node x plus half of x's
// longest edge.
//
// A ball depends on its node and the lengths alone (ties taken by node), so
// whichever worker searches it, and in whatever order, it is the same.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "graph/graph_csr.hpp"

namespace quennet {

class NodeBalls {
public:
    // The balls of an edge's rows (the side kept for a run of an end's
    // edges, stretched once for the run) hold up to this many nodes, and
    // those of its columns (read once per edge) this many: the rows' large
    // balls prove most pairs against the columns' small ones, and a pair
    // they leave open is searched only when the transport asks for it.
    static constexpr std::uint32_t kRowNodes = 128;
    static constexpr std::uint32_t kColumnNodes = 128;
    // On large graphs fewer, so that both sets of balls take at most this
    // much memory (a choice of the graph alone: the balls' sizes change
    // which pairs are searched, and so the last bits of a result).
    static constexpr std::int64_t kMostBytes = std::int64_t{1} << 30;
    static std::uint32_t row_nodes(const GraphCsr& g) { return within_budget(g, kRowNodes); }
    static std::uint32_t column_nodes(const GraphCsr& g) { return within_budget(g, kColumnNodes); }
    // The wide balls, for the edges whose pairs the balls above leave open
    // and the transport's potentials ask to search: one set for both sides,
    // of up to this many nodes (within a budget of their own), or none
    // where the budget would leave them no larger than the others.
    static constexpr std::uint32_t kWideNodes = 512;
    static std::uint32_t wide_nodes(const GraphCsr& g) {
        constexpr std::int64_t kEntryBytes = 13;
        const std::int64_t full = kEntryBytes * kWideNodes * std::max<std::int64_t>(g.num_nodes(), 1);
        const std::int64_t most = full <= kMostBytes ? kWideNodes : kWideNodes * kMostBytes / full;
        return most > std::max(row_nodes(g), column_nodes(g)) ? static_cast<std::uint32_t>(most) : 0;
    }
    // A node of at least this degree has its edges searched in order of
    // length, only as far as the ball reaches, rather than all at once.
    static constexpr std::int64_t kSortedDegree = 64;

    struct Ball {
        const std::uint32_t* nodes;
        const double* distances;
        // Per node: 1 if every one of its neighbours is in the ball too.
        const std::uint8_t* inside;
        std::uint32_t size;
        // Every node nearer than this to the centre is in the ball (it may
        // hold some at the radius itself).
        double radius;
    };

    // Where a worker keeps the balls it searches (owned by NodeBalls, so
    // that they outlive the worker for the batch) and its search's storage.
    class Worker;

    // Nodes must be numbered below 2^32 (true of any graph that fits in
    // memory with its walks).
    // Balls of at most `most_nodes` nodes (up to 65,536).
    NodeBalls(const GraphCsr& g, const double* lengths, std::uint32_t most_nodes);
    ~NodeBalls();
    NodeBalls(const NodeBalls&) = delete;
    NodeBalls& operator=(const NodeBalls&) = delete;

    static bool fit(const GraphCsr& g) { return g.num_nodes() < (std::int64_t{1} << 32); }

    // A new worker's storage, valid as long as this object.
    Worker& new_worker();
    Ball ball(std::int64_t centre, Worker& worker);

private:
    static std::uint32_t within_budget(const GraphCsr& g, std::uint32_t most) {
        constexpr std::int64_t kEntryBytes = 13;  // node, distance, whether inside
        const std::int64_t full =
            kEntryBytes * (kRowNodes + kColumnNodes) * std::max<std::int64_t>(g.num_nodes(), 1);
        if (full <= kMostBytes) return most;
        return static_cast<std::uint32_t>(std::max<std::int64_t>(8, most * kMostBytes / full));
    }
    Ball search(std::int64_t centre, Worker& worker);
    double wanted_radius(std::int64_t centre) const;
    const std::pair<double, std::uint32_t>* sorted_edges(std::int64_t hub);

    GraphCsr graph_;
    const double* lengths_;
    std::uint32_t most_;
    std::vector<double> longest_;  // per node: its longest edge
    // Per node: searched or not, and where its ball is.
    enum : std::uint8_t { kEmpty = 0, kFilling = 1, kReady = 2 };
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
    std::vector<Ball> balls_;
    // The edges of nodes of kSortedDegree or more, by length (then node),
    // made by the first worker that settles the node.
    std::vector<std::int64_t> sorted_at_;  // per node: its first entry in sorted_, or -1
    std::unique_ptr<std::atomic<std::uint8_t>[]> sorted_state_;
    std::vector<std::pair<double, std::uint32_t>> sorted_;
    std::mutex workers_mutex_;
    std::deque<std::unique_ptr<Worker>> workers_;
};

}  // namespace quennet
