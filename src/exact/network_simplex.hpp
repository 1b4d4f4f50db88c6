// Exact optimal transport on large tables of real costs: the network
// simplex on the complete bipartite graph of rows and columns.
//
// Why not the primal-dual method of transport.hpp there: with path lengths
// every phase raises the potentials to the next level of reduced cost, and
// there are about as many levels as distinct costs; each phase reads the
// whole table. At an edge between two hubs (thousands of rows, a thousand
// columns) that is tens of seconds. The simplex reads a block of the table
// per pivot and needs a few pivots per row and column.
//
// The start is the north-west corner plan over the rows and columns in
// their order along the axis between the edge's ends, whose cells form a
// spanning tree of the rows and columns with positive mass; the pivots keep the tree
// strongly feasible (every arc of zero flow points away from the root, by
// the choice of the leaving arc), which rules out cycling through
// degenerate pivots. Arcs off the tree carry nothing (no pair has a
// capacity), so only the tree's flows are kept, one per node: the flow on
// the arc to its parent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quennet {

class NetworkSimplex {
public:
    // The least sum of cost(i, j) f(i, j) over plans f >= 0 moving each row's
    // `supply` onto the columns' `demand` (rows x cols, row-major, every
    // cost finite). Where the totals differ by rounding, the last column
    // takes the rows' excess, or the last columns are left short.
    double solve(const double* cost, std::size_t rows, std::size_t cols, const double* supply, const double* demand);

private:
    double arc_cost(std::uint32_t row, std::uint32_t col_node) const {
        return cost_[static_cast<std::size_t>(row) * cols_ + static_cast<std::size_t>(col_node) - rows_];
    }
    bool is_row(std::uint32_t v) const { return static_cast<std::size_t>(v) < rows_; }
    // The potential that makes the tree arc from v to its parent tight.
    double potential_below(std::uint32_t v, std::uint32_t parent) const {
        return is_row(v) ? potential_[parent] - arc_cost(v, parent) : potential_[parent] + arc_cost(parent, v);
    }
    void attach(std::uint32_t v, std::uint32_t parent, double flow);
    void link(std::uint32_t v, std::uint32_t parent);
    void unlink(std::uint32_t v);
    void order_along_the_axis(const double* supply, const double* demand);
    void north_west_corner(const double* supply, const double* demand);
    bool find_entering(std::uint32_t& row, std::uint32_t& col_node);
    void pivot(std::uint32_t row, std::uint32_t col_node);
    void settle_subtree(std::uint32_t top, double shift);
    void refresh_potentials();

    const double* cost_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    double tolerance_ = 0.0;
    std::vector<std::uint32_t> active_rows_;  // the rows with mass, in the first plan's order
    std::vector<std::uint32_t> active_cols_;
    // Per node (rows, then columns): the tree.
    std::vector<std::uint32_t> parent_;
    std::vector<double> flow_;  // on the arc to the parent
    std::vector<double> potential_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::uint32_t> first_child_;
    std::vector<std::uint32_t> next_sibling_;
    std::vector<std::uint32_t> previous_sibling_;
    std::vector<std::uint32_t> stack_;
    // The pricing: blocks of about the square root of the pairs, from
    // where the last block ended.
    std::size_t cursor_ = 0;
    std::size_t block_ = 0;
};

}  // namespace quennet
