// Balanced Forman curvature (Topping et al. 2022, Definition 1): 0 when an
// end has one neighbour; otherwise
//   2/d_x + 2/d_y - 2 + 2t/max(d_x, d_y) + t/min(d_x, d_y)
//     + (q_x + q_y) / (gamma_max max(d_x, d_y))     (when q_x + q_y > 0)
// with t the triangles on the edge; q_x the neighbours k of x, not y and
// not next to y, with a neighbour w next to y and not to x (w not x): the
// 4-cycles x-k-w-y based at the edge without a diagonal; q_y likewise; and
// gamma_max the most such 4-cycles through one k or one w.
//
// The 4-cycles are the pairs (k, w), k next to x and not to y, w next to y
// and not to x, k next to w. One scan finds them all from either end: for
// each k next to x, its neighbours w; q_x counts the k with a partner, q_y
// the w, each w's partners counted as it is met. So the kernel scans from
// the end whose neighbours have the fewer neighbours in all, which keeps a
// hub's edges to the cost of their other end's second neighbourhood.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "batch/edge_batch.hpp"
#include "forman/forman_kernel.hpp"
#include "forman/neighbour_marks.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

// The graph as the curvature below reads it: each node's degree and
// neighbours.
struct CsrView {
    const GraphCsr& g;
    std::int64_t degree(std::int64_t v) const { return g.degree(v); }
    template <class F>
    void each(std::int64_t v, F&& f) const {
        for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) f(*p);
    }
    void mark(NeighbourMarks& marks, std::int64_t v) const { marks.mark(g, v); }
};

// The graph with one pair (k, m) more, not an edge of it: what a candidate
// of a rewiring would make of it, read without a copy.
struct PlusPairView {
    const GraphCsr& g;
    std::int64_t k, m;
    std::int64_t degree(std::int64_t v) const { return g.degree(v) + (v == k ? 1 : 0) + (v == m ? 1 : 0); }
    template <class F>
    void each(std::int64_t v, F&& f) const {
        for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) f(*p);
        if (v == k) f(m);
        if (v == m) f(k);
    }
    void mark(NeighbourMarks& marks, std::int64_t v) const {
        marks.mark_each(v, [&](auto&& visit) { each(v, visit); });
    }
};

// The edge's curvature on `g`, e oriented there (its end of more
// neighbours first), the 4-cycles scanned from e.x or from e.y.
template <class View>
double balanced_forman(const View& g, NeighbourMarks& high, NeighbourMarks& low, std::vector<std::int32_t>& partners,
                       std::vector<std::int64_t>& met, const OrientedEdge& e, bool from_x) {
    if (e.dy == 1) return 0.0;
    g.mark(high, e.x);
    g.mark(low, e.y);
    std::int64_t t = 0;
    g.each(e.y, [&](std::int64_t w) { t += high.next_to_owner(w) ? 1 : 0; });
    const std::int64_t a = from_x ? e.x : e.y;
    const std::int64_t b = from_x ? e.y : e.x;
    const NeighbourMarks& near_a = from_x ? high : low;
    const NeighbourMarks& near_b = from_x ? low : high;
    std::int64_t q_a = 0;
    std::int64_t gamma = 0;
    met.clear();
    g.each(a, [&](std::int64_t k) {
        if (k == b || near_b.next_to_owner(k)) return;
        std::int64_t cycles = 0;
        g.each(k, [&](std::int64_t w) {
            if (w == a || !near_b.next_to_owner(w) || near_a.next_to_owner(w)) return;
            ++cycles;
            std::int32_t& count = partners[static_cast<std::size_t>(w)];
            if (count++ == 0) met.push_back(w);
        });
        if (cycles > 0) {
            ++q_a;
            gamma = std::max(gamma, cycles);
        }
    });
    const auto q_b = static_cast<std::int64_t>(met.size());
    for (const std::int64_t w : met) {
        std::int32_t& count = partners[static_cast<std::size_t>(w)];
        gamma = std::max<std::int64_t>(gamma, count);
        count = 0;
    }
    const double dx = static_cast<double>(e.dx);
    const double dy = static_cast<double>(e.dy);
    const double triangles = static_cast<double>(t);
    // d_x >= d_y by the orientation.
    double curvature = 2.0 / dx + 2.0 / dy - 2.0 + 2.0 * triangles / dx + triangles / dy;
    if (q_a + q_b > 0) curvature = curvature + static_cast<double>(q_a + q_b) / (static_cast<double>(gamma) * dx);
    return curvature;
}

class BalancedFormanKernel {
public:
    struct Scratch {
        std::optional<NeighbourMarks> high;  // the end of more neighbours
        std::optional<NeighbourMarks> low;
        // Per w, the partners k met so far; reset by touching only the w met.
        std::vector<std::int32_t> partners;
        std::vector<std::int64_t> met;
    };

    explicit BalancedFormanKernel(const GraphCsr& graph) : graph_(graph), rows_(adjacency_as_rows(graph)) {}

    // (With the interpreter lock held.) Per node, its neighbours' degrees
    // summed: the cost of a scan from it.
    void prepare() {
        const std::int64_t n = graph_.num_nodes();
        reach_.assign(static_cast<std::size_t>(n), 0);
        for (std::int64_t v = 0; v < n; ++v) {
            std::int64_t sum = 0;
            for (const std::int64_t* p = graph_.begin(v); p != graph_.end(v); ++p) sum += graph_.degree(*p);
            reach_[static_cast<std::size_t>(v)] = sum;
        }
    }
    Scratch make_scratch() const {
        Scratch s;
        s.high.emplace(graph_.num_nodes());
        s.low.emplace(graph_.num_nodes());
        s.partners.assign(static_cast<std::size_t>(graph_.num_nodes()), 0);
        return s;
    }
    EdgeResult edge(Scratch& s, std::int64_t x, std::int64_t y) const {
        const OrientedEdge e = orient(graph_, x, y);
        // Scan from the end of the smaller reach (the values do not depend on it).
        const bool from_x = reach_[static_cast<std::size_t>(e.x)] < reach_[static_cast<std::size_t>(e.y)] ||
                            (reach_[static_cast<std::size_t>(e.x)] == reach_[static_cast<std::size_t>(e.y)] &&
                             e.x < e.y);
        return {FormanKernel::kNoW1, balanced_forman(CsrView{graph_}, *s.high, *s.low, s.partners, s.met, e, from_x)};
    }
    void edge_finished() const {}
    const MeasureCsr& csr() const { return rows_; }

private:
    GraphCsr graph_;
    MeasureCsr rows_;
    std::vector<std::int64_t> reach_;
};

}  // namespace quennet
