// The nearest nodes around each of one side's positions, for Dijkstra
// searches from the other side's positions to meet halfway (with edge
// lengths). A ball's nodes and distances depend on its source alone, so
// the balls of a side are kept while the next edges share that side: in
// the front's order an end's edges come in a run, and its side is then
// built once for the run rather than once per edge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/dijkstra.hpp"
#include "graph/graph_csr.hpp"
#include "graph/node_index_map.hpp"

namespace quennet {

class MeetingBalls {
public:
    // Balls of `nodes` nodes around each of `sources` (indexed as there),
    // unless they are held already.
    void hold(const GraphCsr& g, const double* lengths, SettledPrefixes& prefixes,
              const std::vector<std::int64_t>& sources, std::size_t nodes);

    std::size_t size() const { return sources_.size(); }
    // Every node nearer than this to the source is in its ball.
    double radius(std::size_t source) const { return radius_[source]; }

    // A new search: the nodes met so far are forgotten.
    void start_search() {
        if (++search_count_ == 0) {
            // Wrapped, a run of billions of searches: forget every meeting.
            std::fill(met_in_.begin(), met_in_.end(), 0);
            search_count_ = 1;
        }
    }
    // best[s] lowered to d + d(w, s) for each ball around s that holds w.
    // A node met again in the same search no nearer than before lowers
    // nothing, rounding included, and is passed over (a hub is met from
    // most of the nodes a search settles).
    void meet(double* best, std::int64_t w, double d) {
        const std::int32_t k = head_of_[static_cast<std::size_t>(w)];
        if (k < 0) return;
        const auto i = static_cast<std::size_t>(k);
        if (met_in_[i] == search_count_ && !(d < met_[i])) return;
        met_in_[i] = search_count_;
        met_[i] = d;
        meet_entries(best, i, d);
    }
    // min over w's edges (w, w') of len(w, w') + d(w', s) for w' in s's
    // ball, per source; found once per hub while the balls are held.
    const double* hub_meet(const GraphCsr& g, const double* lengths, std::int64_t w);
    // The same with w's own ball entries (at 0) among them: all that a
    // search settling w meets, found once per node while the balls are
    // held (the searches of a run of edges settle much the same nodes).
    const double* around(const GraphCsr& g, const double* lengths, std::int64_t w);

private:
    void meet_entries(double* best, std::size_t ball_node, double d) const {
        const auto [start, end] = range_[ball_node];
        const Entry* const entries = entries_.data();
        for (auto i = static_cast<std::size_t>(start); i < static_cast<std::size_t>(end); ++i) {
            const double through = d + entries[i].distance;
            double& b = best[entries[i].source];
            if (through < b) b = through;
        }
    }

    std::vector<std::int64_t> sources_;
    std::size_t nodes_ = 0;
    const GraphCsr* graph_ = nullptr;
    const double* lengths_ = nullptr;
    // For each node near a source, the sources it is near and how near:
    // built as a list per node threaded through the entries, then packed,
    // a node's entries side by side, for the searches' many reads.
    std::vector<std::int32_t> head_of_;  // per node of the graph: its first entry, then its range; or -1
    std::vector<std::int64_t> nodes_in_;
    std::vector<std::int32_t> next_;
    std::vector<std::size_t> source_of_;
    std::vector<double> distance_;
    struct Entry {
        double distance;
        std::size_t source;
    };
    std::vector<Entry> entries_;
    std::vector<std::pair<std::int32_t, std::int32_t>> range_;  // per ball node: its packed entries
    std::vector<double> met_;            // per ball node: the nearest meeting in the current search
    std::vector<std::uint32_t> met_in_;  // per ball node: the search that met it (0: none)
    std::uint32_t search_count_ = 0;     // the searches since the balls were built
    std::vector<double> radius_;
    NodeIndexMap hub_index_;         // the hubs met since the balls were built
    std::vector<double> hub_meets_;  // per hub, per source: its way there over one of its edges
    // The nodes settled since the balls were built: per node of the graph,
    // its row of around_, or -1; reset by touching only those nodes.
    std::vector<std::int32_t> around_slot_;
    std::vector<std::int64_t> around_nodes_;
    std::vector<double> around_;  // per such node, per source: its way there
    void forget_around() {
        for (const std::int64_t w : around_nodes_) around_slot_[static_cast<std::size_t>(w)] = -1;
        around_nodes_.clear();
        around_.clear();
    }
};

}  // namespace quennet
