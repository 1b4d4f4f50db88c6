// Exact optimal transport on a table of real costs: the network simplex on
// the complete bipartite graph of rows and columns, with the potentials
// that prove the plan optimal, and solved again from the same plan when
// some costs come down (the kernel's distances, tightened where the
// potentials ask for it).
//
// The first tree hangs every row and column from an extra root over arcs
// that cost twice the largest cost: its arcs all carry mass, so the tree
// is strongly feasible, and the leaving arc of every pivot (the last one
// to block, going round the cycle from where its two sides join) keeps it
// so, which rules out cycling through degenerate pivots. Rows then go, in
// order of how much they lose by missing their cheapest column, to their
// cheapest columns with demand left, a pivot through the root each; the
// pivots that follow price the table a block of rows at a time.
//
// Around a hub most rows carry a little mass to one column and have no
// child in the tree: such a row keeps no potential or depth of its own,
// both follow from its column, so a pivot that moves a column moves only
// the columns and the few rows that split their mass below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace quennet {

class TransportSimplex {
public:
    // The least sum of cost(i, j) f(i, j) over plans f >= 0 moving each
    // row's `supply` onto the columns' `demand` (rows x cols, row-major,
    // every cost finite and not negative). Rows and columns without mass
    // take no part. Where the totals differ by rounding, the excess stays
    // unmoved.
    double solve(const double* cost, std::size_t rows, std::size_t cols, const double* supply, const double* demand);

    // After a solve: potentials a(i) of the rows and b(j) of the columns
    // with mass, with a(i) + b(j) <= cost(i, j) (to within `tolerance()`)
    // for every pair and equality where the plan moves mass.
    double row_potential(std::size_t row) const;
    double col_potential(std::size_t col) const;
    double tolerance() const { return tol_; }
    bool has_row(std::size_t row) const { return row < row_slot_.size() && row_slot_[row] != kNone; }
    bool has_col(std::size_t col) const { return col < col_slot_.size() && col_slot_[col] != kNone; }

    // A pair's cost lowered (rows and columns with mass only), then the
    // optimum again from the plan the last solve ended with.
    void lower_cost(std::size_t row, std::size_t col, double cost);
    double resolve();

    // The pairs the plan moves mass along: f(row, col, amount).
    template <class F>
    void for_each_flow(F&& f) const {
        for (std::size_t v = 0; v < nr_ + nc_; ++v) {
            if (pred_[v] == kNone || !(flow_[v] > 0)) continue;
            f(static_cast<std::size_t>(rows_[pred_[v] / nc_]), static_cast<std::size_t>(cols_[pred_[v] % nc_]),
              flow_[v]);
        }
    }

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    bool is_row(std::uint32_t v) const { return v < nr_; }
    // The cost of v's arc to its parent (the root's arcs cost big_).
    double weight(std::uint32_t v) const { return pred_[v] == kNone ? big_ : table_[pred_[v]]; }
    // A row without children keeps no potential or depth of its own.
    bool leaf_row(std::uint32_t v) const { return v < nr_ && first_child_[v] == kNone; }
    // Arcs run from rows to columns (and rows to the root, the root to
    // columns): a row's parent is above its arc's head, a column's below.
    double potential(std::uint32_t v) const { return leaf_row(v) ? pi_[parent_[v]] - weight(v) : pi_[v]; }
    std::uint32_t depth(std::uint32_t v) const { return leaf_row(v) ? depth_[parent_[v]] + 1 : depth_[v]; }

    // The tree's child lists hold only the nodes with potentials of their
    // own (columns, and rows with children).
    void list_insert(std::uint32_t v, std::uint32_t p);
    void list_remove(std::uint32_t v);
    void unlink(std::uint32_t v);
    void link(std::uint32_t v, std::uint32_t p);

    void first_plan();
    bool find_entering(std::uint32_t& arc);
    void pivot(std::uint32_t arc);
    void settle(std::uint32_t top);
    double total() const;

    std::size_t nr_ = 0;
    std::size_t nc_ = 0;
    std::vector<double> table_;  // the rows and columns with mass, row-major
    std::vector<std::uint32_t> rows_;  // their places in the caller's table
    std::vector<std::uint32_t> cols_;
    std::vector<std::uint32_t> row_slot_;  // and back
    std::vector<std::uint32_t> col_slot_;
    std::uint32_t root_ = 0;
    double tol_ = 0.0;
    double big_ = 0.0;
    // Per node (rows, columns, the root): the tree, the flow on the arc to
    // the parent, the potential.
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint32_t> pred_;  // the arc to the parent, row * nc_ + col (kNone: the root's)
    std::vector<std::uint32_t> first_child_;
    std::vector<std::uint32_t> next_;
    std::vector<std::uint32_t> prev_;
    std::vector<std::uint32_t> depth_;
    std::vector<unsigned char> listed_;
    std::vector<double> flow_;
    std::vector<double> pi_;
    std::vector<std::uint32_t> stack_;
    std::vector<std::pair<double, std::uint32_t>> order_;
    std::vector<double> left_;
    std::size_t cursor_ = 0;
    std::size_t block_ = 0;
};

}  // namespace quennet
