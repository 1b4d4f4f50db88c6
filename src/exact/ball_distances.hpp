// An edge's table of shortest-path lengths (with edge lengths) from the
// balls every node keeps (NodeBalls), for edges whose ends both have fewer
// than kSideDegree neighbours.
//
// A shortest path from u (a row) to v (a column) shorter than r(u) + r(v)
// has a last node a in u's ball and, after it, a node b in v's ball, or
// ends in u's ball. So each row's ball, stretched over one edge more from
// each of its nodes (u's reach: b with d(u, a) + len(a, b)), meets each
// column's ball: the least of reach(u, b) + d(b, v) over v's ball is the
// distance whenever it is at most r(u) + r(v). The way u, x, y, v is one
// more candidate, and the radii make it no longer than r(u) + r(v) for the
// edges' own pairs. A pair left above that bound (a ball cut short by its
// number of nodes) is searched from its row, up to its bound.
//
// The rows' reach is kept while the next edges have the same rows (an
// end's edges come in a run): the columns' balls are read once per edge.
// A hub in a row's ball (kSideDegree neighbours or more) is not stretched
// over its edges: the columns find it instead, from their balls' nodes'
// edges.
//
// Every value is the least of a set of path lengths that depends on the
// pair and the balls alone: the same bits however the rows were reached
// and on any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graph/components.hpp"
#include "graph/graph_csr.hpp"
#include "graph/node_balls.hpp"

namespace quennet {

class BallDistances {
public:
    // Edges whose ends both have fewer neighbours than this (and so a table
    // of at most 64 x 66 positions) take their distances from the balls.
    static constexpr std::int64_t kSideDegree = 64;

    void use(NodeBalls* balls, NodeBalls::Worker* worker, NodeBalls* large, NodeBalls::Worker* large_worker) {
        balls_ = balls;
        worker_ = worker;
        large_ = large;
        large_worker_ = large_worker;
        rows_id_ = 0;
    }
    bool ready() const { return balls_ != nullptr; }

    // table[r * cols.size() + c] for the wanted rows and columns: d(rows[r],
    // cols[c]), or inf across components; false, the table unfinished, where
    // a pair is left unproven even by the large balls (or a row's large ball
    // holds a hub). `rows_id` names the rows: a nonzero id seen before means
    // the same rows as then.
    bool fill(const GraphCsr& g, const double* lengths, const Components& components,
              const std::vector<std::int64_t>& rows, std::uint64_t rows_id, const std::vector<std::int64_t>& cols,
              const std::vector<std::size_t>& wanted_rows, const std::vector<std::size_t>& wanted_cols,
              std::int64_t x, std::int64_t y, double* table);

private:
    void reach_rows(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows);
    // d(row, v) for every row (above the bound where not proven), and v's
    // ball's radius, met once while the rows are kept.
    const double* column_of(const GraphCsr& g, const double* lengths, std::int64_t v, double& radius);
    void meet_column(const GraphCsr& g, const double* lengths, NodeBalls::Ball ball, double* column);
    bool meet_left(const GraphCsr& g, const double* lengths, const std::vector<std::int64_t>& rows,
                   const std::vector<std::int64_t>& cols, std::size_t num_cols, double* table);

    NodeBalls* balls_ = nullptr;
    NodeBalls::Worker* worker_ = nullptr;
    NodeBalls* large_ = nullptr;
    NodeBalls::Worker* large_worker_ = nullptr;

    // The rows' reach, by node: per node of the graph its entries' range
    // (or -1), the entries (row, length) packed by node.
    std::uint64_t rows_id_ = 0;
    std::size_t num_rows_ = 0;
    struct Reach {
        std::uint32_t row;
        double length;
    };
    std::vector<std::int32_t> slot_of_;  // per node: its range, or -1
    std::vector<std::int64_t> slot_nodes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
    std::vector<Reach> packed_;
    // While a row is reached: per node, the row that last reached it and
    // where (in reached_).
    struct Seen {
        std::uint32_t row;
        std::uint32_t at;
    };
    std::vector<Seen> seen_;
    std::uint32_t reaching_ = 0;
    struct Reached {
        std::uint32_t node;
        std::uint32_t row;
        double length;
    };
    // (Grown without being filled: the rows write it entry by entry.)
    class ReachedBuffer {
    public:
        std::size_t size() const { return capacity_; }
        Reached* data() { return entries_.get(); }
        const Reached& operator[](std::size_t i) const { return entries_[i]; }
        void grow(std::size_t at_least) {
            const std::size_t capacity = std::max(at_least, 2 * capacity_);
            std::unique_ptr<Reached[]> bigger(new Reached[capacity]);
            std::copy(entries_.get(), entries_.get() + capacity_, bigger.get());
            entries_.swap(bigger);
            capacity_ = capacity;
        }

    private:
        std::unique_ptr<Reached[]> entries_;
        std::size_t capacity_ = 0;
    };
    ReachedBuffer reached_;
    std::size_t num_reached_ = 0;
    std::vector<std::uint32_t> reached_slot_;
    // Hubs in the rows' balls: (row, hub slot, d(row, hub)); the hubs, and
    // per node the hub's slot (or -1).
    struct HubReach {
        std::uint32_t row;
        std::uint32_t hub;
        double length;
    };
    std::vector<HubReach> hub_reach_;
    std::vector<std::int64_t> hubs_;
    std::vector<std::int32_t> hub_slot_;
    std::vector<double> through_hub_;  // per hub: its way to the current column
    // The columns met for the rows: per node its column's slot (or -1), the
    // nodes, their radii and the columns (a row's distance per row).
    std::vector<std::int32_t> column_slot_;
    std::vector<std::int64_t> column_nodes_;
    std::vector<double> column_radius_;
    std::vector<double> columns_;
    // Each row's radius, and the length of its edge to x (inf: none).
    std::vector<double> row_radius_;
    std::vector<double> row_to_x_;
    std::vector<double> col_radius_;
    std::vector<double> col_to_y_;
    // Pairs above their bound, by row; and a row's large ball stretched:
    // per node, the row that stretched it last and how near.
    std::vector<std::pair<std::size_t, std::size_t>> left_;
    std::vector<std::uint32_t> near_stamp_;
    std::vector<double> near_;
    std::uint32_t near_count_ = 0;
};

}  // namespace quennet
