#include "graph/node_balls.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace quennet {

namespace {
constexpr double kFar = std::numeric_limits<double>::infinity();
// Entries per block of a worker's storage: a ball never straddles two.
constexpr std::size_t kBlockEntries = std::size_t{1} << 16;
}  // namespace

class NodeBalls::Worker {
public:
    struct Block {
        std::unique_ptr<std::uint32_t[]> nodes{new std::uint32_t[kBlockEntries]};
        std::unique_ptr<double[]> distances{new double[kBlockEntries]};
        std::unique_ptr<std::uint8_t[]> inside{new std::uint8_t[kBlockEntries]};
        std::size_t used = 0;
    };
    // Room for a whole ball of `most` nodes at the end of the last block.
    Block& room(std::uint32_t most) {
        if (blocks_.empty() || blocks_.back().used + most > kBlockEntries) blocks_.emplace_back();
        return blocks_.back();
    }

    // The search's queue: (key, node) in order, then the hub and the place
    // in its sorted edges the entry came from (-1: none), so that the next
    // of a hub's edges is queued only once this one is taken.
    struct Entry {
        double key;
        std::uint32_t node;
        std::uint32_t hub;
        std::int64_t next;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.key > b.key || (a.key == b.key && a.node > b.node);
        }
    };
    std::vector<Entry> heap;
    std::vector<double> tentative;  // per node; kFar when not reached
    std::vector<unsigned char> settled;
    std::vector<std::uint32_t> touched;

private:
    std::deque<Block> blocks_;
};

NodeBalls::NodeBalls(const GraphCsr& g, const double* lengths, std::uint32_t most_nodes)
    : graph_(g),
      lengths_(lengths),
      most_(std::min(most_nodes, static_cast<std::uint32_t>(kBlockEntries))),
      longest_(static_cast<std::size_t>(g.num_nodes()), 0.0),
      state_(new std::atomic<std::uint8_t>[static_cast<std::size_t>(g.num_nodes())]),
      balls_(static_cast<std::size_t>(g.num_nodes())),
      sorted_at_(static_cast<std::size_t>(g.num_nodes()), -1) {
    const std::int64_t n = g.num_nodes();
    std::int64_t hub_entries = 0;
    for (std::int64_t v = 0; v < n; ++v) {
        double longest = 0.0;
        for (std::int64_t k = g.indptr[v]; k < g.indptr[v + 1]; ++k) longest = std::max(longest, lengths[k]);
        longest_[static_cast<std::size_t>(v)] = longest;
        state_[static_cast<std::size_t>(v)].store(kEmpty, std::memory_order_relaxed);
        if (g.degree(v) >= kSortedDegree) {
            sorted_at_[static_cast<std::size_t>(v)] = hub_entries;
            hub_entries += g.degree(v);
        }
    }
    sorted_.resize(static_cast<std::size_t>(hub_entries));
    sorted_state_.reset(new std::atomic<std::uint8_t>[static_cast<std::size_t>(n)]);
    for (std::int64_t v = 0; v < n; ++v) sorted_state_[static_cast<std::size_t>(v)].store(kEmpty);
}

NodeBalls::~NodeBalls() = default;

NodeBalls::Worker& NodeBalls::new_worker() {
    std::lock_guard<std::mutex> hold(workers_mutex_);
    workers_.push_back(std::make_unique<Worker>());
    return *workers_.back();
}

double NodeBalls::wanted_radius(std::int64_t centre) const {
    // An edge (x, y) asks for d(u, v) with u at most one edge from x and v
    // from y; the way u, x, y, v is then no longer than r(u) + r(v).
    double radius = longest_[static_cast<std::size_t>(centre)] / 2;
    for (std::int64_t k = graph_.indptr[centre]; k < graph_.indptr[centre + 1]; ++k) {
        radius = std::max(radius, lengths_[k] + longest_[static_cast<std::size_t>(graph_.indices[k])] / 2);
    }
    return radius;
}

const std::pair<double, std::uint32_t>* NodeBalls::sorted_edges(std::int64_t hub) {
    const auto h = static_cast<std::size_t>(hub);
    std::pair<double, std::uint32_t>* const edges = sorted_.data() + sorted_at_[h];
    std::atomic<std::uint8_t>& state = sorted_state_[h];
    while (true) {
        std::uint8_t now = state.load(std::memory_order_acquire);
        if (now == kReady) return edges;
        if (now == kEmpty && state.compare_exchange_strong(now, kFilling, std::memory_order_acq_rel)) {
            std::size_t i = 0;
            for (std::int64_t k = graph_.indptr[hub]; k < graph_.indptr[hub + 1]; ++k) {
                edges[i++] = {lengths_[k], static_cast<std::uint32_t>(graph_.indices[k])};
            }
            std::sort(edges, edges + i);
            state.store(kReady, std::memory_order_release);
            return edges;
        }
        std::this_thread::yield();
    }
}

NodeBalls::Ball NodeBalls::ball(std::int64_t centre, Worker& worker) {
    const auto c = static_cast<std::size_t>(centre);
    std::atomic<std::uint8_t>& state = state_[c];
    while (true) {
        std::uint8_t now = state.load(std::memory_order_acquire);
        if (now == kReady) return balls_[c];
        if (now == kEmpty && state.compare_exchange_strong(now, kFilling, std::memory_order_acq_rel)) {
            try {
                balls_[c] = search(centre, worker);
            } catch (...) {
                // (Only running out of memory.) Another worker may take it up.
                state.store(kEmpty, std::memory_order_release);
                throw;
            }
            state.store(kReady, std::memory_order_release);
            return balls_[c];
        }
        // Another worker is searching it: a few microseconds.
        std::this_thread::yield();
    }
}

NodeBalls::Ball NodeBalls::search(std::int64_t centre, Worker& w) {
    const auto n = static_cast<std::size_t>(graph_.num_nodes());
    if (w.tentative.size() != n) {
        w.tentative.assign(n, kFar);
        w.settled.assign(n, 0);
        w.touched.clear();
    }
    for (const std::uint32_t v : w.touched) {
        w.tentative[v] = kFar;
        w.settled[v] = 0;
    }
    w.touched.clear();
    w.heap.clear();
    Worker::Block& block = w.room(most_);
    std::uint32_t* const nodes = block.nodes.get() + block.used;
    double* const distances = block.distances.get() + block.used;
    std::uint8_t* const inside = block.inside.get() + block.used;
    std::uint32_t size = 0;
    const double wanted = wanted_radius(centre);
    const Worker::Later later;
    auto push = [&](double key, std::uint32_t v, std::uint32_t hub, std::int64_t next) {
        w.heap.push_back(Worker::Entry{key, v, hub, next});
        std::push_heap(w.heap.begin(), w.heap.end(), later);
    };
    auto reach = [&](double key, std::uint32_t v) {
        double& t = w.tentative[v];
        if (!(key < t)) return;
        if (t == kFar) w.touched.push_back(v);
        t = key;
        push(key, v, 0, -1);
    };
    reach(0.0, static_cast<std::uint32_t>(centre));
    double radius = kFar;
    while (!w.heap.empty()) {
        std::pop_heap(w.heap.begin(), w.heap.end(), later);
        const Worker::Entry e = w.heap.back();
        w.heap.pop_back();
        if (e.next >= 0) {
            // A hub's edge: its next edge (no shorter) waits its turn.
            const std::int64_t end = graph_.degree(e.hub);
            if (e.next < end) {
                const auto& [len, v] = sorted_edges(e.hub)[e.next];
                push(w.tentative[e.hub] + len, v, e.hub, e.next + 1);
            }
        }
        if (w.settled[e.node]) continue;
        if (size > 0 && (size == most_ || !(e.key < wanted))) {
            radius = e.key;
            break;
        }
        double& t = w.tentative[e.node];
        if (t == kFar) w.touched.push_back(e.node);
        t = e.key;
        w.settled[e.node] = 1;
        nodes[size] = e.node;
        distances[size] = e.key;
        ++size;
        const std::int64_t v = e.node;
        if (graph_.degree(v) >= kSortedDegree) {
            const auto& [len, first] = sorted_edges(v)[0];
            push(e.key + len, first, static_cast<std::uint32_t>(v), 1);
            continue;
        }
        for (std::int64_t k = graph_.indptr[v]; k < graph_.indptr[v + 1]; ++k) {
            const auto u = static_cast<std::uint32_t>(graph_.indices[k]);
            if (!w.settled[u]) reach(e.key + lengths_[k], u);
        }
    }
    // A node all of whose edges stay in the ball adds nothing when the ball
    // is stretched over one more edge.
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::int64_t v = nodes[i];
        bool closed = graph_.degree(v) < kSortedDegree;
        for (std::int64_t k = graph_.indptr[v]; closed && k < graph_.indptr[v + 1]; ++k) {
            closed = w.settled[static_cast<std::size_t>(graph_.indices[k])] != 0;
        }
        inside[i] = closed ? 1 : 0;
    }
    block.used += size;
    return Ball{nodes, distances, inside, size, radius};
}

}  // namespace quennet
