// The transport with edge lengths: the distances the table reads, from
// rows of every distance, from every node's ball, or by searches that meet
// halfway.
#include "exact/exact_kernel.hpp"
#include "exact/kernel_parts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace quennet {

using namespace exact_parts;

// Shortest-path lengths between the rows and columns the transport reads,
// by searches from both sides that meet halfway: on graphs whose balls grow
// fast (a path of a few lengths reaches most of a random graph), one search
// from a row out to its farthest column would cover the whole graph.
//
// One side's positions first settle a ball of a few nodes each; every node
// nearer than a ball's radius s_b is in it. Then a Dijkstra search from
// each of the other side's, on settling a node w at distance d, meets the
// balls at w and at w's neighbours: m(b) = min(d + d(w, b), d + len(w, w')
// + d(w', b)). A shortest path of length L from the search's source to b
// has a last node w nearer to the source than the search's current
// distance t; the next node w' (or w itself, if w = b) is then nearer to b
// than L - t. So once m(b) < t + s_b, L is below it too, its crossing has
// been met and m(b) = L.
//
// First with balls of a few nodes and searches of a few dozen (enough
// where balls grow slowly, as on grids), unless the first such search is
// left with most of them unmet; the searches left then go on to the end,
// against balls of more nodes.
//
// The balls are around the positions of the end of lower id (the front
// gives an end's edges in a run, and they share its side), unless that
// side has 64 positions or more (a hub's): then around the other end's.
// Which side, which balls and which searches depend on the edge alone, so
// the same edge gives the same bits in any order.
bool ExactScratch::search_to_balls(const GraphCsr& g, const double* lengths, const Components& components,
                                   MeetingBalls& balls, std::int64_t source, std::int64_t budget) {
    unresolved_.clear();
    for (const std::size_t b : ball_wanted_) {
        if (!components.connected(source, ball_side_[b])) continue;
        unresolved_.push_back(b);
        meet_[b] = kFar;
    }
    if (unresolved_.empty()) return true;
    balls.start_search();
    double* const best = meet_.data();
    std::int64_t settled = 0;
    bool over = false;
    const auto hub_degree = static_cast<std::int64_t>(std::max(kMetAsHubDegree, balls.size()));
    // Few balls: what a node meets is kept per node, a short row of
    // distances, and read again by the next searches.
    const std::size_t count = balls.size();
    const bool dense = count <= kDenseBalls;
    auto visit = [&](std::int64_t w, double t) {
        // Every node nearer than t has been settled and met.
        for (std::size_t k = 0; k < unresolved_.size();) {
            const std::size_t b = unresolved_[k];
            if (best[b] < t + balls.radius(b)) {
                unresolved_[k] = unresolved_.back();
                unresolved_.pop_back();
            } else {
                ++k;
            }
        }
        if (unresolved_.empty()) return false;
        if (settled++ == budget) {
            over = true;
            return false;
        }
        if (dense) {
            const double* const through = balls.around(g, lengths, w);
            for (std::size_t b = 0; b < count; ++b) {
                const double m = t + through[b];
                best[b] = m < best[b] ? m : best[b];
            }
            return true;
        }
        balls.meet(best, w, t);
        if (g.degree(w) < hub_degree) {
            for (std::int64_t k = g.indptr[w]; k < g.indptr[w + 1]; ++k) balls.meet(best, g.indices[k], t + lengths[k]);
            return true;
        }
        // A hub: its way to each ball over one of its edges, found once for
        // all the searches that reach it.
        const double* const through = balls.hub_meet(g, lengths, w);
        for (const std::size_t b : ball_wanted_) {
            const double m = t + through[b];
            if (m < best[b]) best[b] = m;
        }
        return true;
    };
    // The search as kept from an earlier edge, or searched and kept now,
    // ever longer; beyond the longest kept, searched live from the start,
    // the nodes already visited passed over.
    std::size_t visited = 0;
    std::size_t ask = budget == std::numeric_limits<std::int64_t>::max() ? kFirstAsk
                                                                          : static_cast<std::size_t>(budget) + 1;
    while (true) {
        const SettledPrefixes::Prefix p = prefixes_.first(g, lengths, source, ask);
        bool stopped = false;
        for (; visited < p.size && !stopped; ++visited) {
            stopped = !visit(p.settled[visited].node, p.settled[visited].distance);
        }
        if (stopped || p.whole) break;
        if (p.size >= SettledPrefixes::kLongest) {
            std::size_t seen = 0;
            prefixes_.run(g, lengths, source, [&](std::int64_t w, double t) {
                return seen++ < visited || visit(w, t);
            });
            break;
        }
        ask = 2 * p.size;
    }
    // Resolved, or the component exhausted (every node met).
    return !over;
}

void ExactScratch::distances_from_rows() {
    // From the side with fewer positions, so the fewer rows read: a hub's
    // side would have each of its rows read at y's few, scattered places.
    const std::size_t num_cols = cols_.size();
    const bool from_rows = wanted_row_.size() <= wanted_col_.size();
    const std::vector<std::size_t>& sources = from_rows ? wanted_row_ : wanted_col_;
    const std::vector<std::size_t>& targets = from_rows ? wanted_col_ : wanted_row_;
    const std::vector<std::int64_t>& source_nodes = from_rows ? rows_ : cols_;
    const std::vector<std::int64_t>& target_nodes = from_rows ? cols_ : rows_;
    for (const std::size_t s : sources) {
        const double* const row = all_rows_->row(source_nodes[s], row_search_);
        for (const std::size_t t : targets) {
            lengths_table_[from_rows ? s * num_cols + t : t * num_cols + s] =
                row[static_cast<std::size_t>(target_nodes[t])];
        }
    }
}

void ExactScratch::distances_by_balls(const GraphCsr& g, const double* lengths, const Components& components,
                                      std::int64_t x, std::int64_t y) {
    constexpr std::size_t kFewNodes = 4;
    constexpr std::int64_t kShortSearch = 32;
    constexpr std::size_t kBallNodes = 128;
    // Where most searches are left after the short ones, balls grow fast and
    // each search would be long: the balls take more of the way.
    constexpr std::size_t kLargeBallNodes = SettledPrefixes::kLongest - 1;
    constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    const std::size_t num_cols = cols_.size();
    const bool balls_on_rows = x < y && rows_.size() < kHubSidePositions;
    ball_side_ = balls_on_rows ? rows_ : cols_;
    ball_wanted_ = balls_on_rows ? wanted_row_ : wanted_col_;
    const std::vector<std::int64_t>& search_side = balls_on_rows ? cols_ : rows_;
    const std::vector<std::size_t>& searches = balls_on_rows ? wanted_col_ : wanted_row_;
    meet_.assign(ball_side_.size(), kFar);
    auto store = [&](std::size_t k) {
        const std::size_t s = searches[k];
        for (const std::size_t b : ball_wanted_) {
            if (!components.connected(search_side[s], ball_side_[b])) continue;
            const std::size_t r = balls_on_rows ? b : s;
            const std::size_t c = balls_on_rows ? s : b;
            lengths_table_[r * num_cols + c] = meet_[b];
        }
    };
    few_balls_.hold(g, lengths, prefixes_, ball_side_, kFewNodes);
    left_searches_.clear();
    for (std::size_t k = 0; k < searches.size(); ++k) {
        if (search_to_balls(g, lengths, components, few_balls_, search_side[searches[k]], kShortSearch)) {
            store(k);
        } else if (k == 0 && 2 * unresolved_.size() > ball_wanted_.size()) {
            // Where the first search is left with most balls unmet, they
            // grow fast here and the others would be left too (on a random
            // graph, nearly all).
            for (std::size_t j = 0; j < searches.size(); ++j) left_searches_.push_back(j);
            break;
        } else {
            left_searches_.push_back(k);
        }
    }
    if (!left_searches_.empty()) {
        MeetingBalls& balls = 2 * left_searches_.size() > searches.size() ? large_balls_ : balls_;
        balls.hold(g, lengths, prefixes_, ball_side_,
                   2 * left_searches_.size() > searches.size() ? kLargeBallNodes : kBallNodes);
        for (const std::size_t k : left_searches_) {
            search_to_balls(g, lengths, components, balls, search_side[searches[k]], kNoLimit);
            store(k);
        }
    }
}

double ExactScratch::transport_on_lengths(const GraphCsr& g, const double* lengths, const Components& components,
                                          std::size_t x_row, std::size_t y_col, double& edge_distance) {
    widen_ = false;
    const std::size_t num_cols = cols_.size();
    lengths_table_.assign(rows_.size() * num_cols, kFar);
    // The rows to search: x (for d(x, y)) and the transport's; the columns:
    // y and the transport's; each once.
    wanted_row_.clear();
    wanted_col_.clear();
    seen_row_.assign(rows_.size(), 0);
    seen_col_.assign(num_cols, 0);
    auto want = [](std::vector<std::size_t>& list, std::vector<unsigned char>& seen, std::size_t k) {
        if (seen[k]) return;
        seen[k] = 1;
        list.push_back(k);
    };
    want(wanted_row_, seen_row_, x_row);
    for (const std::size_t r : a_) want(wanted_row_, seen_row_, r);
    want(wanted_col_, seen_col_, y_col);
    for (const std::size_t c : b_) want(wanted_col_, seen_col_, c);
    const std::int64_t x = rows_[x_row];
    const std::int64_t y = cols_[y_col];
    const bool bounded = ball_distances_.ready() && g.degree(x) < BallDistances::kSideDegree &&
                         g.degree(y) < BallDistances::kSideDegree;
    if (bounded) {
        fill_from_balls(ball_distances_, g, lengths, components, x_row, y_col);
    } else if (all_rows_ != nullptr) {
        distances_from_rows();
    } else {
        distances_by_balls(g, lengths, components, x, y);
    }
    const double w1 = transport_from_table(g, lengths, x_row, y_col, bounded, bounded && wide_distances_.ready(),
                                           edge_distance);
    if (!widen_) return w1;
    // The potentials asked for searches: where lengths differ widely (the
    // bridges a flow stretches), a search from a row across a long edge
    // settles the whole community behind it, and the wide balls prove
    // most such pairs at once. Whether an edge widens depends on the edge
    // alone (its table from the first balls, its transport), so its bits
    // do not depend on the order edges come in.
    fill_from_balls(wide_distances_, g, lengths, components, x_row, y_col);
    return transport_from_table(g, lengths, x_row, y_col, true, false, edge_distance);
}

void ExactScratch::fill_from_balls(BallDistances& balls, const GraphCsr& g, const double* lengths,
                                   const Components& components, std::size_t x_row, std::size_t y_col) {
    const std::size_t num_cols = cols_.size();
    const std::int64_t x = rows_[x_row];
    lengths_table_.assign(rows_.size() * num_cols, kFar);
    lower_table_.assign(rows_.size() * num_cols, kFar);
    balls.fill(g, lengths, components, rows_, side_split_, cols_, wanted_row_, wanted_col_, x, cols_[y_col],
               lengths_table_.data(), lower_table_.data());
    const std::size_t at = x_row * num_cols + y_col;
    if (lower_table_[at] < lengths_table_[at]) {
        // d(x, y) itself is wanted exactly.
        open_.assign(1, BallDistances::Open{y_col, kFar, lengths_table_[at], lower_table_[at]});
        balls.tighten(g, lengths, prefixes_, x, cols_, open_);
        lengths_table_[at] = open_[0].upper;
        lower_table_[at] = open_[0].lower;
    }
}

// W1 from the table of distances (and, with the balls, bounds below them).
double ExactScratch::transport_from_table(const GraphCsr& g, const double* lengths, std::size_t x_row,
                                          std::size_t y_col, bool bounded, bool may_widen, double& edge_distance) {
    const std::size_t num_cols = cols_.size();
    edge_distance = lengths_table_[x_row * num_cols + y_col];
    const std::size_t na = a_.size();
    const std::size_t nb = b_.size();
    if (na == 0 || nb == 0) return 0.0;
    real_cost_.resize(na * nb);
    bool open = false;
    for (std::size_t r = 0; r < na; ++r) {
        for (std::size_t c = 0; c < nb; ++c) {
            const std::size_t at = a_[r] * num_cols + b_[c];
            real_cost_[r * nb + c] = lengths_table_[at];
            open = open || (bounded && lower_table_[at] < lengths_table_[at]);
        }
    }
    if (open) return transport_with_open_pairs(g, lengths, num_cols, may_widen);
    const std::size_t rows = real_rows_.merge(real_cost_, na, nb, supply_);
    const std::size_t cols = real_rows_.merge_columns(real_cost_, rows, nb, demand_);
    // The simplex needs a finite cost for every pair: a pair in another
    // component has none, rare enough to leave to the primal-dual method.
    if (std::all_of(real_cost_.begin(), real_cost_.begin() + static_cast<std::ptrdiff_t>(rows * cols),
                    [](double c) { return c != kFar; })) {
        return simplex_.solve(real_cost_.data(), rows, cols, supply_.data(), demand_.data());
    }
    return real_solver_.solve(real_cost_.data(), rows, cols, supply_.data(), demand_.data(), kFar, 0.0);
}

// Pairs the balls left open stand in the table at a path's length, above
// their distance. The plan on those costs is optimal for the distances
// themselves when the potentials it comes with stay feasible for them:
// a(i) + b(j) <= d(i, j) for every pair, which a bound below d(i, j) as
// high as a(i) + b(j) shows as well as d(i, j) itself. Only the open pairs
// whose bound below is short of that are searched (from their row, as far
// as their potentials ask), their costs lowered where the search finds a
// shorter path, and the transport solved again from the plan it had, until
// no pair is short. (Pairs the plan moves mass along then stand at their
// distance: their potentials sum to their cost.)
// With `may_widen`, a first round of searches of at least kWidenAt pairs is
// left to the wide balls instead (widen_ says so; the W1 returned is then
// not one): a few pairs are searched faster than the wide balls are
// filled, dozens not.
constexpr std::size_t kWidenAt = 24;

double ExactScratch::transport_with_open_pairs(const GraphCsr& g, const double* lengths, std::size_t num_cols,
                                               bool may_widen) {
    const std::size_t na = a_.size();
    const std::size_t nb = b_.size();
    // The simplex needs a finite cost for every pair: a pair the balls
    // found no path for (measures away from the edge's ends) is searched
    // to its distance first; where a pair is in another component, every
    // open pair is, for the primal-dual method.
    bool apart = false;
    short_.clear();
    for (std::size_t i = 0; i < na; ++i) {
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t at = a_[i] * num_cols + b_[j];
            apart = apart || lower_table_[at] == kFar;
            if (lengths_table_[at] == kFar && lower_table_[at] < kFar) short_.push_back(Short{a_[i], b_[j], kFar});
        }
    }
    if (apart) {
        short_.clear();
        for (std::size_t i = 0; i < na; ++i) {
            for (std::size_t j = 0; j < nb; ++j) {
                const std::size_t at = a_[i] * num_cols + b_[j];
                if (lower_table_[at] < lengths_table_[at]) short_.push_back(Short{a_[i], b_[j], kFar});
            }
        }
    }
    if (may_widen && short_.size() >= kWidenAt) {
        widen_ = true;
        return 0.0;
    }
    if (!short_.empty()) search_short(g, lengths, num_cols);
    for (std::size_t i = 0; i < na; ++i) {
        for (std::size_t j = 0; j < nb; ++j) real_cost_[i * nb + j] = lengths_table_[a_[i] * num_cols + b_[j]];
    }
    if (apart) return real_solver_.solve(real_cost_.data(), na, nb, supply_.data(), demand_.data(), kFar, 0.0);
    double w1 = simplex_.solve(real_cost_.data(), na, nb, supply_.data(), demand_.data());
    // After this many rounds every pair still short is searched to its
    // distance (each round raises bounds, so the rounds end anyway).
    constexpr int kRoundsToBounds = 8;
    for (int round = 0;; ++round) {
        const double tol = simplex_.tolerance();
        // The short pairs, by the table's row and column (a row or column
        // of the table can stand twice in the transport: a class of leaves
        // at its end), each with the highest sum of potentials it has.
        short_.clear();
        for (std::size_t i = 0; i < na; ++i) {
            if (!simplex_.has_row(i)) continue;
            const double row_pot = simplex_.row_potential(i);
            for (std::size_t j = 0; j < nb; ++j) {
                const std::size_t at = a_[i] * num_cols + b_[j];
                if (!(lower_table_[at] < lengths_table_[at]) || !simplex_.has_col(j)) continue;
                const double sum = row_pot + simplex_.col_potential(j);
                if (sum > lower_table_[at] + tol) {
                    short_.push_back(Short{a_[i], b_[j], round < kRoundsToBounds ? sum : kFar});
                }
            }
        }
        if (short_.empty()) return w1;
        if (may_widen && short_.size() >= kWidenAt) {
            widen_ = true;
            return 0.0;
        }
        const bool lowered = search_short(g, lengths, num_cols);
        if (!lowered) continue;
        for (std::size_t i = 0; i < na; ++i) {
            for (std::size_t j = 0; j < nb; ++j) {
                const std::size_t at = a_[i] * num_cols + b_[j];
                if (lengths_table_[at] < real_cost_[i * nb + j]) {
                    real_cost_[i * nb + j] = lengths_table_[at];
                    simplex_.lower_cost(i, j, lengths_table_[at]);
                }
            }
        }
        w1 = simplex_.resolve();
    }
}

// Searches the short pairs, a row's at once, and keeps their tightened
// bounds in the tables; whether any pair's path came out shorter.
bool ExactScratch::search_short(const GraphCsr& g, const double* lengths, std::size_t num_cols) {
    std::sort(short_.begin(), short_.end(), [](const Short& p, const Short& q) {
        return p.row < q.row || (p.row == q.row && (p.col < q.col || (p.col == q.col && p.enough > q.enough)));
    });
    bool lowered = false;
    for (std::size_t first = 0; first < short_.size();) {
        const std::size_t row = short_[first].row;
        open_.clear();
        for (; first < short_.size() && short_[first].row == row; ++first) {
            const Short& p = short_[first];
            if (!open_.empty() && open_.back().col == p.col) continue;  // (the highest sum came first)
            const std::size_t at = row * num_cols + p.col;
            open_.push_back(BallDistances::Open{p.col, p.enough, lengths_table_[at], lower_table_[at]});
        }
        // (Against the wide balls where there are any, whatever the table
        // came from: a search stops once it is within a column's ball's
        // radius of what it has to prove, so a wider ball stops it sooner.)
        (wide_distances_.ready() ? wide_distances_ : ball_distances_)
            .tighten(g, lengths, prefixes_, rows_[row], cols_, open_);
        for (const BallDistances::Open& o : open_) {
            const std::size_t at = row * num_cols + o.col;
            if (o.upper < lengths_table_[at]) lowered = true;
            lengths_table_[at] = o.upper;
            lower_table_[at] = o.lower;
        }
    }
    return lowered;
}

}  // namespace quennet
