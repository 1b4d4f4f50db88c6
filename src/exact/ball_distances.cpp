#include "exact/ball_distances.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quennet {
namespace {
// Stands for a missing edge or path. Sums with it stay infinite and lose each comparison, so
// absent ways need no special case.
constexpr double kFar = std::numeric_limits<double>::infinity();

// The length of edge (u, v), or inf when there is none.
double edge_length(const GraphCsr& g, const double* lengths, std::int64_t u, std::int64_t v) {
    const std::int64_t* const at = std::lower_bound(g.begin(u), g.end(u), v);
    return at != g.end(u) && *at == v ? lengths[at - g.indices.data] : kFar;
}

// column[r] = min(column[r], reach[r] + d) for every row: two rows to an
// instruction where the processor has them (every x86-64 does); the
// select is the one the min instruction makes, a < b ? a : b.
void lower_column(double* column, const double* reach, double d, std::size_t rows) {
    std::size_t r = 0;
#if defined(__SSE2__)
    const __m128d add = _mm_set1_pd(d);
    for (; r + 2 <= rows; r += 2) {
        const __m128d through = _mm_add_pd(_mm_loadu_pd(reach + r), add);
        _mm_storeu_pd(column + r, _mm_min_pd(through, _mm_loadu_pd(column + r)));
    }
#endif
    for (; r < rows; ++r) {
        const double through = reach[r] + d;
        column[r] = through < column[r] ? through : column[r];
    }
}
}  // namespace

void BallDistances::fill(const GraphCsr& g, const double* lengths, const Components& components,
                         const std::vector<std::int64_t>& rows, std::uint64_t rows_id,
                         const std::vector<std::int64_t>& cols, const std::vector<std::size_t>& wanted_rows,
                         const std::vector<std::size_t>& wanted_cols, std::int64_t x, std::int64_t y, double* table,
                         double* lower) {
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
    for (const std::size_t r : wanted_rows) {
        for (const std::size_t c : wanted_cols) {
            const std::size_t at = r * num_cols + c;
            if (!components.connected(rows[r], cols[c])) {
                table[at] = kFar;
                lower[at] = kFar;
                continue;
            }
            // Below the two radii the meeting is the length; above them, no
            // path is shorter than their sum.
            const double both = row_radius_[r] + col_radius_[c];
            lower[at] = table[at] <= both ? table[at] : both;
        }
    }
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
    const std::size_t num_rows = rows.size();
    num_rows_ = num_rows;
    row_radius_.resize(num_rows);
    const std::int64_t* const indptr = g.indptr.data;
    const std::int64_t* const indices = g.indices.data;
    std::int32_t* const slot_of = slot_of_.data();
    // (A new node's row of the reach is added at inf; each row lowers its
    // own entry.)
    // Room for every node the rows can reach, their rows of the reach set
    // to inf as each node is first reached.
    std::size_t most = 0;
    for (std::size_t r = 0; r < num_rows; ++r) {
        const NodeBalls::Ball ball = row_balls_->ball(rows[r], *row_worker_);
        most += ball.size;
        for (std::uint32_t i = 0; i < ball.size; ++i) {
            const std::int64_t degree = g.degree(ball.nodes[i]);
            if (!ball.inside[i] && degree < kSideDegree) most += static_cast<std::size_t>(degree);
        }
    }
    if (reach_.size() < most * num_rows) reach_.resize(most * num_rows);
    double* const table = reach_.data();
    auto reach = [&](std::int64_t v, std::size_t r, double length) {
        std::int32_t& slot = slot_of[v];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(slot_nodes_.size());
            slot_nodes_.push_back(v);
            std::fill(table + static_cast<std::size_t>(slot) * num_rows,
                      table + static_cast<std::size_t>(slot + 1) * num_rows, kFar);
        }
        double& known = table[static_cast<std::size_t>(slot) * num_rows + r];
        known = length < known ? length : known;
    };
    for (std::size_t r = 0; r < num_rows; ++r) {
        const NodeBalls::Ball ball = row_balls_->ball(rows[r], *row_worker_);
        row_radius_[r] = ball.radius;
        for (std::uint32_t i = 0; i < ball.size; ++i) {
            const std::int64_t a = ball.nodes[i];
            const double d = ball.distances[i];
            reach(a, r, d);
            if (ball.inside[i]) continue;
            if (indptr[a + 1] - indptr[a] < kSideDegree) {
                for (std::int64_t k = indptr[a]; k < indptr[a + 1]; ++k) reach(indices[k], r, d + lengths[k]);
                continue;
            }
            std::int32_t& slot = hub_slot_[static_cast<std::size_t>(a)];
            if (slot < 0) {
                slot = static_cast<std::int32_t>(hubs_.size());
                hubs_.push_back(a);
                hub_reach_.resize(hub_reach_.size() + num_rows, kFar);
            }
            double& known = hub_reach_[static_cast<std::size_t>(slot) * num_rows + r];
            known = d < known ? d : known;
        }
    }
    through_hub_.resize(hubs_.size());
}

const double* BallDistances::column_of(const GraphCsr& g, const double* lengths, std::int64_t v, double& radius) {
    const std::size_t num_rows = num_rows_;
    std::int32_t& slot = column_slot_[static_cast<std::size_t>(v)];
    if (slot >= 0) {
        radius = column_radius_[static_cast<std::size_t>(slot)];
        return columns_.data() + static_cast<std::size_t>(slot) * num_rows;
    }
    // Met once for the rows: an end's edges share many of their columns
    // (the other ends' neighbourhoods overlap).
    slot = static_cast<std::int32_t>(column_nodes_.size());
    column_nodes_.push_back(v);
    const NodeBalls::Ball ball = col_balls_->ball(v, *col_worker_);
    column_radius_.push_back(ball.radius);
    columns_.resize(columns_.size() + num_rows, kFar);
    double* const column = columns_.data() + static_cast<std::size_t>(slot) * num_rows;
    const std::int32_t* const slot_of = slot_of_.data();
    for (std::uint32_t i = 0; i < ball.size; ++i) {
        const std::int32_t s = slot_of[ball.nodes[i]];
        if (s >= 0) lower_column(column, reach_.data() + static_cast<std::size_t>(s) * num_rows, ball.distances[i],
                                 num_rows);
    }
    if (!hubs_.empty()) {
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
        for (std::size_t s = 0; s < hubs_.size(); ++s) {
            if (through_hub_[s] != kFar) lower_column(column, hub_reach_.data() + s * num_rows, through_hub_[s], num_rows);
        }
    }
    radius = ball.radius;
    return column;
}

void BallDistances::tighten(const GraphCsr& g, const double* lengths, SettledPrefixes& prefixes, std::int64_t row,
                            const std::vector<std::int64_t>& cols, std::vector<Open>& open) {
    const auto n = static_cast<std::size_t>(g.num_nodes());
    if (mark_head_.size() != n) mark_head_.assign(n, -1);
    for (const std::int64_t v : marked_nodes_) mark_head_[static_cast<std::size_t>(v)] = -1;
    marked_nodes_.clear();
    marks_.clear();
    col_ball_radius_.resize(open.size());
    for (std::size_t i = 0; i < open.size(); ++i) {
        const NodeBalls::Ball ball = col_balls_->ball(cols[open[i].col], *col_worker_);
        col_ball_radius_[i] = ball.radius;
        for (std::uint32_t k = 0; k < ball.size; ++k) {
            std::int32_t& head = mark_head_[ball.nodes[k]];
            if (head < 0) marked_nodes_.push_back(ball.nodes[k]);
            marks_.push_back(Mark{static_cast<std::uint32_t>(i), head, ball.distances[k]});
            head = static_cast<std::int32_t>(marks_.size() - 1);
        }
    }
    std::size_t left = open.size();
    settled_.assign(open.size(), 0);
    // An open pair settles once t + r(v) passes its path's length (then the
    // length is its distance) or reaches what would do: the least t at
    // which any of them can, lowered as the search meets shorter paths.
    double next = kFar;
    auto settles_at = [&](std::size_t i) {
        return std::min(open[i].upper, open[i].enough) - col_ball_radius_[i];
    };
    for (std::size_t i = 0; i < open.size(); ++i) next = std::min(next, settles_at(i));
    auto meet = [&](std::int64_t w, double d) {
        for (std::int32_t k = mark_head_[static_cast<std::size_t>(w)]; k >= 0; k = marks_[static_cast<std::size_t>(k)].next) {
            const Mark& m = marks_[static_cast<std::size_t>(k)];
            double& upper = open[m.open].upper;
            const double through = d + m.distance;
            if (through < upper) {
                upper = through;
                next = std::min(next, through - col_ball_radius_[m.open]);
            }
        }
    };
    // Every node nearer than t has been settled, and met on it and over
    // its edges: every path shorter than t + r(v) to v has been met.
    auto visit = [&](std::int64_t w, double t) {
        if (t >= next) {
            next = kFar;
            for (std::size_t i = 0; i < open.size(); ++i) {
                if (settled_[i]) continue;
                Open& o = open[i];
                const double bound = t + col_ball_radius_[i];
                if (o.upper < bound) {
                    o.lower = o.upper;
                } else if (bound >= o.enough) {
                    o.lower = std::max(o.lower, bound);
                } else {
                    next = std::min(next, settles_at(i));
                    continue;
                }
                settled_[i] = 1;
                --left;
            }
            if (left == 0) return false;
        }
        meet(w, t);
        for (std::int64_t k = g.indptr[w]; k < g.indptr[w + 1]; ++k) meet(g.indices[k], t + lengths[k]);
        return true;
    };
    // The search as kept from an earlier edge, or searched and kept now,
    // ever longer; beyond the longest kept, searched live from the start,
    // the nodes already visited passed over.
    std::size_t visited = 0;
    std::size_t ask = 64;
    bool stopped = false;
    bool whole = false;
    while (!stopped) {
        const SettledPrefixes::Prefix p = prefixes.first(g, lengths, row, ask);
        for (; visited < p.size && !stopped; ++visited) stopped = !visit(p.settled[visited].node, p.settled[visited].distance);
        if (stopped) break;
        if (p.whole) {
            whole = true;
            break;
        }
        if (p.size >= SettledPrefixes::kLongest) {
            std::size_t seen = 0;
            bool ran_out = true;
            prefixes.run(g, lengths, row, [&](std::int64_t w, double t) {
                if (seen++ < visited) return true;
                if (!visit(w, t)) {
                    ran_out = false;
                    return false;
                }
                return true;
            });
            whole = ran_out;
            break;
        }
        ask = 2 * p.size;
    }
    if (whole) {
        // The component exhausted: every path has been met.
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (!settled_[i]) open[i].lower = open[i].upper;
        }
    }
}

}  // namespace quennet
