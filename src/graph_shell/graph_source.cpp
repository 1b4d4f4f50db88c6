/*
 * Builds, one edge at a time, a table of hop distances between the distinct nodes on x's side and
 * those on y's side, then tells how far apart the surviving positions are. begin_edge must run
 * first: it indexes the nodes, fills the table up to radius_ and settles d(x, y). live_radius
 * reads that table once the live positions are known, and starts a second, smaller search only
 * when the triangle bound leaves the answer open. The tables and indexes are members reused from
 * edge to edge, so concurrent edges need separate objects.
 */
#include "graph_shell/graph_source.hpp"

#include <algorithm>

namespace quennet {

// A node's place in `nodes` has to equal the index insert gives it, so a node is appended only
// when newly added. Positions {5, 8, 5} with extra 8 give nodes {5, 8}, of {0, 1, 0} and the
// returned index 1.
std::int32_t GraphDistanceSource::index_nodes(const std::vector<std::int64_t>& movable_nodes, std::int64_t extra,
                                              NodeIndexMap& index, std::vector<std::int64_t>& nodes,
                                              std::vector<std::int32_t>& of) {
    index.clear();
    index.reserve(movable_nodes.size() + 1);
    nodes.clear();
    of.resize(movable_nodes.size());
    bool added = false;
    for (std::size_t a = 0; a < movable_nodes.size(); ++a) {
        of[a] = index.insert(movable_nodes[a], added);
        if (added) nodes.push_back(movable_nodes[a]);
    }
    const std::int32_t extra_index = index.insert(extra, added);
    if (added) nodes.push_back(extra);
    return extra_index;
}

void GraphDistanceSource::begin_edge(ShellScratch& s, std::int64_t x, std::int64_t y) {
    // The search reads the adjacency rows of these nodes, at random places of
    // a large graph: their row pointers are asked for now, the rows once the
    // pointers are in (by the search itself).
    for (const std::int64_t v : s.x_movable_node) __builtin_prefetch(g_.indptr.address(v));
    for (const std::int64_t v : s.y_movable_node) __builtin_prefetch(g_.indptr.address(v));
    // Consecutive edges often share an endpoint, and with it one side.
    if (!(s.x_movable_node == last_x_nodes_ && y == last_y_)) {
        // Row numbers depend on both the x-side nodes and the extra node y, so a change in either
        // rebuilds them.
        y_row_ = index_nodes(s.x_movable_node, y, row_index_, row_nodes_, row_of_);
        last_x_nodes_ = s.x_movable_node;
        last_y_ = y;
    }
    if (!(s.y_movable_node == last_y_nodes_ && x == last_x_)) {
        x_col_ = index_nodes(s.y_movable_node, x, col_index_, col_nodes_, col_of_);
        last_y_nodes_ = s.y_movable_node;
        last_x_ = x;
    }
    const std::size_t num_rows = row_nodes_.size();
    num_cols_ = col_nodes_.size();
    table_.assign(num_rows * num_cols_, kUnknownDistance);
    // Marked before the search so that live_radius skips these pairs instead of counting them as
    // unknown; a single component has none.
    if (components_.count() > 1) {
        for (std::size_t i = 0; i < num_rows; ++i) {
            for (std::size_t j = 0; j < num_cols_; ++j) {
                if (!components_.connected(row_nodes_[i], col_nodes_[j])) entry(i, j) = kUnreachable;
            }
        }
    }
    search_.resolve(g_, row_nodes_.data(), num_rows, col_nodes_.data(), num_cols_, radius_, table_.data());
    std::int32_t& xy = entry(static_cast<std::size_t>(y_row_), static_cast<std::size_t>(x_col_));
    // An edge longer than radius_ is searched alone and without a limit, which ends because the
    // input checks put both ends in one component. Through the reference the result also lands in
    // the table, where live_radius uses it as a leg.
    if (xy < 0) search_.resolve(g_, &y, 1, &x, 1, std::numeric_limits<std::int64_t>::max(), &xy);
    edge_distance_ = xy;
}

// Gives the largest finite distance between live positions, or 0 when no live pair is reachable.
double GraphDistanceSource::live_radius(const ShellScratch& s) {
    std::int64_t best = 0;
    std::int64_t bound = 0;  // the largest triangle bound of an unknown pair
    bool bounded = true;
    unknown_.clear();
    for (const std::int64_t a : s.x_live) {
        const auto r = static_cast<std::size_t>(row_of_[static_cast<std::size_t>(a)]);
        for (const std::int64_t b : s.y_live) {
            const auto c = static_cast<std::size_t>(col_of_[static_cast<std::size_t>(b)]);
            const std::int32_t d = entry(r, c);
            if (d == kUnreachable) continue;
            if (d >= 0) {
                best = std::max<std::int64_t>(best, d);
                continue;
            }
            unknown_.emplace_back(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c));
            const std::int32_t to_x = entry(r, static_cast<std::size_t>(x_col_));
            const std::int32_t from_y = entry(static_cast<std::size_t>(y_row_), c);
            // One missing leg removes the upper limit for the whole set, since this pair may be
            // the farthest.
            if (to_x < 0 || from_y < 0) {
                bounded = false;
            } else {
                bound = std::max<std::int64_t>(bound, to_x + edge_distance_ + from_y);
            }
        }
    }
    if (unknown_.empty()) return static_cast<double>(best);
    // Unknown pairs are farther apart than the radius searched.
    const std::int64_t nearest = radius_ + 1;
    // No unknown pair can exceed a distance already found.
    if (bounded && best >= bound) return static_cast<double>(best);
    // Each unknown distance lies between nearest and bound. With radius_ 2 and one-hop legs around
    // a one-hop edge both are 3, so it is 3.
    if (bounded && bound <= nearest) return static_cast<double>(std::max(best, nearest));

    // Search the unknown pairs alone, up to the bound: one still unknown then
    // is exactly at the bound.
    deep_row_pos_.assign(row_nodes_.size(), -1);
    deep_col_pos_.assign(col_nodes_.size(), -1);
    deep_rows_.clear();
    deep_cols_.clear();
    for (const auto& [r, c] : unknown_) {
        // Positions are given in order of first use: rows 4, 1, 4 become deep rows 0, 1, 0, and
        // repeated pairs share an entry.
        std::int32_t& rp = deep_row_pos_[static_cast<std::size_t>(r)];
        if (rp < 0) {
            rp = static_cast<std::int32_t>(deep_rows_.size());
            deep_rows_.push_back(row_nodes_[static_cast<std::size_t>(r)]);
        }
        std::int32_t& cp = deep_col_pos_[static_cast<std::size_t>(c)];
        if (cp < 0) {
            cp = static_cast<std::int32_t>(deep_cols_.size());
            deep_cols_.push_back(col_nodes_[static_cast<std::size_t>(c)]);
        }
    }
    // Only the unknown pairs are searched for; the others are marked done.
    deep_table_.assign(deep_rows_.size() * deep_cols_.size(), kUnreachable);
    auto deep = [&](std::int32_t r, std::int32_t c) -> std::int32_t& {
        return deep_table_[static_cast<std::size_t>(deep_row_pos_[static_cast<std::size_t>(r)]) * deep_cols_.size() +
                           static_cast<std::size_t>(deep_col_pos_[static_cast<std::size_t>(c)])];
    };
    for (const auto& [r, c] : unknown_) deep(r, c) = kUnknownDistance;
    const std::int64_t limit = bounded ? bound - 1 : std::numeric_limits<std::int64_t>::max();
    search_.resolve(g_, deep_rows_.data(), deep_rows_.size(), deep_cols_.data(), deep_cols_.size(), limit,
                    deep_table_.data());
    for (const auto& [r, c] : unknown_) {
        const std::int32_t d = deep(r, c);
        // The fallback to bound matters only after a bounded search; without a limit, a connected
        // pair gets its distance.
        best = std::max<std::int64_t>(best, d >= 0 ? d : bound);
    }
    return static_cast<double>(best);
}

}  // namespace quennet
