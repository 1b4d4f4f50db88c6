/*
 * Lists the nearest nodes of each source, turns those lists round into a per-node index of the
 * sources near it, and reads from that index the shortest way from a node to each source. hold
 * comes first, since both lookups read its index, and a rebuild drops the rows they have kept.
 * hub_meet and around fill a row of one value per source on first request and return a pointer
 * into storage that grows, so a later call that adds a row can leave the pointer dangling.
 */
#include "exact/meeting_balls.hpp"

#include <algorithm>
#include <limits>

namespace quennet {

namespace {
constexpr double kFar = std::numeric_limits<double>::infinity();
// At most this many distances kept for the nodes settled (8 MiB).
constexpr std::size_t kAroundEntries = std::size_t{1} << 20;
}  // namespace

void MeetingBalls::hold(const GraphCsr& g, const double* lengths, SettledPrefixes& prefixes,
                        const std::vector<std::int64_t>& sources, std::size_t nodes) {
    const auto n = static_cast<std::size_t>(g.num_nodes());
    // Graph and lengths are compared by address, so their contents must stay unchanged while the
    // balls are held.
    if (graph_ == &g && lengths_ == lengths && head_of_.size() == n && nodes_ == nodes && sources_ == sources) {
        return;
    }
    // The last balls' nodes forgotten: touching only them.
    if (head_of_.size() != n) {
        // Node ids from a graph of another size may not fit the new tables: the lists are emptied
        // too, so that the resetting loops find nothing to touch.
        head_of_.assign(n, -1);
        nodes_in_.clear();
        around_slot_.assign(n, -1);
        around_nodes_.clear();
    }
    for (const std::int64_t w : nodes_in_) head_of_[static_cast<std::size_t>(w)] = -1;
    graph_ = &g;
    lengths_ = lengths;
    nodes_ = nodes;
    sources_ = sources;
    nodes_in_.clear();
    next_.clear();
    source_of_.clear();
    distance_.clear();
    radius_.assign(sources_.size(), kFar);
    hub_index_.clear();
    hub_meets_.clear();
    forget_around();
    for (std::size_t s = 0; s < sources_.size(); ++s) {
        // One node beyond the ball is asked for, because its distance gives the radius.
        const SettledPrefixes::Prefix p = prefixes.first(g, lengths, sources_[s], nodes + 1);
        const std::size_t listed = std::min(p.size, nodes);
        for (std::size_t k = 0; k < listed; ++k) {
            const std::int64_t w = p.settled[k].node;
            // For now the head is the node's latest entry and next_ leads to earlier ones. With
            // balls of 3, a node at entry 2 (source 0) and entry 5 (source 1) has head 5, then 2,
            // then -1.
            std::int32_t& head = head_of_[static_cast<std::size_t>(w)];
            if (head < 0) nodes_in_.push_back(w);
            next_.push_back(head);
            head = static_cast<std::int32_t>(source_of_.size());
            source_of_.push_back(s);
            distance_.push_back(p.settled[k].distance);
        }
        // Every node nearer than the radius is listed: the nearest node left
        // out, or the last listed if the search kept no more.
        if (p.size > listed) {
            // With nodes = 2 and settled distances 0, 1, 3 the radius is 3. If neither case
            // applies it stays infinite.
            radius_[s] = p.settled[listed].distance;
        } else if (!p.whole) {
            radius_[s] = p.settled[listed - 1].distance;
        }
    }
    entries_.clear();
    range_.clear();
    for (std::size_t k = 0; k < nodes_in_.size(); ++k) {
        std::int32_t& head = head_of_[static_cast<std::size_t>(nodes_in_[k])];
        const auto start = static_cast<std::int32_t>(entries_.size());
        for (std::int32_t e = head; e >= 0; e = next_[static_cast<std::size_t>(e)]) {
            const auto i = static_cast<std::size_t>(e);
            entries_.push_back({distance_[i], source_of_[i]});
        }
        range_.emplace_back(start, static_cast<std::int32_t>(entries_.size()));
        // Only once its chain is walked may the head change meaning, to the node's place in
        // range_.
        head = static_cast<std::int32_t>(k);
    }
    // Old values may remain in met_: they are read only where met_in_ equals the current search's
    // number, which start_search must first raise above 0.
    met_.resize(nodes_in_.size());
    met_in_.assign(nodes_in_.size(), 0);
    search_count_ = 0;
}

const double* MeetingBalls::hub_meet(const GraphCsr& g, const double* lengths, std::int64_t w) {
    const std::size_t count = sources_.size();
    bool added = false;
    const auto slot = static_cast<std::size_t>(hub_index_.insert(w, added));
    if (!added) return hub_meets_.data() + slot * count;
    // Sources that no neighbour's ball reaches stay infinite.
    hub_meets_.resize((slot + 1) * count, kFar);
    double* const through = hub_meets_.data() + slot * count;
    for (std::int64_t k = g.indptr[w]; k < g.indptr[w + 1]; ++k) {
        const std::int32_t e = head_of_[static_cast<std::size_t>(g.indices[k])];
        if (e >= 0) meet_entries(through, static_cast<std::size_t>(e), lengths[k]);
    }
    return through;
}

const double* MeetingBalls::around(const GraphCsr& g, const double* lengths, std::int64_t w) {
    const std::size_t count = sources_.size();
    std::int32_t& kept = around_slot_[static_cast<std::size_t>(w)];
    if (kept >= 0) return around_.data() + static_cast<std::size_t>(kept) * count;
    // Searches that settle most of a large graph (long ways, few balls)
    // would keep a row for each of its nodes: past a bound, what is kept
    // starts over (the rows are the same found again).
    if (around_.size() + count > kAroundEntries) forget_around();
    // Taken after the possible clearing, which restarts the slots at 0. With 1024 sources, 1024
    // rows fit and the next one starts over.
    const std::size_t slot = around_nodes_.size();
    around_nodes_.push_back(w);
    kept = static_cast<std::int32_t>(slot);
    around_.resize((slot + 1) * count, kFar);
    double* const through = around_.data() + slot * count;
    const std::int32_t own = head_of_[static_cast<std::size_t>(w)];
    if (own >= 0) meet_entries(through, static_cast<std::size_t>(own), 0.0);
    for (std::int64_t k = g.indptr[w]; k < g.indptr[w + 1]; ++k) {
        const std::int32_t e = head_of_[static_cast<std::size_t>(g.indices[k])];
        if (e >= 0) meet_entries(through, static_cast<std::size_t>(e), lengths[k]);
    }
    return through;
}

}  // namespace quennet
