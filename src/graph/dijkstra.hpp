// Shortest-path lengths from one node of a large graph whose edges carry
// positive lengths (aligned with the adjacency), searched only as far as
// the caller needs: one per worker, storage grows with the graph once and is
// reset by touching only what the last search reached.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "graph/graph_csr.hpp"

namespace quennet {

class BoundedDijkstra {
public:
    // Calls visit(v, d) for the nodes in order of their distance d from
    // `source` (the source first, at 0), until visit returns false or the
    // component is exhausted.
    template <class Visit>
    void run(const GraphCsr& g, const double* lengths, std::int64_t source, Visit&& visit) {
        const auto n = static_cast<std::size_t>(g.num_nodes());
        if (distance_.size() != n) {
            distance_.assign(n, kFar);
            settled_.assign(n, 0);
            touched_.clear();
        }
        for (const std::int64_t v : touched_) {
            distance_[static_cast<std::size_t>(v)] = kFar;
            settled_[static_cast<std::size_t>(v)] = 0;
        }
        touched_.clear();
        heap_.clear();
        reach(source, 0.0);
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
            const auto [d, v] = heap_.back();
            heap_.pop_back();
            const auto at = static_cast<std::size_t>(v);
            if (settled_[at]) continue;
            settled_[at] = 1;
            if (!visit(v, d)) return;
            for (std::int64_t k = g.indptr[v]; k < g.indptr[v + 1]; ++k) {
                const std::int64_t w = g.indices[k];
                const double next = d + lengths[k];
                if (next < distance_[static_cast<std::size_t>(w)]) reach(w, next);
            }
        }
    }

private:
    static constexpr double kFar = std::numeric_limits<double>::infinity();

    void reach(std::int64_t v, double d) {
        double& current = distance_[static_cast<std::size_t>(v)];
        if (current == kFar) touched_.push_back(v);
        current = d;
        heap_.emplace_back(d, v);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }

    std::vector<double> distance_;
    std::vector<unsigned char> settled_;
    std::vector<std::int64_t> touched_;
    std::vector<std::pair<double, std::int64_t>> heap_;
};

}  // namespace quennet
