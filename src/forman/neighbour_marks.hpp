// Per-worker marks of one node's neighbours, with nothing to reset: each
// marking has its stamp, and a node is next to the marked one when it bears
// the current stamp, so marking another node's neighbours leaves the old
// marks stale rather than wrong. Edges that come
// grouped by an end keep that end's marks from one edge to the next, which
// is what makes a hub's edges cost their other end's degree.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/graph_csr.hpp"

namespace quennet {

class NeighbourMarks {
public:
    explicit NeighbourMarks(std::int64_t num_nodes) : stamp_(static_cast<std::size_t>(num_nodes), 0) {}

    void mark(const GraphCsr& g, std::int64_t v) {
        if (owner_ == v) return;
        // A new stamp leaves every old mark stale; once in 2^32 markings the
        // stamps wrap and the marks are cleared for real.
        if (++current_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            current_ = 1;
        }
        for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) stamp_[static_cast<std::size_t>(*p)] = current_;
        owner_ = v;
    }
    // The neighbours `each(visit)` lists marked, always afresh (a view of
    // the graph that differs from it at some nodes keeps no owner).
    template <class Each>
    void mark_each(std::int64_t, Each&& each) {
        if (++current_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            current_ = 1;
        }
        each([&](std::int64_t w) { stamp_[static_cast<std::size_t>(w)] = current_; });
        owner_ = -1;
    }
    std::int64_t owner() const { return owner_; }
    // Whether w is next to the marked node.
    bool next_to_owner(std::int64_t w) const { return stamp_[static_cast<std::size_t>(w)] == current_; }

private:
    // Four bytes a node: the marks of a graph of millions stay in the cache
    // as far as they can.
    std::vector<std::uint32_t> stamp_;
    std::uint32_t current_ = 0;
    std::int64_t owner_ = -1;
};

// The two ends of an edge, the end of more neighbours first (the smaller id
// on a tie): every Forman-type curvature is symmetric, and computing it in
// one orientation gives an edge the same bits either way round; the kernels
// then keep a hub's marks while the front gives its edges in a run.
struct OrientedEdge {
    std::int64_t x, y, dx, dy;
};

// (On the graph, or on any view of it with degree().)
template <class Graph>
OrientedEdge orient(const Graph& g, std::int64_t x, std::int64_t y) {
    std::int64_t dx = g.degree(x);
    std::int64_t dy = g.degree(y);
    if (dy > dx || (dy == dx && y < x)) {
        std::swap(x, y);
        std::swap(dx, dy);
    }
    return {x, y, dx, dy};
}

// Triangles on edge (x, y) of the oriented edge: x's neighbours marked (or
// kept marked), y's read.
inline std::int64_t triangles(const GraphCsr& g, NeighbourMarks& marks, const OrientedEdge& e) {
    marks.mark(g, e.x);
    std::int64_t t = 0;
    for (const std::int64_t* p = g.begin(e.y); p != g.end(e.y); ++p) t += marks.next_to_owner(*p) ? 1 : 0;
    return t;
}

}  // namespace quennet
