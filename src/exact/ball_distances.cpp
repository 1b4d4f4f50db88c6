/*
 * Fills an edge's distance table by meeting precomputed balls in the middle. The rows' balls,
 * stretched by one edge, are packed by node, and each column's ball is then looked up against
 * them; both results are cached until the rows change. Each candidate is the length of a real
 * path, so entries only shrink towards the distance, and the sum of the two radii decides whether
 * an entry is proven. Pairs above that sum go to a second meeting with the large balls, which may
 * give up and return false.
 */
#include "exact/ball_distances.hpp"

#include <algorithm>
#include <limits>

namespace quennet {

namespace {
// Stands for a missing edge or path. Sums with it stay infinite and lose each comparison, so
// absent ways need no special case.
constexpr double kFar = std::numeric_limits<double>::infinity();

// The length of edge (u, v), or inf when there is none.
double edge_length(const GraphCsr& g, const double* lengths, std::int64_t u, std::int64_t v) {
    // The binary search needs each node's neighbours in increasing order. The offset from the
    // start of indices is also the edge's place in lengths.
    const std::int64_t* const at = std::lower_bound(g.begin(u), g.end(u), v);
    return at != g.end(u) && *at == v ? lengths[at - g.indices.data] : kFar;
}
}  // namespace

// Writes the wanted positions of the table and leaves the others untouched. Control goes from the
// rows' reach, through the candidate by way of the edge, to the columns and last to the pairs left
// over.
bool BallDistances::fill(const GraphCsr& g, const double* lengths, const Components& components,
                         const std::vector<std::int64_t>& rows, std::uint64_t rows_id,
                         const std::vector<std::int64_t>& cols, const std::vector<std::size_t>& wanted_rows,
                         const std::vector<std::size_t>& wanted_cols, std::int64_t x, std::int64_t y,
                         double* table) {
    const std::size_t num_cols = cols.size();
    // Id 0 means unnamed rows and forces a rebuild; use() also resets the stored id to 0, so a
    // change of balls discards the old reach.
    if (rows_id == 0 || rows_id != rows_id_ || rows.size() != num_rows_) reach_rows(g, lengths, rows);
    rows_id_ = rows_id;
    row_to_x_.resize(rows.size());
    for (const std::size_t r : wanted_rows) row_to_x_[r] = rows[r] == x ? 0.0 : edge_length(g, lengths, x, rows[r]);
    col_radius_.resize(num_cols);
    col_to_y_.resize(num_cols);
    const double along = edge_length(g, lengths, x, y);
    for (const std::size_t c : wanted_cols) col_to_y_[c] = cols[c] == y ? 0.0 : edge_length(g, lengths, y, cols[c]);
    // The way through the edge: u, x, y, v.
    for (const std::size_t r : wanted_rows) {
        for (const std::size_t c : wanted_cols) table[r * num_cols + c] = row_to_x_[r] + along + col_to_y_[c];
    }
    for (const std::size_t c : wanted_cols) {
        const double* const column = column_of(g, lengths, cols[c], col_radius_[c]);
        for (const std::size_t r : wanted_rows) {
            double& entry = table[r * num_cols + c];
            entry = column[r] < entry ? column[r] : entry;
        }
    }
    left_.clear();
    for (const std::size_t r : wanted_rows) {
        for (const std::size_t c : wanted_cols) {
            double& d = table[r * num_cols + c];
            // Connection is tested first, since an unreachable pair would otherwise look like an
            // unproven one and be searched in vain. With radii 2 and 3, an entry of 5 is accepted
            // and 5.5 is left. The pairs are stored row by row, which meet_left relies on.
            if (!components.connected(rows[r], cols[c])) {
                d = kFar;
            } else if (d > row_radius_[r] + col_radius_[c]) {
                left_.emplace_back(r, c);
            }
        }
    }
    return left_.empty() || meet_left(g, lengths, rows, cols, num_cols, table);
}

void BallDistances::reach_rows(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows) {
    const auto n = static_cast<std::size_t>(g.num_nodes());
    // A different node count resets the per-node arrays. Row ids start at 1, so the zero stamps
    // match no row.
    if (slot_of_.size() != n) {
        slot_of_.assign(n, -1);
        slot_nodes_.clear();
        hub_slot_.assign(n, -1);
        hubs_.clear();
        column_slot_.assign(n, -1);
        column_nodes_.clear();
        seen_.assign(n, Seen{0, 0});
        reaching_ = 0;
    }
    // Just the slots used by the previous rows are cleared, which spares a pass over the whole
    // graph at each change of rows.
    for (const std::int64_t v : slot_nodes_) slot_of_[static_cast<std::size_t>(v)] = -1;
    slot_nodes_.clear();
    for (const std::int64_t h : hubs_) hub_slot_[static_cast<std::size_t>(h)] = -1;
    hubs_.clear();
    // The cached columns hold distances to the old rows, so they go with them.
    for (const std::int64_t v : column_nodes_) column_slot_[static_cast<std::size_t>(v)] = -1;
    column_nodes_.clear();
    column_radius_.clear();
    columns_.clear();
    hub_reach_.clear();
    num_reached_ = 0;
    num_rows_ = rows.size();
    row_radius_.resize(rows.size());
    const std::int64_t* const indptr = g.indptr.data;
    const std::int64_t* const indices = g.indices.data;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const NodeBalls::Ball ball = balls_->ball(rows[r], *worker_);
        row_radius_[r] = ball.radius;
        if (++reaching_ == 0) {
            // Wrapped after 2^32 rows: forget every row seen, once.
            std::fill(seen_.begin(), seen_.end(), Seen{0, 0});
            reaching_ = 1;
        }
        const std::uint32_t id = reaching_;
        const auto row = static_cast<std::uint32_t>(r);
        // Room for every node the row can reach, written through pointers:
        // this loop is most of the work on graphs of short-edged clusters.
        std::size_t most = ball.size;
        // An upper bound: one entry per ball node plus the degree of each node that will be
        // stretched. Three nodes of degree 5, 70 and 4, the first marked inside, need at most 3 +
        // 4 = 7, as the second is a hub.
        for (std::uint32_t i = 0; i < ball.size; ++i) {
            const std::int64_t degree = g.degree(ball.nodes[i]);
            if (!ball.inside[i] && degree < kSideDegree) most += static_cast<std::size_t>(degree);
        }
        const std::size_t first = num_reached_;
        if (first + most > reached_.size()) reached_.grow(first + most);
        // Taken after the growth, which replaces the buffer; the pointer holds for this row only.
        Reached* const out = reached_.data();
        Seen* const seen = seen_.data();
        std::size_t count = first;
        // The first arrival at a node appends an entry and records its position; later ones lower
        // that entry's length. So a row has at most one entry per node.
        auto reach = [&](std::int64_t v, double length) {
            Seen& s = seen[static_cast<std::size_t>(v)];
            if (s.row == id) {
                double& known = out[s.at].length;
                known = length < known ? length : known;
                return;
            }
            s = Seen{id, static_cast<std::uint32_t>(count)};
            out[count++] = Reached{static_cast<std::uint32_t>(v), row, length};
        };
        for (std::uint32_t i = 0; i < ball.size; ++i) {
            const std::int64_t a = ball.nodes[i];
            const double d = ball.distances[i];
            reach(a, d);
            if (ball.inside[i]) continue;
            if (indptr[a + 1] - indptr[a] < kSideDegree) {
                for (std::int64_t k = indptr[a]; k < indptr[a + 1]; ++k) reach(indices[k], d + lengths[k]);
                continue;
            }
            // The hub itself was already noted above at distance d. What is put off is the step
            // over its edges, and rows that share a hub share its slot.
            std::int32_t& slot = hub_slot_[static_cast<std::size_t>(a)];
            if (slot < 0) {
                slot = static_cast<std::int32_t>(hubs_.size());
                hubs_.push_back(a);
            }
            hub_reach_.push_back(HubReach{row, static_cast<std::uint32_t>(slot), d});
        }
        num_reached_ = count;
    }
    // Packed by node: a column's ball reads each of its nodes' entries side
    // by side.
    ranges_.clear();
    reached_slot_.resize(num_reached_);
    std::int32_t* const slot_of = slot_of_.data();
    // First pass of a counting sort: each node reached gets a slot in order of first appearance,
    // and the second field of its range counts its entries.
    for (std::size_t i = 0; i < num_reached_; ++i) {
        std::int32_t& slot = slot_of[reached_[i].node];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(ranges_.size());
            ranges_.emplace_back(0, 0);
            slot_nodes_.push_back(reached_[i].node);
        }
        reached_slot_[i] = static_cast<std::uint32_t>(slot);
        ++ranges_[static_cast<std::size_t>(slot)].second;
    }
    std::uint32_t start = 0;
    // On entry, end holds the count; it leaves equal to first and then serves as the write cursor.
    // Counts 2, 3, 1 give firsts 0, 2, 5, and once the entries are placed the ends are 2, 5, 6.
    for (auto& [first, end] : ranges_) {
        first = start;
        start += end;
        end = first;
    }
    packed_.resize(num_reached_);
    for (std::size_t i = 0; i < num_reached_; ++i) {
        packed_[ranges_[reached_slot_[i]].second++] = Reach{reached_[i].row, reached_[i].length};
    }
    through_hub_.resize(hubs_.size());
}

// The returned pointer is good until another column is added or the rows change, because columns_
// may move when it grows. The caller finishes with one column before asking for the next.
const double* BallDistances::column_of(const GraphCsr& g, const double* lengths, std::int64_t v, double& radius) {
    std::int32_t& slot = column_slot_[static_cast<std::size_t>(v)];
    if (slot < 0) {
        // Met once for the rows: an end's edges share many of their columns
        // (the other ends' neighbourhoods overlap).
        slot = static_cast<std::int32_t>(column_nodes_.size());
        column_nodes_.push_back(v);
        const NodeBalls::Ball ball = balls_->ball(v, *worker_);
        column_radius_.push_back(ball.radius);
        columns_.resize(columns_.size() + num_rows_, kFar);
        meet_column(g, lengths, ball, columns_.data() + static_cast<std::size_t>(slot) * num_rows_);
    }
    radius = column_radius_[static_cast<std::size_t>(slot)];
    return columns_.data() + static_cast<std::size_t>(slot) * num_rows_;
}

// Lowers the column's entries, which start at infinity, in two steps: nodes that both sides reach,
// then hubs of the rows' balls that are one edge away from this ball.
void BallDistances::meet_column(const GraphCsr& g, const double* lengths, NodeBalls::Ball ball, double* column) {
    const std::int32_t* const slot_of = slot_of_.data();
    const std::pair<std::uint32_t, std::uint32_t>* const ranges = ranges_.data();
    const Reach* const packed = packed_.data();
    for (std::uint32_t i = 0; i < ball.size; ++i) {
        const std::int32_t slot = slot_of[ball.nodes[i]];
        // No row reaches this node, so it has no range to read.
        if (slot < 0) continue;
        const double d = ball.distances[i];
        const auto [first, end] = ranges[slot];
        for (std::uint32_t k = first; k < end; ++k) {
            double& entry = column[packed[k].row];
            const double through = packed[k].length + d;
            entry = through < entry ? through : entry;
        }
    }
    if (hubs_.empty()) return;
    // A row's ball ends at a hub: the column's ball's nodes look for it
    // over their own edges.
    std::fill(through_hub_.begin(), through_hub_.end(), kFar);
    for (std::uint32_t i = 0; i < ball.size; ++i) {
        const std::int64_t b = ball.nodes[i];
        const double d = ball.distances[i];
        if (g.degree(b) < kSideDegree) {
            for (std::int64_t k = g.indptr[b]; k < g.indptr[b + 1]; ++k) {
                const std::int32_t s = hub_slot_[static_cast<std::size_t>(g.indices[k])];
                if (s >= 0) {
                    double& way = through_hub_[static_cast<std::size_t>(s)];
                    way = std::min(way, d + lengths[k]);
                }
            }
            continue;
        }
        // This node is a hub itself, so each known hub is searched for in its sorted neighbours
        // instead of walking its long edge list. Meeting at the hub itself is covered by the
        // packed entries.
        for (std::size_t s = 0; s < hubs_.size(); ++s) {
            if (hubs_[s] == b) continue;
            const double length = edge_length(g, lengths, b, hubs_[s]);
            if (length != kFar) through_hub_[s] = std::min(through_hub_[s], d + length);
        }
    }
    for (const HubReach& h : hub_reach_) {
        double& entry = column[h.row];
        entry = std::min(entry, h.length + through_hub_[h.hub]);
    }
}

// Works through left_ in runs of equal row, so a row's large ball is stretched once for its
// columns. Entries start from what the first meeting found and can only fall.
bool BallDistances::meet_left(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows,
                              const std::vector<std::int64_t>& cols, std::size_t num_cols, double* table) {
    // The same meeting as above, with the large balls, pair by pair: a row's
    // large ball stretched over one more edge, met by each of its left
    // columns' large balls. (A hub in the row's ball would be stretched over
    // thousands of edges: the edge is searched per edge instead.)
    const auto n = static_cast<std::size_t>(g.num_nodes());
    if (near_stamp_.size() != n) {
        near_stamp_.assign(n, 0);
        near_.assign(n, kFar);
        near_count_ = 0;
    }
    std::uint32_t* const stamp = near_stamp_.data();
    double* const near = near_.data();
    for (std::size_t first = 0; first < left_.size();) {
        const std::size_t r = left_[first].first;
        // A new stamp outdates near_ in one step. When the counter wraps to 0 the stamps are
        // cleared, or an old one could pass for the current row.
        if (++near_count_ == 0) {
            std::fill(near_stamp_.begin(), near_stamp_.end(), 0);
            near_count_ = 1;
        }
        const std::uint32_t now = near_count_;
        auto note = [&](std::int64_t v, double d) {
            const auto at = static_cast<std::size_t>(v);
            if (stamp[at] != now) {
                stamp[at] = now;
                near[at] = d;
            } else if (d < near[at]) {
                near[at] = d;
            }
        };
        const NodeBalls::Ball row_ball = large_->ball(rows[r], *large_worker_);
        for (std::uint32_t i = 0; i < row_ball.size; ++i) {
            const std::int64_t a = row_ball.nodes[i];
            const double d = row_ball.distances[i];
            note(a, d);
            if (row_ball.inside[i]) continue;
            // Gives up for the whole table, and entries already lowered stay as they are, so the
            // caller must not use the table after false.
            if (g.degree(a) >= kSideDegree) return false;
            for (std::int64_t k = g.indptr[a]; k < g.indptr[a + 1]; ++k) note(g.indices[k], d + lengths[k]);
        }
        for (; first < left_.size() && left_[first].first == r; ++first) {
            const std::size_t c = left_[first].second;
            const NodeBalls::Ball ball = large_->ball(cols[c], *large_worker_);
            double& entry = table[r * num_cols + c];
            for (std::uint32_t i = 0; i < ball.size; ++i) {
                const auto b = static_cast<std::size_t>(ball.nodes[i]);
                // A node with an older stamp was not reached from this row, and its near value is
                // stale.
                if (stamp[b] != now) continue;
                const double through = near[b] + ball.distances[i];
                entry = through < entry ? through : entry;
            }
            // The same proof as before with the large radii: with 4 and 5, an entry of 9 stands,
            // while 9.5 or infinity ends the attempt.
            if (entry > row_ball.radius + ball.radius) return false;
        }
    }
    return true;
}

}  // namespace quennet
