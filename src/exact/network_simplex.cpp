#include "exact/network_simplex.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "batch/expect.hpp"

namespace quennet {

namespace {
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kRefreshEvery = 1024;
}  // namespace

double NetworkSimplex::solve(const double* cost, std::size_t rows, std::size_t cols, const double* supply,
                             const double* demand) {
    cost_ = cost;
    rows_ = rows;
    cols_ = cols;
    QUENNET_EXPECT(rows + cols < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    active_rows_.clear();
    active_cols_.clear();
    for (std::size_t i = 0; i < rows; ++i) {
        if (supply[i] > 0) active_rows_.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t j = 0; j < cols; ++j) {
        if (demand[j] > 0) active_cols_.push_back(static_cast<std::uint32_t>(j));
    }
    if (active_rows_.empty() || active_cols_.empty()) return 0.0;
    double largest = 0.0;
    for (const std::uint32_t i : active_rows_) {
        const double* const row = cost + static_cast<std::size_t>(i) * cols;
        for (std::size_t j = 0; j < cols; ++j) largest = std::max(largest, row[j]);
    }
    QUENNET_EXPECT(std::isfinite(largest));
    // A reduced cost counts as negative beyond what the potentials'
    // rounding can leave; the plan is then within this of the optimum per
    // unit of mass moved.
    tolerance_ = 1e-12 * largest;

    const std::size_t nodes = rows + cols;
    parent_.assign(nodes, kNone);
    flow_.assign(nodes, 0.0);
    // Columns without mass are never priced in: their pairs' reduced
    // costs come out +inf.
    potential_.assign(nodes, 0.0);
    for (std::size_t j = 0; j < cols; ++j) {
        if (!(demand[j] > 0)) potential_[rows + j] = -std::numeric_limits<double>::infinity();
    }
    depth_.assign(nodes, 0);
    first_child_.assign(nodes, kNone);
    next_sibling_.assign(nodes, kNone);
    previous_sibling_.assign(nodes, kNone);
    order_along_the_axis(supply, demand);
    north_west_corner(supply, demand);

    const std::size_t pairs = active_rows_.size() * cols;
    block_ = std::max<std::size_t>(64, static_cast<std::size_t>(std::sqrt(static_cast<double>(pairs))));
    cursor_ = 0;
    std::uint32_t row = 0;
    std::uint32_t col_node = 0;
    // Until no pair prices in on potentials just taken afresh.
    while (true) {
        for (std::size_t k = 0; k < kRefreshEvery && find_entering(row, col_node); ++k) pivot(row, col_node);
        refresh_potentials();
        if (!find_entering(row, col_node)) break;
        pivot(row, col_node);
    }

    double total = 0.0;
    for (std::size_t v = 0; v < nodes; ++v) {
        const std::uint32_t u = parent_[v];
        if (u == kNone || !(flow_[v] > 0)) continue;
        const std::uint32_t w = static_cast<std::uint32_t>(v);
        total = total + flow_[v] * (is_row(w) ? arc_cost(w, u) : arc_cost(u, w));
    }
    return total;
}

void NetworkSimplex::link(std::uint32_t v, std::uint32_t parent) {
    parent_[v] = parent;
    const std::uint32_t first = first_child_[parent];
    next_sibling_[v] = first;
    previous_sibling_[v] = kNone;
    if (first != kNone) previous_sibling_[first] = v;
    first_child_[parent] = v;
}

void NetworkSimplex::unlink(std::uint32_t v) {
    const std::uint32_t parent = parent_[v];
    const std::uint32_t before = previous_sibling_[v];
    const std::uint32_t after = next_sibling_[v];
    if (before != kNone) {
        next_sibling_[before] = after;
    } else {
        first_child_[parent] = after;
    }
    if (after != kNone) previous_sibling_[after] = before;
    parent_[v] = kNone;
}

void NetworkSimplex::attach(std::uint32_t v, std::uint32_t parent, double flow) {
    link(v, parent);
    flow_[v] = flow;
    depth_[v] = depth_[parent] + 1;
    potential_[v] = potential_below(v, parent);
}

// On a line, the north-west corner plan over points in their order along
// it is optimal. Here the line is the one between the edge's ends: rows
// far from the column of most mass first (y's own position, for walks),
// columns near the row of most mass first (x's). Between two hubs that cuts
// the pivots to about a quarter. (Stable sorts on the table alone: the same
// order, so the same bits, for an edge in any run.)
void NetworkSimplex::order_along_the_axis(const double* supply, const double* demand) {
    std::uint32_t heaviest_row = active_rows_[0];
    for (const std::uint32_t i : active_rows_) {
        if (supply[i] > supply[heaviest_row]) heaviest_row = i;
    }
    std::uint32_t heaviest_col = active_cols_[0];
    for (const std::uint32_t j : active_cols_) {
        if (demand[j] > demand[heaviest_col]) heaviest_col = j;
    }
    const std::size_t cols = cols_;
    const double* const cost = cost_;
    std::stable_sort(active_rows_.begin(), active_rows_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return cost[std::size_t{a} * cols + heaviest_col] > cost[std::size_t{b} * cols + heaviest_col];
    });
    const double* const from_heaviest = cost + std::size_t{heaviest_row} * cols;
    std::stable_sort(active_cols_.begin(), active_cols_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return from_heaviest[a] < from_heaviest[b]; });
}

// Each cell moves what is left of the smaller of its row and column; the
// next cell is down when the row ran out first, else right (on a tie the
// cell of zero flow then hangs a column below a row: away from the root).
void NetworkSimplex::north_west_corner(const double* supply, const double* demand) {
    const std::size_t nr = active_rows_.size();
    const std::size_t nc = active_cols_.size();
    const auto col_node = [&](std::size_t j) { return static_cast<std::uint32_t>(rows_) + active_cols_[j]; };
    std::size_t i = 0;
    std::size_t j = 0;
    // The last column takes whatever the rows still hold: where the totals
    // differ by rounding, every row's arc below it then carries some flow,
    // as an arc pointing to the root must.
    const auto demand_of = [&](std::size_t k) {
        return k + 1 == nc ? std::numeric_limits<double>::infinity() : demand[active_cols_[k]];
    };
    double row_left = supply[active_rows_[0]];
    double col_left = demand_of(0);
    bool new_col = true;  // the first cell hangs the first column below the first row, the root
    while (true) {
        const double moved = std::min(row_left, col_left);
        if (new_col) {
            attach(col_node(j), active_rows_[i], moved);
        } else {
            attach(active_rows_[i], col_node(j), moved);
        }
        const bool row_done = row_left < col_left;
        row_left = row_left - moved;
        col_left = col_left - moved;
        if (i + 1 == nr && j + 1 == nc) break;
        if ((row_done && i + 1 < nr) || j + 1 == nc) {
            ++i;
            row_left = supply[active_rows_[i]];
            new_col = false;
        } else {
            ++j;
            col_left = demand_of(j);
            new_col = true;
        }
    }
}

// The pair of most negative reduced cost in the next block that has one.
bool NetworkSimplex::find_entering(std::uint32_t& row, std::uint32_t& col_node) {
    const std::size_t cols = cols_;
    const std::size_t total = active_rows_.size() * cols;
    const double* const col_potential = potential_.data() + rows_;
    double best = -tolerance_;
    bool found = false;
    std::size_t in_block = 0;
    for (std::size_t seen = 0; seen < total;) {
        const std::size_t j0 = cursor_ % cols;
        const std::size_t take = std::min({cols - j0, block_ - in_block, total - seen});
        const std::uint32_t r = active_rows_[cursor_ / cols];
        const double own = potential_[r];
        const double* const line = cost_ + static_cast<std::size_t>(r) * cols;
        for (std::size_t j = j0; j < j0 + take; ++j) {
            const double reduced = line[j] + own - col_potential[j];
            if (reduced < best) {
                best = reduced;
                row = r;
                col_node = static_cast<std::uint32_t>(rows_ + j);
                found = true;
            }
        }
        seen += take;
        in_block += take;
        cursor_ += take;
        if (cursor_ == total) cursor_ = 0;
        if (in_block == block_) {
            if (found) return true;
            in_block = 0;
        }
    }
    return found;
}

// Flow round the cycle the pair (row, col_node) closes with the tree, up to
// the first arc it empties; that arc leaves, and the side it cut off hangs
// again from the new pair.
void NetworkSimplex::pivot(std::uint32_t row, std::uint32_t col_node) {
    const std::uint32_t s = row;
    const std::uint32_t t = col_node;
    std::uint32_t a = s;
    std::uint32_t b = t;
    while (a != b) {
        if (depth_[a] >= depth_[b]) {
            a = parent_[a];
        } else {
            b = parent_[b];
        }
    }
    const std::uint32_t join = a;
    // The cycle runs s -> t, up from t to the join, down from the join to
    // s. Arcs point from rows to columns, so the ones it runs against are
    // the columns' arcs on t's side and the rows' arcs on s's. Of those
    // it empties, the last met going round from the join leaves: that
    // keeps every arc of zero flow pointing away from the root.
    constexpr double kAll = std::numeric_limits<double>::infinity();
    double delta_t = kAll;
    std::uint32_t out_t = kNone;
    for (std::uint32_t w = t; w != join; w = parent_[w]) {
        if (!is_row(w) && flow_[w] <= delta_t) {
            delta_t = flow_[w];
            out_t = w;
        }
    }
    double delta_s = kAll;
    std::uint32_t out_s = kNone;
    for (std::uint32_t w = s; w != join; w = parent_[w]) {
        if (is_row(w) && flow_[w] < delta_s) {
            delta_s = flow_[w];
            out_s = w;
        }
    }
    const bool out_on_t = delta_t <= delta_s;
    const double delta = out_on_t ? delta_t : delta_s;
    const std::uint32_t out = out_on_t ? out_t : out_s;
    QUENNET_EXPECT(out != kNone);
    if (delta > 0) {
        for (std::uint32_t w = t; w != join; w = parent_[w]) flow_[w] = is_row(w) ? flow_[w] + delta : flow_[w] - delta;
        for (std::uint32_t w = s; w != join; w = parent_[w]) flow_[w] = is_row(w) ? flow_[w] - delta : flow_[w] + delta;
    }
    // The path from the new pair's end on the cut side up to `out` turns
    // round: each node's parent becomes the node below it.
    const std::uint32_t top = out_on_t ? t : s;
    std::uint32_t new_parent = out_on_t ? s : t;
    std::uint32_t v = top;
    double carried = delta;
    while (true) {
        const std::uint32_t old_parent = parent_[v];
        const double old_flow = flow_[v];
        unlink(v);
        link(v, new_parent);
        flow_[v] = carried;
        if (v == out) break;
        new_parent = v;
        carried = old_flow;
        v = old_parent;
    }
    // The new pair's reduced cost becomes zero: the cut side's potentials
    // move by it, up if the cut side holds the column, down if the row.
    const double reduced = arc_cost(s, t) + potential_[s] - potential_[t];
    settle_subtree(top, out_on_t ? reduced : -reduced);
}

// Depths of the subtree at `top` from its parent down; its potentials
// move by `shift` (the entering pair's reduced cost), which reads no cost:
// at a hub the subtree's pairs lie all over a table of tens of megabytes.
void NetworkSimplex::settle_subtree(std::uint32_t top, double shift) {
    stack_.clear();
    stack_.push_back(top);
    while (!stack_.empty()) {
        const std::uint32_t v = stack_.back();
        stack_.pop_back();
        depth_[v] = depth_[parent_[v]] + 1;
        potential_[v] = potential_[v] + shift;
        for (std::uint32_t c = first_child_[v]; c != kNone; c = next_sibling_[c]) stack_.push_back(c);
    }
}

// Every potential again from the root down, from the costs of the tree's
// arcs: the shifts above round once per pivot each.
void NetworkSimplex::refresh_potentials() {
    stack_.clear();
    const std::uint32_t root = active_rows_[0];
    for (std::uint32_t c = first_child_[root]; c != kNone; c = next_sibling_[c]) stack_.push_back(c);
    while (!stack_.empty()) {
        const std::uint32_t v = stack_.back();
        stack_.pop_back();
        potential_[v] = potential_below(v, parent_[v]);
        for (std::uint32_t c = first_child_[v]; c != kNone; c = next_sibling_[c]) stack_.push_back(c);
    }
}

}  // namespace quennet
