// Per-worker marks of one node's neighbours, with nothing to reset: a node
// v is next to `owner` when mark[v] == owner, so marking another node's
// neighbours leaves the old marks stale rather than wrong. Edges that come
// grouped by an end keep that end's marks from one edge to the next, which
// is what makes a hub's edges cost their other end's degree.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "graph/graph_csr.hpp"

namespace quennet {

class NeighbourMarks {
public:
    explicit NeighbourMarks(std::int64_t num_nodes) : mark_(static_cast<std::size_t>(num_nodes), -1) {}

    void mark(const GraphCsr& g, std::int64_t v) {
        if (owner_ == v) return;
        for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) mark_[static_cast<std::size_t>(*p)] = v;
        owner_ = v;
    }
    std::int64_t owner() const { return owner_; }
    // Whether w is next to the marked node.
    bool next_to_owner(std::int64_t w) const { return mark_[static_cast<std::size_t>(w)] == owner_; }

private:
    std::vector<std::int64_t> mark_;
    std::int64_t owner_ = -1;
};

// The two ends of an edge, the end of more neighbours first (the smaller id
// on a tie): every Forman-type curvature is symmetric, and computing it in
// one orientation gives an edge the same bits either way round; the kernels
// then keep a hub's marks while the front gives its edges in a run.
struct OrientedEdge {
    std::int64_t x, y, dx, dy;
};

inline OrientedEdge orient(const GraphCsr& g, std::int64_t x, std::int64_t y) {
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
