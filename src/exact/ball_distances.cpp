#include "exact/ball_distances.hpp"

#include <algorithm>
#include <limits>

namespace quennet {

namespace {
constexpr double kFar = std::numeric_limits<double>::infinity();

// The length of edge (u, v), or inf when there is none.
double edge_length(const GraphCsr& g, const double* lengths, std::int64_t u, std::int64_t v) {
    const std::int64_t* const at = std::lower_bound(g.begin(u), g.end(u), v);
    return at != g.end(u) && *at == v ? lengths[at - g.indices.data] : kFar;
}
}  // namespace

bool BallDistances::fill(const GraphCsr& g, const double* lengths, const Components& components,
                         const std::vector<std::int64_t>& rows, std::uint64_t rows_id,
                         const std::vector<std::int64_t>& cols, const std::vector<std::size_t>& wanted_rows,
                         const std::vector<std::size_t>& wanted_cols, std::int64_t x, std::int64_t y,
                         double* table) {
    const std::size_t num_cols = cols.size();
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
            if (!components.connected(rows[r], cols[c])) {
                d = kFar;
            } else if (d > row_radius_[r] + col_radius_[c]) {
                left_.emplace_back(r, c);
            }
        }
    }
    if (left_.size() > kMostLeft) return false;
    if (!left_.empty()) search_left(g, lengths, rows, cols, num_cols, table);
    return true;
}

void BallDistances::reach_rows(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows) {
    const auto n = static_cast<std::size_t>(g.num_nodes());
    if (slot_of_.size() != n) {
        slot_of_.assign(n, -1);
        slot_nodes_.clear();
        hub_slot_.assign(n, -1);
        hubs_.clear();
        column_slot_.assign(n, -1);
        column_nodes_.clear();
        reached_by_.assign(n, 0);
        reached_at_.assign(n, 0);
    }
    for (const std::int64_t v : slot_nodes_) slot_of_[static_cast<std::size_t>(v)] = -1;
    slot_nodes_.clear();
    for (const std::int64_t h : hubs_) hub_slot_[static_cast<std::size_t>(h)] = -1;
    hubs_.clear();
    for (const std::int64_t v : column_nodes_) column_slot_[static_cast<std::size_t>(v)] = -1;
    column_nodes_.clear();
    column_radius_.clear();
    columns_.clear();
    hub_reach_.clear();
    reached_.clear();
    num_rows_ = rows.size();
    row_radius_.resize(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const NodeBalls::Ball ball = balls_->ball(rows[r], *worker_);
        row_radius_[r] = ball.radius;
        const std::uint64_t id = ++reaching_;
        const auto row = static_cast<std::uint32_t>(r);
        auto reach = [&](std::int64_t v, double length) {
            const auto at = static_cast<std::size_t>(v);
            if (reached_by_[at] == id) {
                double& known = reached_[reached_at_[at]].length;
                known = std::min(known, length);
                return;
            }
            reached_by_[at] = id;
            reached_at_[at] = static_cast<std::uint32_t>(reached_.size());
            reached_.push_back(Reached{v, row, length});
        };
        for (std::uint32_t i = 0; i < ball.size; ++i) {
            const std::int64_t a = ball.nodes[i];
            const double d = ball.distances[i];
            reach(a, d);
            if (g.degree(a) < kSideDegree) {
                for (std::int64_t k = g.indptr[a]; k < g.indptr[a + 1]; ++k) reach(g.indices[k], d + lengths[k]);
                continue;
            }
            std::int32_t& slot = hub_slot_[static_cast<std::size_t>(a)];
            if (slot < 0) {
                slot = static_cast<std::int32_t>(hubs_.size());
                hubs_.push_back(a);
            }
            hub_reach_.push_back(HubReach{row, static_cast<std::uint32_t>(slot), d});
        }
    }
    // Packed by node: a column's ball reads each of its nodes' entries side
    // by side.
    ranges_.clear();
    for (const Reached& e : reached_) {
        std::int32_t& slot = slot_of_[static_cast<std::size_t>(e.node)];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(ranges_.size());
            ranges_.emplace_back(0, 0);
            slot_nodes_.push_back(e.node);
        }
        ++ranges_[static_cast<std::size_t>(slot)].second;
    }
    std::uint32_t start = 0;
    for (auto& [first, end] : ranges_) {
        first = start;
        start += end;
        end = first;
    }
    packed_.resize(reached_.size());
    for (const Reached& e : reached_) {
        auto& range = ranges_[static_cast<std::size_t>(slot_of_[static_cast<std::size_t>(e.node)])];
        packed_[range.second++] = Reach{e.row, e.length};
    }
    through_hub_.resize(hubs_.size());
}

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

void BallDistances::meet_column(const GraphCsr& g, const double* lengths, NodeBalls::Ball ball, double* column) {
    for (std::uint32_t i = 0; i < ball.size; ++i) {
        const std::int32_t slot = slot_of_[ball.nodes[i]];
        if (slot < 0) continue;
        const double d = ball.distances[i];
        const auto [first, end] = ranges_[static_cast<std::size_t>(slot)];
        for (std::uint32_t k = first; k < end; ++k) {
            double& entry = column[packed_[k].row];
            const double through = packed_[k].length + d;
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

void BallDistances::search_left(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows,
                                const std::vector<std::int64_t>& cols, std::size_t num_cols, double* table) {
    // From the row, up to where the column's ball takes over: a shorter path
    // leaves the nodes the search has settled along an edge into the ball.
    const auto n = static_cast<std::size_t>(g.num_nodes());
    if (target_of_.size() != n) target_of_.assign(n, -1);
    for (std::size_t first = 0; first < left_.size();) {
        const std::size_t r = left_[first].first;
        std::size_t end = first;
        targets_.clear();
        in_ball_.clear();
        for (; end < left_.size() && left_[end].first == r; ++end) {
            const std::size_t c = left_[end].second;
            const auto t = static_cast<std::uint32_t>(targets_.size());
            targets_.push_back(c);
            const NodeBalls::Ball ball = balls_->ball(cols[c], *worker_);
            for (std::uint32_t i = 0; i < ball.size; ++i) {
                std::int32_t& head = target_of_[ball.nodes[i]];
                if (head < 0) ball_nodes_.push_back(ball.nodes[i]);
                in_ball_.push_back(InBall{t, head, ball.distances[i]});
                head = static_cast<std::int32_t>(in_ball_.size() - 1);
            }
        }
        std::size_t open = targets_.size();
        search_.run(g, lengths, rows[r], [&](std::int64_t a, double t) {
            auto meet = [&](std::int64_t b, double through) {
                for (std::int32_t k = target_of_[static_cast<std::size_t>(b)]; k >= 0;) {
                    const InBall& e = in_ball_[static_cast<std::size_t>(k)];
                    double& entry = table[r * num_cols + targets_[e.target]];
                    entry = std::min(entry, through + e.distance);
                    k = e.next;
                }
            };
            // Every target whose best is within its ball's radius of t is done.
            open = 0;
            for (const std::size_t c : targets_) {
                if (table[r * num_cols + c] > t + col_radius_[c]) ++open;
            }
            if (open == 0) return false;
            meet(a, t);
            for (std::int64_t k = g.indptr[a]; k < g.indptr[a + 1]; ++k) meet(g.indices[k], t + lengths[k]);
            return true;
        });
        for (const std::int64_t b : ball_nodes_) target_of_[static_cast<std::size_t>(b)] = -1;
        ball_nodes_.clear();
        first = end;
    }
}

}  // namespace quennet
