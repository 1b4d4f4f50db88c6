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

namespace quennet {

// The first nodes a Dijkstra search settles from a source, with their
// distances, kept for the sources searched again: with edge lengths the
// exact kernel searches from every position of both sides of every edge,
// and a node is on a side of each edge at its neighbours (dozens of times
// on a random graph), while the searches themselves (a heap push per edge
// looked at) are most of the work. A search's order and distances depend
// on its source alone, so what is read here is what a new search would
// find, bit for bit, however the cache was filled.
//
// One sequence per slot, the slot chosen by the source's hash (a newer
// source takes its slot); at most kLongest nodes each, so the cache holds
// at most kSlots * kLongest entries per worker.
class SettledPrefixes {
public:
    struct Settled {
        std::int64_t node;
        double distance;
    };
    struct Prefix {
        const Settled* settled;
        std::size_t size;
        bool whole;  // every node of the source's component
    };
    static constexpr std::size_t kLongest = 512;

    // At least min(count, kLongest) nodes, fewer only when `whole`. The
    // view lasts until the next call.
    Prefix first(const GraphCsr& g, const double* lengths, std::int64_t source, std::size_t count) {
        count = std::min(count, kLongest);
        if (slots_.empty()) slots_.resize(kSlots);
        Slot& s = slots_[static_cast<std::size_t>((static_cast<std::uint64_t>(source) * 0x9E3779B97F4A7C15ull) >>
                                                  (64 - kSlotBits))];
        if (s.source != source || (!s.whole && s.settled.size() < count)) {
            // Searched afresh; when the source asks again, twice as far
            // (its next ask tends to be for more still).
            const std::size_t limit =
                s.source == source ? std::min(kLongest, std::max(count, 2 * s.settled.size())) : count;
            s.source = source;
            s.settled.clear();
            s.whole = true;
            search_.run(g, lengths, source, [&s, limit](std::int64_t v, double d) {
                if (s.settled.size() == limit) {
                    s.whole = false;
                    return false;
                }
                s.settled.push_back(Settled{v, d});
                return true;
            });
        }
        return Prefix{s.settled.data(), s.settled.size(), s.whole};
    }

    // A search beyond the cache's length, not kept.
    template <class Visit>
    void run(const GraphCsr& g, const double* lengths, std::int64_t source, Visit&& visit) {
        search_.run(g, lengths, source, visit);
    }

private:
    static constexpr unsigned kSlotBits = 13;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

    struct Slot {
        std::int64_t source = -1;
        bool whole = false;
        std::vector<Settled> settled;
    };
    std::vector<Slot> slots_;
    BoundedDijkstra search_;
};

}  // namespace quennet
