#include "graph/distance_rows.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

namespace quennet {

namespace {
constexpr double kFar = std::numeric_limits<double>::infinity();

// Whether most of a sample of nodes have a sixteenth of the graph within
// three hops (a pair an edge's one-hop walks ask for is at most three hops
// apart). There the searches that meet halfway, with balls of a few hundred
// nodes, each cover much of the graph, and their cost per pair grows with
// it, while a row's cost per pair does not (benchmarks/bench_exact.py
// measures where each wins; sparse, geometric and grid-like graphs reach
// far less, and are faster searched).
bool reach_far(const GraphCsr& g) {
    const std::int64_t n = g.num_nodes();
    constexpr std::int64_t kSamples = 64;
    constexpr int kHops = 3;
    const std::int64_t wanted = std::max<std::int64_t>(2, n / 16);
    std::vector<std::int64_t> seen_in(static_cast<std::size_t>(n), -1);
    std::vector<std::int64_t> frontier;
    std::vector<std::int64_t> next;
    std::int64_t far = 0;
    const std::int64_t samples = std::min(kSamples, n);
    for (std::int64_t k = 0; k < samples; ++k) {
        const std::int64_t source = k * n / samples;
        std::int64_t count = 1;
        seen_in[static_cast<std::size_t>(source)] = k;
        frontier.assign(1, source);
        for (int hop = 0; hop < kHops && count < wanted && !frontier.empty(); ++hop) {
            next.clear();
            for (const std::int64_t u : frontier) {
                for (const std::int64_t* v = g.begin(u); v != g.end(u) && count < wanted; ++v) {
                    std::int64_t& seen = seen_in[static_cast<std::size_t>(*v)];
                    if (seen == k) continue;
                    seen = k;
                    ++count;
                    next.push_back(*v);
                }
            }
            frontier.swap(next);
        }
        if (count >= wanted) ++far;
    }
    return 2 * far > samples;
}

}  // namespace

bool DistanceRows::pay(const GraphCsr& g, std::int64_t max_bytes) {
    const std::int64_t n = g.num_nodes();
    if (!fit(g, max_bytes)) return false;
    // The pairs the one-hop sides of every edge span, both orientations.
    double pairs = 0.0;
    for (std::int64_t u = 0; u < n; ++u) {
        for (const std::int64_t* v = g.begin(u); v != g.end(u); ++v) {
            pairs += static_cast<double>(g.degree(u) + 1) * static_cast<double>(g.degree(*v) + 1);
        }
    }
    // A row is a search of the whole graph, about ten adjacency entries'
    // worth per node; the searches that meet halfway cost about fifty per
    // pair where balls grow fast, and more on larger graphs. Fitted on
    // random, geometric and heavy-tailed graphs of 4,096 nodes.
    const auto nodes = static_cast<double>(n);
    return nodes * (10.0 * nodes + static_cast<double>(g.indices.size())) <= 50.0 * pairs || reach_far(g);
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
