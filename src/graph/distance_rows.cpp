#include "graph/distance_rows.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace quennet {

namespace {
constexpr double kFar = std::numeric_limits<double>::infinity();
}  // namespace

bool DistanceRows::pay(const GraphCsr& g) {
    const std::int64_t n = g.num_nodes();
    if (!fit(g)) return false;
    // The pairs the one-hop sides of every edge span, both orientations.
    double pairs = 0.0;
    for (std::int64_t u = 0; u < n; ++u) {
        for (const std::int64_t* v = g.begin(u); v != g.end(u); ++v) {
            pairs += static_cast<double>(g.degree(u) + 1) * static_cast<double>(g.degree(*v) + 1);
        }
    }
    // A row is a search of the whole graph, about ten adjacency entries'
    // worth per node; the searches that meet halfway cost about fifty per
    // pair where balls grow fast. Fitted on random, geometric and
    // heavy-tailed graphs of 4,096 nodes; near the line it misjudges at no
    // great cost (a random graph of mean degree 8: rows 1.3 s, balls 1.7 s).
    const auto nodes = static_cast<double>(n);
    return nodes * (10.0 * nodes + static_cast<double>(g.indices.size())) <= 50.0 * pairs;
}

DistanceRows::DistanceRows(const GraphCsr& g, const double* lengths)
    : graph_(g),
      lengths_(lengths),
      n_(static_cast<std::size_t>(g.num_nodes())),
      distances_(new double[n_ * n_]),
      state_(new std::atomic<std::uint8_t>[n_]) {
    for (std::size_t v = 0; v < n_; ++v) state_[v].store(kEmpty, std::memory_order_relaxed);
}

const double* DistanceRows::row(std::int64_t source, Search& search) {
    const auto s = static_cast<std::size_t>(source);
    std::atomic<std::uint8_t>& state = state_[s];
    while (true) {
        std::uint8_t now = state.load(std::memory_order_acquire);
        if (now == kReady) return distances_.get() + s * n_;
        if (now == kEmpty && state.compare_exchange_strong(now, kFilling, std::memory_order_acq_rel)) {
            try {
                fill(source, search);
            } catch (...) {
                // (Only running out of memory in the search.) Another
                // worker may take the row up.
                state.store(kEmpty, std::memory_order_release);
                throw;
            }
            state.store(kReady, std::memory_order_release);
            return distances_.get() + s * n_;
        }
        std::this_thread::yield();
    }
}

void DistanceRows::fill(std::int64_t source, Search& search) {
    // The row itself holds the distances found so far. A node is pushed
    // only when its distance drops, so the one entry whose key is its
    // distance is the live one; once it is popped nothing lowers it
    // (lengths are positive).
    double* const row = distances_.get() + static_cast<std::size_t>(source) * n_;
    std::fill(row, row + n_, kFar);
    search.clear();
    row[static_cast<std::size_t>(source)] = 0.0;
    search.push(0, source);
    // (In locals: the row's stores could otherwise alias the members.)
    const std::int64_t* const indptr = graph_.indptr.data;
    const std::int64_t* const indices = graph_.indices.data;
    const double* const lengths = lengths_;
    while (!search.empty()) {
        const auto [key, v] = search.pop();
        const double d = row[static_cast<std::size_t>(v)];
        if (RadixHeap::bits_of(d) != key) continue;
        const std::int64_t end = indptr[v + 1];
        for (std::int64_t k = indptr[v]; k < end; ++k) {
            const auto w = static_cast<std::size_t>(indices[k]);
            const double next = d + lengths[k];
            if (next < row[w]) {
                row[w] = next;
                search.push(RadixHeap::bits_of(next), static_cast<std::int64_t>(w));
            }
        }
    }
}

}  // namespace quennet
