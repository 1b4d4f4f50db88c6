#include "exact/transport_simplex.hpp"

#include <algorithm>
#include <cmath>

#include "batch/expect.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quennet {

namespace {

// The least of line[c] + own - col_pi[c] over a row: minima side by side
// (a minimum rounds nothing, so any order gives the same value), two to
// an instruction where the processor has them (every x86-64 does). The
// select is the one min instructions make, a < b ? a : b.
double least_reduced(const double* line, double own, const double* col_pi, std::size_t nc) {
    std::size_t c = 0;
    double least = line[0] + own - col_pi[0];
#if defined(__SSE2__)
    if (nc >= 4) {
        const __m128d o = _mm_set1_pd(own);
        __m128d m0 = _mm_set1_pd(least);
        __m128d m1 = m0;
        for (; c + 4 <= nc; c += 4) {
            const __m128d r0 = _mm_sub_pd(_mm_add_pd(_mm_loadu_pd(line + c), o), _mm_loadu_pd(col_pi + c));
            const __m128d r1 = _mm_sub_pd(_mm_add_pd(_mm_loadu_pd(line + c + 2), o), _mm_loadu_pd(col_pi + c + 2));
            m0 = _mm_min_pd(r0, m0);
            m1 = _mm_min_pd(r1, m1);
        }
        m0 = _mm_min_pd(m1, m0);
        const double low = _mm_cvtsd_f64(m0);
        const double high = _mm_cvtsd_f64(_mm_unpackhi_pd(m0, m0));
        least = high < low ? high : low;
    }
#endif
    for (; c < nc; ++c) {
        const double r = line[c] + own - col_pi[c];
        least = r < least ? r : least;
    }
    return least;
}

}  // namespace

double TransportSimplex::solve(const double* cost, std::size_t rows, std::size_t cols, const double* supply,
                               const double* demand) {
    QUENNET_EXPECT(rows < kNone && cols < kNone);
    rows_.clear();
    cols_.clear();
    row_slot_.assign(rows, kNone);
    col_slot_.assign(cols, kNone);
    for (std::size_t i = 0; i < rows; ++i) {
        if (!(supply[i] > 0)) continue;
        row_slot_[i] = static_cast<std::uint32_t>(rows_.size());
        rows_.push_back(static_cast<std::uint32_t>(i));
    }
    for (std::size_t j = 0; j < cols; ++j) {
        if (!(demand[j] > 0)) continue;
        col_slot_[j] = static_cast<std::uint32_t>(cols_.size());
        cols_.push_back(static_cast<std::uint32_t>(j));
    }
    nr_ = rows_.size();
    nc_ = cols_.size();
    if (nr_ == 0 || nc_ == 0) {
        nr_ = 0;
        nc_ = 0;
        pred_.clear();
        flow_.clear();
        return 0.0;
    }
    // Arcs are numbered row * nc_ + col in 32 bits.
    QUENNET_EXPECT(nr_ * nc_ < kNone);
    table_.resize(nr_ * nc_);
    double largest = 0.0;
    for (std::size_t r = 0; r < nr_; ++r) {
        const double* const from = cost + static_cast<std::size_t>(rows_[r]) * cols;
        double* const to = table_.data() + r * nc_;
        for (std::size_t c = 0; c < nc_; ++c) {
            to[c] = from[cols_[c]];
            largest = std::max(largest, to[c]);
        }
    }
    QUENNET_EXPECT(std::isfinite(largest));
    // A reduced cost counts as negative beyond what the potentials'
    // rounding can leave; the plan is then within this of the optimum per
    // unit of mass moved. An arc through the root costs more than any pair
    // could save by leaving mass on it.
    tol_ = 1e-12 * largest;
    big_ = largest > 0 ? 2 * largest : 1.0;

    const std::size_t nodes = nr_ + nc_ + 1;
    root_ = static_cast<std::uint32_t>(nr_ + nc_);
    parent_.assign(nodes, kNone);
    pred_.assign(nodes, kNone);
    first_child_.assign(nodes, kNone);
    next_.assign(nodes, kNone);
    prev_.assign(nodes, kNone);
    depth_.assign(nodes, 1);
    listed_.assign(nodes, 0);
    flow_.assign(nodes, 0.0);
    pi_.assign(nodes, 0.0);
    depth_[root_] = 0;
    for (std::size_t r = 0; r < nr_; ++r) {
        parent_[r] = root_;
        flow_[r] = supply[rows_[r]];
    }
    for (std::size_t c = 0; c < nc_; ++c) {
        const auto v = static_cast<std::uint32_t>(nr_ + c);
        link(v, root_);
        flow_[v] = demand[cols_[c]];
        pi_[v] = big_;
    }
    block_ = std::max<std::size_t>(static_cast<std::size_t>(std::sqrt(static_cast<double>(nr_ * nc_))),
                                   std::min<std::size_t>(nc_, 64));
    cursor_ = 0;
    first_plan();
    std::uint32_t arc = 0;
    while (find_entering(arc)) pivot(arc);
    return total();
}

double TransportSimplex::row_potential(std::size_t row) const {
    QUENNET_EXPECT(has_row(row));
    return -potential(row_slot_[row]);
}

double TransportSimplex::col_potential(std::size_t col) const {
    QUENNET_EXPECT(has_col(col));
    return potential(static_cast<std::uint32_t>(nr_ + col_slot_[col]));
}

void TransportSimplex::lower_cost(std::size_t row, std::size_t col, double cost) {
    QUENNET_EXPECT(has_row(row) && has_col(col));
    double& at = table_[static_cast<std::size_t>(row_slot_[row]) * nc_ + col_slot_[col]];
    QUENNET_EXPECT(cost <= at);
    at = cost;
}

double TransportSimplex::resolve() {
    if (nr_ == 0) return 0.0;
    // A lowered cost on the tree moves the potentials below it: all of
    // them again from the root.
    for (std::uint32_t c = first_child_[root_]; c != kNone; c = next_[c]) settle(c);
    std::uint32_t arc = 0;
    while (find_entering(arc)) pivot(arc);
    return total();
}

double TransportSimplex::total() const {
    double sum = 0.0;
    for (std::size_t v = 0; v < nr_ + nc_; ++v) {
        if (pred_[v] != kNone && flow_[v] > 0) sum = sum + flow_[v] * table_[pred_[v]];
    }
    return sum;
}

void TransportSimplex::list_insert(std::uint32_t v, std::uint32_t p) {
    const std::uint32_t first = first_child_[p];
    next_[v] = first;
    prev_[v] = kNone;
    if (first != kNone) prev_[first] = v;
    first_child_[p] = v;
    listed_[v] = 1;
}

void TransportSimplex::list_remove(std::uint32_t v) {
    const std::uint32_t p = parent_[v];
    if (prev_[v] != kNone) {
        next_[prev_[v]] = next_[v];
    } else {
        first_child_[p] = next_[v];
    }
    if (next_[v] != kNone) prev_[next_[v]] = prev_[v];
    listed_[v] = 0;
}

void TransportSimplex::unlink(std::uint32_t v) {
    if (!listed_[v]) return;
    const std::uint32_t p = parent_[v];
    list_remove(v);
    // A row left without children becomes a leaf: its potential follows
    // its column again.
    if (is_row(p) && first_child_[p] == kNone && listed_[p]) list_remove(p);
}

void TransportSimplex::link(std::uint32_t v, std::uint32_t p) {
    parent_[v] = p;
    if (leaf_row(v)) return;
    if (leaf_row(p)) {
        // A leaf row gets a child: its potential and depth become its own.
        pi_[p] = pi_[parent_[p]] - weight(p);
        depth_[p] = depth_[parent_[p]] + 1;
        list_insert(v, p);
        list_insert(p, parent_[p]);
        return;
    }
    list_insert(v, p);
}

// Rows in order of their regret (how much more their second cheapest
// column costs than their cheapest), each to its cheapest columns that
// still have demand left: a pivot through the root each, which the
// column's or the row's arc to the root leaves.
void TransportSimplex::first_plan() {
    left_.resize(nc_);
    for (std::size_t c = 0; c < nc_; ++c) left_[c] = flow_[nr_ + c];
    order_.resize(nr_);
    for (std::size_t r = 0; r < nr_; ++r) {
        const double* const line = table_.data() + r * nc_;
        double least = line[0];
        double second = std::numeric_limits<double>::infinity();
        for (std::size_t c = 1; c < nc_; ++c) {
            const double v = line[c];
            if (v < least) {
                second = least;
                least = v;
            } else if (v < second) {
                second = v;
            }
        }
        order_[r] = {second - least, static_cast<std::uint32_t>(r)};
    }
    std::stable_sort(order_.begin(), order_.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [regret, r] : order_) {
        double need = flow_[r];
        const double* const line = table_.data() + static_cast<std::size_t>(r) * nc_;
        while (need > 0) {
            std::size_t at = nc_;
            for (std::size_t c = 0; c < nc_; ++c) {
                if (left_[c] > 0 && (at == nc_ || line[c] < line[at])) at = c;
            }
            if (at == nc_) break;
            const double moved = std::min(need, left_[at]);
            pivot(static_cast<std::uint32_t>(r * nc_ + at));
            left_[at] -= moved;
            need -= moved;
            if (pred_[r] != kNone) break;  // the row's arc to the root left: all of it placed
        }
    }
}

// Row by row from where the last search stopped, a block of rows of about
// block_ pairs at a time; the most negative reduced cost of the first
// block that has one.
bool TransportSimplex::find_entering(std::uint32_t& arc) {
    const double* const col_pi = pi_.data() + nr_;
    const std::size_t nc = nc_;
    double best = -tol_;
    bool found = false;
    std::size_t in_block = 0;
    for (std::size_t seen = 0; seen < nr_; ++seen) {
        const std::size_t r = cursor_;
        cursor_ = cursor_ + 1 == nr_ ? 0 : cursor_ + 1;
        const double own = potential(static_cast<std::uint32_t>(r));
        const double* const line = table_.data() + r * nc;
        const double m0 = least_reduced(line, own, col_pi, nc);
        if (m0 < best) {
            std::size_t at = 0;
            while (!(line[at] + own - col_pi[at] == m0)) ++at;
            best = m0;
            arc = static_cast<std::uint32_t>(r * nc + at);
            found = true;
        }
        in_block += nc;
        if (in_block >= block_) {
            if (found) return true;
            in_block = 0;
        }
    }
    return found;
}

// Mass round the cycle the arc closes with the tree, up to the first arc it
// empties: that one leaves, and the side it cut off hangs again from the
// new arc, the path up to it turned round.
void TransportSimplex::pivot(std::uint32_t arc) {
    const auto first = static_cast<std::uint32_t>(arc / nc_);         // the arc's row
    const auto second = static_cast<std::uint32_t>(nr_ + arc % nc_);  // and column
    std::uint32_t a = first;
    std::uint32_t b = second;
    std::uint32_t da = depth(a);
    std::uint32_t db = depth(b);
    while (a != b) {
        if (da >= db) {
            a = parent_[a];
            --da;
        } else {
            b = parent_[b];
            --db;
        }
    }
    const std::uint32_t join = a;
    // Going round from the join along the new arc: down the row's side,
    // across, up the column's. A row's arc to its parent points up, a
    // column's down; mass runs down the row's side against the rows'
    // arcs, up the column's side against the columns'. Of the arcs it
    // empties, the last met leaves.
    constexpr double kAll = std::numeric_limits<double>::infinity();
    double delta = kAll;
    std::uint32_t out = kNone;
    bool out_first = true;
    for (std::uint32_t u = first; u != join; u = parent_[u]) {
        if (is_row(u) && flow_[u] < delta) {
            delta = flow_[u];
            out = u;
        }
    }
    for (std::uint32_t u = second; u != join; u = parent_[u]) {
        if (!is_row(u) && flow_[u] <= delta) {
            delta = flow_[u];
            out = u;
            out_first = false;
        }
    }
    QUENNET_EXPECT(out != kNone);
    if (delta > 0) {
        for (std::uint32_t u = first; u != join; u = parent_[u]) flow_[u] += is_row(u) ? -delta : delta;
        for (std::uint32_t u = second; u != join; u = parent_[u]) flow_[u] += is_row(u) ? delta : -delta;
    }
    const std::uint32_t top = out_first ? first : second;
    std::uint32_t new_parent = out_first ? second : first;
    std::uint32_t new_pred = arc;
    double new_flow = delta;
    std::uint32_t v = top;
    while (true) {
        const std::uint32_t old_parent = parent_[v];
        const std::uint32_t old_pred = pred_[v];
        const double old_flow = flow_[v];
        unlink(v);
        pred_[v] = new_pred;
        link(v, new_parent);
        flow_[v] = new_flow;
        if (v == out) break;
        new_parent = v;
        new_pred = old_pred;
        new_flow = old_flow;
        v = old_parent;
    }
    settle(top);
}

// The potentials and depths of the subtree at `top` from its parent down,
// read from the tree's costs (no shift that rounds adds up from pivot to
// pivot). Leaf rows follow their columns by themselves.
void TransportSimplex::settle(std::uint32_t top) {
    if (leaf_row(top)) return;
    stack_.clear();
    stack_.push_back(top);
    while (!stack_.empty()) {
        const std::uint32_t v = stack_.back();
        stack_.pop_back();
        const std::uint32_t p = parent_[v];
        depth_[v] = depth_[p] + 1;
        pi_[v] = is_row(v) ? pi_[p] - weight(v) : pi_[p] + weight(v);
        for (std::uint32_t c = first_child_[v]; c != kNone; c = next_[c]) stack_.push_back(c);
    }
}

}  // namespace quennet
