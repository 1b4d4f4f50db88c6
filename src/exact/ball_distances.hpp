// An edge's table of shortest-path lengths (with edge lengths) from the
// balls every node keeps (NodeBalls), for edges whose ends both have fewer
// than kSideDegree neighbours: each pair's length where the balls prove
// it, and otherwise a path's length above it and a bound below it, for the
// transport's potentials to settle (length_transport.cpp).
//
// A shortest path from u (a row) to v (a column) shorter than r(u) + r(v)
// has a last node a in u's ball and, after it, a node b in v's ball, or
// ends in u's ball. So each row's ball, stretched over one edge more from
// each of its nodes (u's reach: b with d(u, a) + len(a, b)), meets each
// column's ball: the least of reach(u, b) + d(b, v) over v's ball is the
// distance whenever it is below r(u) + r(v), and otherwise no path is
// shorter than r(u) + r(v). The way u, x, y, v is one more candidate.
//
// The rows' balls are large and the columns' small: the rows' reach is kept
// while the next edges have the same rows (an end's edges come in a run),
// as one row of distances per node reached, and each column's ball, read
// once per edge, lowers a whole column of the table at each of its nodes.
// A hub in a row's ball (kSideDegree neighbours or more) is not stretched
// over its edges: the columns find it instead, from their balls' nodes'
// edges.
//
// A pair the balls leave open is searched from its row (tighten) when the
// transport's potentials ask for it: a Dijkstra search that meets the
// column's ball, on its nodes and over their edges, until it proves the
// length or a bound below it as high as the potentials need.
//
// Every value is the least of a set of path lengths that depends on the
// pair and the balls alone: the same bits however the rows were reached
// and on any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "graph/components.hpp"
#include "graph/dijkstra.hpp"
#include "graph/graph_csr.hpp"
#include "graph/node_balls.hpp"

namespace quennet {

class BallDistances {
public:
    // Edges whose ends both have fewer neighbours than this (and so a table
    // of at most 64 x 66 positions) take their distances from the balls.
    static constexpr std::int64_t kSideDegree = 64;

    void use(NodeBalls* rows, NodeBalls::Worker* row_worker, NodeBalls* cols, NodeBalls::Worker* col_worker) {
        row_balls_ = rows;
        row_worker_ = row_worker;
        col_balls_ = cols;
        col_worker_ = col_worker;
        rows_id_ = 0;
    }
    bool ready() const { return row_balls_ != nullptr; }

    // For the wanted rows and columns, table[r * cols.size() + c]: d(rows[r],
    // cols[c]) where it is at most lower[...] (the same value), else the
    // length of a path, with no path shorter than lower[...]; inf across
    // components. `rows_id` names the rows: a nonzero id seen before means
    // the same rows as then.
    void fill(const GraphCsr& g, const double* lengths, const Components& components,
              const std::vector<std::int64_t>& rows, std::uint64_t rows_id, const std::vector<std::int64_t>& cols,
              const std::vector<std::size_t>& wanted_rows, const std::vector<std::size_t>& wanted_cols,
              std::int64_t x, std::int64_t y, double* table, double* lower);

    // A pair left open, to settle: its column, the bound below it that
    // would do (`enough`), and its bounds, tightened.
    struct Open {
        std::size_t col;
        double enough;
        double upper;
        double lower;
    };
    // Searches from `row` until every open pair's length is proven or its
    // bound below reaches `enough`.
    void tighten(const GraphCsr& g, const double* lengths, SettledPrefixes& prefixes, std::int64_t row,
                 const std::vector<std::int64_t>& cols, std::vector<Open>& open);

private:
    void reach_rows(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows);
    // d(row, v) for every row (a path's length above it where not proven),
    // and v's ball's radius, met once while the rows are kept.
    const double* column_of(const GraphCsr& g, const double* lengths, std::int64_t v, double& radius);

    NodeBalls* row_balls_ = nullptr;
    NodeBalls::Worker* row_worker_ = nullptr;
    NodeBalls* col_balls_ = nullptr;
    NodeBalls::Worker* col_worker_ = nullptr;

    // The rows' reach: per node of the graph its slot (or -1), and per slot
    // one distance per row.
    std::uint64_t rows_id_ = 0;
    std::size_t num_rows_ = 0;
    std::vector<std::int32_t> slot_of_;
    std::vector<std::int64_t> slot_nodes_;
    std::vector<double> reach_;
    // Hubs in the rows' balls: per hub its distance from each row (inf:
    // not in that row's ball); per node the hub's slot (or -1).
    std::vector<std::int64_t> hubs_;
    std::vector<std::int32_t> hub_slot_;
    std::vector<double> hub_reach_;
    std::vector<double> through_hub_;  // per hub: its way to the current column
    // The columns met for the rows: per node its column's slot (or -1), the
    // nodes, their radii and the columns (a row's distance per row).
    std::vector<std::int32_t> column_slot_;
    std::vector<std::int64_t> column_nodes_;
    std::vector<double> column_radius_;
    std::vector<double> columns_;
    std::vector<double> row_radius_;
    std::vector<double> row_to_x_;
    std::vector<double> col_radius_;
    std::vector<double> col_to_y_;
    // A search's view of the open columns' balls: per node of the graph,
    // the first of its entries (or -1) while they are held, the entries
    // (open pair, distance to the column, next entry of the node).
    struct Mark {
        std::uint32_t open;
        std::int32_t next;
        double distance;
    };
    std::vector<std::int32_t> mark_head_;
    std::vector<std::int64_t> marked_nodes_;
    std::vector<Mark> marks_;
    std::vector<double> col_ball_radius_;  // per open pair
    std::vector<unsigned char> settled_;
};

}  // namespace quennet
