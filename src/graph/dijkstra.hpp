// Shortest-path lengths from one node of a large graph whose edges carry
// positive lengths (aligned with the adjacency), searched only as far as
// the caller needs: one per worker, storage grows with the graph once and is
// reset by touching only what the last search reached.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "graph/graph_csr.hpp"

namespace quennet {

// Dijkstra's queue on the bits of the distances (a non-negative double
// orders as its bits do): a radix heap, whose pops move entries down a few
// buckets rather than sift through a binary heap's dozen levels. Keys come
// out in order; with kTiesByNode, equal keys by increasing node, the order
// of a heap of (distance, node) pairs, so that what a search settles first
// is what it was (a search whose every node is kept does not care, and
// lengths with few distinct values tie hundreds of nodes).
template <bool kTiesByNode>
class RadixHeapOf {
public:
    struct Entry {
        std::uint64_t key;
        std::int64_t node;
    };
    bool empty() const { return size_ == 0; }
    // `key` no less than the last popped (distances from a search's
    // settled nodes over positive lengths).
    void push(std::uint64_t key, std::int64_t node) {
        const std::size_t b = bucket_of(key);
        if (b > 0) {
            buckets_[b].push_back(Entry{key, node});
            filled_ |= std::uint64_t{1} << (b - 1);
        } else if (kTiesByNode) {
            // Rare (a length below the distance's rounding): kept in order.
            std::vector<Entry>& least = buckets_[0];
            least.insert(std::upper_bound(least.begin(), least.end(), node,
                                          [](std::int64_t v, const Entry& e) { return v > e.node; }),
                         Entry{key, node});
        } else {
            // The first bucket is not in the mask: pop looks at it first.
            buckets_[0].push_back(Entry{key, node});
        }
        ++size_;
    }
    Entry pop() {
        if (buckets_[0].empty()) {
            // The first bucket with entries: its least key becomes the last,
            // its entries go down to lower buckets (each entry moves down at
            // most 64 times in all), and those at that key, nodes last
            // first, wait in the first.
            // (Found from a mask of the buckets with entries: scanning them
            // for the first cost short searches a tenth of their time.)
            const auto i = static_cast<std::size_t>(__builtin_ctzll(filled_)) + 1;
            filled_ &= filled_ - 1;
            std::vector<Entry>& from = buckets_[i];
            last_ = std::min_element(from.begin(), from.end(),
                                     [](const Entry& a, const Entry& b) { return a.key < b.key; })
                        ->key;
            for (const Entry& e : from) {
                const std::size_t b = bucket_of(e.key);
                buckets_[b].push_back(e);
                if (b > 0) filled_ |= std::uint64_t{1} << (b - 1);
            }
            from.clear();
            std::vector<Entry>& least = buckets_[0];
            if (kTiesByNode && least.size() > 1) {
                std::sort(least.begin(), least.end(), [](const Entry& a, const Entry& b) { return a.node > b.node; });
            }
        }
        const Entry e = buckets_[0].back();
        buckets_[0].pop_back();
        --size_;
        return e;
    }
    void clear() {
        buckets_[0].clear();
        for (; filled_ != 0; filled_ &= filled_ - 1) {
            buckets_[static_cast<std::size_t>(__builtin_ctzll(filled_)) + 1].clear();
        }
        size_ = 0;
        last_ = 0;
    }

    static std::uint64_t bits_of(double d) {
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b;
    }
    static double value_of(std::uint64_t b) {
        double d;
        std::memcpy(&d, &b, sizeof d);
        return d;
    }

private:
    std::size_t bucket_of(std::uint64_t key) const {
        return key == last_ ? 0 : static_cast<std::size_t>(64 - __builtin_clzll(key ^ last_));
    }
    std::array<std::vector<Entry>, 65> buckets_;
    std::uint64_t last_ = 0;  // the last key popped: every key left is no smaller
    std::size_t size_ = 0;
    std::uint64_t filled_ = 0;  // bit b - 1: bucket b (1 to 64) has entries
};

using RadixHeap = RadixHeapOf<true>;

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
            const RadixHeap::Entry e = heap_.pop();
            const std::int64_t v = e.node;
            const auto at = static_cast<std::size_t>(v);
            if (settled_[at]) continue;
            settled_[at] = 1;
            const double d = RadixHeap::value_of(e.key);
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
        heap_.push(RadixHeap::bits_of(d), v);
    }

    std::vector<double> distance_;
    std::vector<unsigned char> settled_;
    std::vector<std::int64_t> touched_;
    RadixHeap heap_;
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
