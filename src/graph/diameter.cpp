/*
 * Computes the exact largest hop distance by searching components from the largest down and
 * stopping once the rest are too small to matter. Within a component, a few sweeps give a lower
 * bound and a central node; the nodes farthest from that centre are then searched level by level
 * until the bound can no longer be beaten. Bfs holds the reusable state of one search, and the
 * level searches run in parallel with one Bfs per thread. A false from keep_going ends everything
 * with an empty result.
 */
#include "graph/diameter.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <vector>

namespace quennet {

namespace {

// One breadth-first search at a time; only the nodes it reached are reset.
class Bfs {
public:
    // A distance of -1 means not reached by the last run.
    explicit Bfs(std::int64_t n) : dist_(static_cast<std::size_t>(n), -1) {}

    // The eccentricity of s in its component; order() then lists the nodes
    // reached, by level.
    std::int32_t run(const GraphCsr& g, std::int64_t s) {
        // Has to happen before order_ is cleared, since that list is the record of which entries
        // the last run set.
        for (const std::int64_t v : order_) dist_[static_cast<std::size_t>(v)] = -1;
        order_.clear();
        order_.push_back(s);
        dist_[static_cast<std::size_t>(s)] = 0;
        // order_ is also the queue. It is read by index because push_back may move its storage.
        for (std::size_t head = 0; head < order_.size(); ++head) {
            const std::int64_t v = order_[head];
            const std::int32_t next = dist_[static_cast<std::size_t>(v)] + 1;
            for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) {
                std::int32_t& d = dist_[static_cast<std::size_t>(*p)];
                if (d < 0) {
                    d = next;
                    order_.push_back(*p);
                }
            }
        }
        // Nodes are appended in non-decreasing distance, so the last one is a farthest one; an
        // isolated source gives 0.
        return dist_[static_cast<std::size_t>(order_.back())];
    }

    std::int32_t dist(std::int64_t v) const { return dist_[static_cast<std::size_t>(v)]; }
    const std::vector<std::int64_t>& order() const { return order_; }
    std::int64_t farthest() const { return order_.back(); }

    // A node halfway along a shortest path from the last source to `to`.
    std::int64_t midpoint(const GraphCsr& g, std::int64_t to) const {
        // Steps back one level at a time to any neighbour one hop nearer the source. With a
        // symmetric adjacency such a neighbour exists at every distance above 0. For a distance of
        // 5 the target is 2, reached after three steps.
        std::int64_t v = to;
        const std::int32_t target = dist(to) / 2;
        while (dist(v) > target) {
            for (const std::int64_t* p = g.begin(v); p != g.end(v); ++p) {
                if (dist(*p) == dist(v) - 1) {
                    v = *p;
                    break;
                }
            }
        }
        return v;
    }

private:
    std::vector<std::int32_t> dist_;
    std::vector<std::int64_t> order_;
};

// Holds references to the graph and to keep_going, so both must outlive it. The searches are
// allocated once and reused for every component, each with one distance per node of the graph.
class ComponentDiameter {
public:
    ComponentDiameter(const GraphCsr& g, int team, const std::function<bool()>& keep_going)
        : g_(g), team_(team), keep_going_(keep_going), root_(g.num_nodes()) {
        for (int t = 0; t < team; ++t) workers_.emplace_back(g.num_nodes());
    }

    std::int64_t bfs_count() const { return bfs_count_; }

    // The component's diameter, or -1 when stopped.
    std::int32_t operator()(std::int64_t start) {
        // 4-sweep from the node of largest degree.
        std::int32_t lb = root_.run(g_, highest_degree(start));
        // farthest() is read from the previous run before this one overwrites it. On a path 0 to
        // 6, the sweeps start at node 1, find 6 and then 0, and settle on node 3 as the centre.
        lb = std::max(lb, root_.run(g_, root_.farthest()));
        std::int64_t centre = root_.midpoint(g_, root_.farthest());
        lb = std::max(lb, root_.run(g_, centre));
        lb = std::max(lb, root_.run(g_, root_.farthest()));
        centre = root_.midpoint(g_, root_.farthest());
        const std::int32_t ecc = root_.run(g_, centre);
        // The five runs above; highest_degree counts its own.
        bfs_count_ += 5;
        lb = std::max(lb, ecc);
        if (!keep_going_()) return -1;

        // Levels of the centre, farthest first. With the levels beyond i
        // done, no pair is farther apart than max(lb, 2i).
        const std::vector<std::int64_t>& order = root_.order();
        std::size_t level_end = order.size();
        // Two nodes within i hops of the centre are at most 2i apart. With ecc 4 and lb 6, level 4
        // is searched as 6 < 8; if lb stays 6, level 3 is not, as 6 < 6 fails.
        for (std::int32_t i = ecc; lb < 2 * i; --i) {
            std::size_t level_begin = level_end;
            while (level_begin > 0 && root_.dist(order[level_begin - 1]) == i) --level_begin;
            // These searches use workers_ and leave root_ alone: order refers to its list, and its
            // distances mark off the next level.
            const std::int32_t bi = level_eccentricity(order, level_begin, level_end);
            if (bi < 0) return -1;
            lb = std::max(lb, bi);
            level_end = level_begin;
        }
        return lb;
    }

private:
    // Needs a search of its own to list the component's nodes; on a tie the node reached first
    // stays.
    std::int64_t highest_degree(std::int64_t start) {
        root_.run(g_, start);
        ++bfs_count_;
        std::int64_t best = start;
        for (const std::int64_t v : root_.order()) {
            if (g_.degree(v) > g_.degree(best)) best = v;
        }
        return best;
    }

    // The largest eccentricity among order[begin:end], one BFS each, on the
    // team; -1 when stopped.
    std::int32_t level_eccentricity(const std::vector<std::int64_t>& order, std::size_t begin, std::size_t end) {
        std::atomic<std::int32_t> best{0};
        std::atomic<bool> stop{false};
        const auto count = static_cast<std::int64_t>(end - begin);
#pragma omp parallel num_threads(team_)
        {
            Bfs& mine = workers_[static_cast<std::size_t>(omp_get_thread_num())];
            // Thread 0 is the thread that entered the region, so keep_going is called only on the
            // caller's thread.
            const bool polls = omp_get_thread_num() == 0;
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t k = 0; k < count; ++k) {
                // An OpenMP loop cannot be left early, so after a stop the remaining iterations
                // pass without a search.
                if (stop.load(std::memory_order_relaxed)) continue;
                const std::int32_t e = mine.run(g_, order[begin + static_cast<std::size_t>(k)]);
                std::int32_t seen = best.load();
                // An atomic maximum: a failed exchange reloads seen, and the loop ends once e is
                // stored or another thread's value is at least as large.
                while (e > seen && !best.compare_exchange_weak(seen, e)) {
                }
                if (polls && !keep_going_()) stop.store(true);
            }
        }
        bfs_count_ += count;
        return stop.load() ? -1 : best.load();
    }

    const GraphCsr& g_;
    int team_;
    const std::function<bool()>& keep_going_;
    Bfs root_;
    std::vector<Bfs> workers_;
    std::int64_t bfs_count_ = 0;
};

}  // namespace

std::optional<DiameterResult> largest_finite_distance(const GraphCsr& g, const Components& components, int team,
                                                      const std::function<bool()>& keep_going) {
    DiameterResult result;
    std::vector<std::size_t> by_size(components.count());
    std::iota(by_size.begin(), by_size.end(), std::size_t{0});
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return components.size[a] > components.size[b]; });
    std::optional<ComponentDiameter> diameter;
    // Sizes only fall along this order, so the first component too small ends the loop: after a
    // distance of 6, one of 7 nodes cannot improve it.
    for (const std::size_t c : by_size) {
        // No two nodes of a component are farther apart than its size - 1.
        if (components.size[c] - 1 <= result.distance) break;
        // Two connected nodes are one hop apart, so no search is needed.
        if (components.size[c] == 2) {
            result.distance = std::max<std::int64_t>(result.distance, 1);
            continue;
        }
        // Built on first need, so a graph of only pairs and single nodes allocates no search
        // arrays.
        if (!diameter) diameter.emplace(g, team, keep_going);
        const std::int32_t d = (*diameter)(components.first[c]);
        if (d < 0) return std::nullopt;
        result.distance = std::max<std::int64_t>(result.distance, d);
    }
    if (diameter) result.bfs_count = diameter->bfs_count();
    return result;
}

}  // namespace quennet
