// Exact W1 between the measures at the two ends of an edge, with hop
// distances or shortest-path lengths searched in the graph, and the
// curvature 1 - W1 / d(x, y).
//
// Per edge, from its end of higher degree, x:
// 1. The two rows, masses clipped at zero and repeated nodes added up. A
//    node's leaves (neighbours of degree one) are kept apart: every leaf of
//    x is exactly one hop farther than x from any other node, so x's leaves
//    travel as one position at x's distances plus one, whatever their
//    number (a hub's leaves are most of its row). The split of a row is
//    kept while consecutive edges share the node.
// 2. What both measures hold at a node cancels (never moving it is optimal
//    for a metric cost): x's excess is to be moved onto y's.
// 3. Hop distances between the two sides by the bit-parallel search up to
//    two hops, x's side getting the bits (kept for the next edge at x);
//    farther pairs from the triangle inequality through x when it is
//    tight, else by searching on. With lengths, on a small graph whose
//    edges' tables ask for most pairs of nodes anyway, read from rows of
//    every distance from a node, searched once per node and shared by the
//    workers; otherwise searches from both sides that meet halfway: a
//    small ball around each position of one side (the end of lower id's,
//    kept for the next edges at that end), then a Dijkstra search from
//    each of the other's, ended once every pair is proven.
// 4. The transport problem on what is left, positions with the same costs
//    merged, solved exactly.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "batch/edge_batch.hpp"
#include "batch/edge_out_of_memory.hpp"
#include "batch/progress.hpp"
#include "exact/ball_distances.hpp"
#include "exact/meeting_balls.hpp"
#include "exact/merge.hpp"
#include "exact/transit.hpp"
#include "exact/transport.hpp"
#include "exact/transport_simplex.hpp"
#include "graph/components.hpp"
#include "graph/dijkstra.hpp"
#include "graph/distance_rows.hpp"
#include "graph/graph_csr.hpp"
#include "graph/hop_distances.hpp"
#include "graph/node_balls.hpp"
#include "graph/node_index_map.hpp"
#include "measures/node_mass_map.hpp"

namespace quennet {

// One end's row, split: the mass on the node's leaves, and the rest.
struct SplitRow {
    std::int64_t node = -1;
    std::uint64_t generation = 0;  // which split this is, of all the scratch has made
    NodeMassMap leaves;  // leaf -> mass
    double leaf_total = 0.0;
    double leaf_cost = 0.0;  // the leaves' masses times the lengths of their edges
    std::vector<std::pair<std::int64_t, double>> rest;  // added up per node, in order of first appearance
};

class ExactScratch {
public:
    // `lengths`: the edges' lengths aligned with the adjacency, or null for
    // hop counts. `edge_distance` is set to d(x, y).
    double w1(const MeasureCsr& csr, const GraphCsr& g, const double* lengths, const Components& components,
              std::int64_t x, std::int64_t y, double& edge_distance);
    // With lengths: every distance read from these rows, shared by the
    // batch's workers, rather than searched per edge (null: searched).
    void use_rows(DistanceRows* rows) { all_rows_ = rows; }
    // With lengths: distances read from every node's balls (large ones for
    // the rows, small ones for the columns), where both ends have fewer
    // than BallDistances::kSideDegree neighbours.
    void use_balls(NodeBalls* rows, NodeBalls::Worker* row_worker, NodeBalls* cols, NodeBalls::Worker* col_worker) {
        ball_distances_.use(rows, row_worker, cols, col_worker);
    }
    // And the wide balls, for the edges the balls above leave to searches.
    void use_wide_balls(NodeBalls* wide, NodeBalls::Worker* row_worker, NodeBalls::Worker* col_worker) {
        wide_distances_.use(wide, row_worker, wide, col_worker);
    }

private:
    const SplitRow& split(const MeasureCsr& csr, const GraphCsr& g, const double* lengths, std::int64_t node);
    bool transport_by_patterns(const GraphCsr& g, std::int64_t x, std::int64_t y, std::size_t x_row,
                               double& edge_distance, double& w1);
    bool transport_through_ends(const GraphCsr& g, std::size_t rows, std::size_t cols, std::size_t key_words,
                                double& w1);
    double transport_on_hops(const GraphCsr& g, const Components& components, std::int64_t x, std::int64_t y,
                             std::size_t x_row, std::size_t x_col, std::size_t y_col, double& edge_distance);
    double transport_on_lengths(const GraphCsr& g, const double* lengths, const Components& components,
                                std::size_t x_row, std::size_t y_col, double& edge_distance);
    void fill_from_balls(BallDistances& balls, const GraphCsr& g, const double* lengths,
                         const Components& components, std::size_t x_row, std::size_t y_col);
    double transport_from_table(const GraphCsr& g, const double* lengths, std::size_t x_row, std::size_t y_col,
                                bool bounded, bool may_widen, double& edge_distance);
    double transport_with_open_pairs(const GraphCsr& g, const double* lengths, std::size_t num_cols,
                                     bool may_widen);
    bool search_short(const GraphCsr& g, const double* lengths, std::size_t num_cols);
    // The table's wanted distances, by either way.
    void distances_from_rows();
    void distances_by_balls(const GraphCsr& g, const double* lengths, const Components& components,
                            std::int64_t x, std::int64_t y);
    // The distances from `source` to the balls' wanted sources, into meet_;
    // false if the search ran past its budget (of nodes settled) first.
    bool search_to_balls(const GraphCsr& g, const double* lengths, const Components& components,
                         MeetingBalls& balls, std::int64_t source, std::int64_t budget);
    void resolve_distances(const GraphCsr& g, std::size_t x_row, std::size_t x_col);
    std::int32_t& entry(std::size_t row, std::size_t col) { return table_[row * cols_.size() + col]; }

    // The two most recent splits: consecutive edges share an end.
    SplitRow splits_[2];
    std::size_t next_split_ = 0;
    std::uint64_t split_count_ = 0;
    NodeMassMap aggregate_;

    // x's side as kept from the last edge: the split it was built from (0:
    // none), x's row's masses by row, and its rows whose node has one
    // neighbour.
    std::uint64_t side_split_ = 0;
    std::size_t side_x_row_ = 0;
    std::vector<double> side_mass_;
    std::vector<std::size_t> side_single_;
    // Per edge: x's mass by id, the nodes of the ids past x's row's, and
    // the ids y's side touches with y's mass there.
    std::vector<double> x_mass_;
    std::vector<std::int64_t> new_node_;
    struct Touched {
        std::size_t id;
        std::int64_t node;
        double y_mass;
    };
    std::vector<Touched> touched_;

    // Distance table: rows are x's positions then x and y, columns y's
    // positions then x and y.
    std::vector<std::int64_t> rows_;
    std::vector<std::int64_t> cols_;
    NodeIndexMap row_index_;
    NodeIndexMap col_index_;
    // The transport's positions: rows and columns of the table.
    std::vector<std::size_t> a_;
    std::vector<std::size_t> b_;
    std::vector<std::int32_t> table_;
    BoundedHopDistances search_;
    // Many rows: each row's distances to the columns as one key, two bits
    // per column.
    std::vector<std::uint64_t> key_;
    std::vector<std::uint64_t> next_to_x_;
    std::vector<std::uint64_t> planes_;  // per column: its high bit plane over the rows, then its low one
    std::vector<std::uint64_t> moving_;  // the rows with mass to move
    ClassTable column_table_;
    std::vector<std::size_t> column_first_;  // each class of columns' first column
    std::vector<std::size_t> column_slot_;   // each column's class
    std::vector<double> merged_demand_;
    ClassTable class_table_;
    std::vector<std::size_t> class_row_;
    std::vector<double> class_supply_;
    std::vector<std::pair<std::size_t, std::size_t>> unknown_;
    std::vector<std::int32_t> bound_;
    std::vector<std::int64_t> deep_rows_;
    std::vector<std::int64_t> deep_cols_;
    std::vector<std::int32_t> deep_row_of_;
    std::vector<std::int32_t> deep_col_of_;
    std::vector<std::int32_t> deep_table_;

    std::vector<double> supply_;
    std::vector<double> demand_;
    std::vector<std::int32_t> cost_;
    IdenticalRows<std::int32_t> hop_rows_;
    TransportSolver<std::int32_t> solver_;
    // The tables of rows grouped by key: costs 0 to 3, a byte each.
    std::vector<std::int8_t> key_cost_;
    TransportSolver<std::int8_t> key_solver_;
    // Or as a network through x, y and a few hubs among x's rows: the rows
    // they are, the ways out of them per column and per class of columns,
    // into them per class of rows, the nearest way by the ways in, and the
    // pairs nearer than every way, by row.
    std::vector<std::size_t> through_rows_;
    std::vector<std::pair<std::int64_t, std::size_t>> middles_;  // (degree, row)
    std::uint64_t middles_side_ = 0;  // the side they were found for
    std::vector<std::int8_t> way_out_;
    std::vector<std::int8_t> way_out_class_;
    std::vector<std::int8_t> way_in_;
    std::vector<std::uint64_t> one_way_;
    std::vector<std::int32_t> nearest_at_;
    std::vector<std::uint64_t> nearest_;
    std::vector<std::uint32_t> arc_start_;
    std::vector<std::uint32_t> arc_col_;
    std::vector<std::int8_t> arc_cost_;
    TransitTransport transit_solver_;

    // With lengths.
    DistanceRows* all_rows_ = nullptr;
    BallDistances ball_distances_;
    BallDistances wide_distances_;
    // Whether the transport on the first balls' table asked for the wide
    // balls' table.
    bool widen_ = false;
    DistanceRows::Search row_search_;
    SettledPrefixes prefixes_;
    std::vector<double> lengths_table_;
    // With the balls: below each pair's entry, the bound under which no
    // path was left unmet (the entry itself where it is the distance); the
    // pairs open and short of what the potentials ask, and those searched.
    std::vector<double> lower_table_;
    struct Short {
        std::size_t row;
        std::size_t col;
        double enough;
    };
    std::vector<Short> short_;
    std::vector<BallDistances::Open> open_;
    // The rows and columns whose distances the transport reads.
    std::vector<std::size_t> wanted_row_;
    std::vector<std::size_t> wanted_col_;
    std::vector<unsigned char> seen_row_;
    std::vector<unsigned char> seen_col_;
    // The side the balls are around (the rows or the columns), and which
    // of its positions are wanted.
    std::vector<std::int64_t> ball_side_;
    std::vector<std::size_t> ball_wanted_;
    // Balls of a few nodes, then of more for the searches left (two sizes):
    // each kept while the next edges have the same side.
    MeetingBalls few_balls_;
    MeetingBalls balls_;
    MeetingBalls large_balls_;
    std::vector<double> meet_;  // per ball: the nearest meeting of the current search
    std::vector<std::size_t> unresolved_;
    std::vector<std::size_t> left_searches_;
    std::vector<double> real_cost_;
    IdenticalRows<double> real_rows_;
    TransportSolver<double> real_solver_;
    TransportSimplex simplex_;
};

class ExactKernel {
public:
    static constexpr const char* kW1Key = "w1";
    using Scratch = ExactScratch;

    // `lengths` null: hop counts. `rows`: whether to keep rows of every
    // distance (with lengths; true only where they fit `rows_bytes`), or
    // unset to leave it to DistanceRows::pay within `rows_bytes`.
    ExactKernel(const MeasureCsr& csr, const GraphCsr& graph, const double* lengths, const Components& components,
                std::optional<bool> rows = std::nullopt,
                std::int64_t rows_bytes = DistanceRows::kDefaultMaxBytes, bool balls = false)
        : csr_(csr),
          graph_(graph),
          lengths_(lengths),
          components_(components),
          rows_wanted_(rows),
          rows_bytes_(rows_bytes),
          balls_wanted_(balls) {}

    // (With the interpreter lock held: the rows' allocation may fail, a
    // MemoryError.) Which way to the distances depends on the graph and the
    // caller's options alone, never on the memory free at the moment: the
    // ways round differently.
    void prepare() {
        if (lengths_ == nullptr) return;
        // Lengths all the same (as a flow's first lengths are) are hop
        // counts times that length: the hop kernel's distances and
        // transport, W1 scaled, the curvature the hops' own.
        const std::int64_t entries = graph_.indptr[graph_.num_nodes()];
        if (entries > 0 && std::all_of(lengths_, lengths_ + entries, [this](double l) { return l == lengths_[0]; })) {
            unit_ = lengths_[0];
            return;
        }
        if (rows_wanted_ ? *rows_wanted_ : DistanceRows::pay(graph_, rows_bytes_)) {
            rows_ = std::make_unique<DistanceRows>(graph_, lengths_);
        } else if (balls_wanted_ && NodeBalls::fit(graph_)) {
            row_balls_ = std::make_unique<NodeBalls>(graph_, lengths_, NodeBalls::row_nodes(graph_));
            col_balls_ = std::make_unique<NodeBalls>(graph_, lengths_, NodeBalls::column_nodes(graph_));
            if (const std::uint32_t wide = NodeBalls::wide_nodes(graph_); wide > 0) {
                wide_balls_ = std::make_unique<NodeBalls>(graph_, lengths_, wide);
            }
        }
    }
    Scratch make_scratch() const {
        Scratch s;
        s.use_rows(rows_.get());
        if (row_balls_) {
            s.use_balls(row_balls_.get(), &row_balls_->new_worker(), col_balls_.get(), &col_balls_->new_worker());
            if (wide_balls_) s.use_wide_balls(wide_balls_.get(), &wide_balls_->new_worker(), &wide_balls_->new_worker());
        }
        return s;
    }
    // W1 is symmetric: computed from the end of higher degree (the smaller
    // on a tie), so that an edge gives the same value, bit for bit, in
    // either orientation, and so that a hub's side is the one kept from
    // edge to edge when the edges come grouped by that end.
    EdgeResult edge(Scratch& s, std::int64_t x, std::int64_t y) const {
        double d = 1.0;
        const std::int64_t dx = graph_.degree(x);
        const std::int64_t dy = graph_.degree(y);
        const std::int64_t given_x = x;
        const std::int64_t given_y = y;
        if (dy > dx || (dy == dx && y < x)) std::swap(x, y);
        double w1 = 0.0;
        try {
            w1 = s.w1(csr_, graph_, unit_ > 0 ? nullptr : lengths_, components_, x, y, d);
        } catch (const std::bad_alloc&) {
            throw EdgeOutOfMemory(given_x, given_y, dx, dy);
        }
        if (unit_ > 0) return {unit_ * w1, 1.0 - w1 / d};
        return {w1, 1.0 - w1 / d};
    }
    void edge_finished() const {}
    const MeasureCsr& csr() const { return csr_; }

private:
    MeasureCsr csr_;
    GraphCsr graph_;
    const double* lengths_;
    const Components& components_;
    std::optional<bool> rows_wanted_;
    std::int64_t rows_bytes_;
    std::unique_ptr<DistanceRows> rows_;
    bool balls_wanted_;
    std::unique_ptr<NodeBalls> row_balls_;
    std::unique_ptr<NodeBalls> col_balls_;
    std::unique_ptr<NodeBalls> wide_balls_;
    double unit_ = 0.0;  // the one length of every edge, where they are all the same
};

}  // namespace quennet
