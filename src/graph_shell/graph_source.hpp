// Pair distances of the residual shell found in the graph itself: for each
// edge, the hop distances between the nodes of x's and y's movable
// positions, searched only as far as the shells reach.
//
// Every pair within l_shell hops (or a little more, see the constructor)
// gets its exact distance; farther pairs stay unknown, which classifies them
// as they would be classified with the matrix: in no shell. The radius of "local-max" needs the largest
// distance between the positions still live after the sweep, all farther
// than the shells; the triangle inequality through the edge,
// d(u, v) <= d(u, x) + d(x, y) + d(y, v), usually pins it down without
// searching further (so x is also searched as a column and y as a row), and
// otherwise the live pairs left unknown are searched up to that bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "batch/expect.hpp"
#include "graph/components.hpp"
#include "graph/graph_csr.hpp"
#include "graph/hop_distances.hpp"
#include "graph/node_index_map.hpp"
#include "residual_shell/sweep.hpp"

namespace quennet {

class GraphDistanceSource {
public:
    static constexpr bool kKeepsPairDistances = false;
    static constexpr bool kHopCounts = true;

    // Searched as far as the shells reach, and at least one hop (the edge's
    // own distance); at least two when the radius is "local-max", since the
    // triangle bound through a graph edge between one-hop supports is three,
    // which then needs no search of its own.
    GraphDistanceSource(const GraphCsr& g, const Components& components, int l_shell, bool local_max)
        : g_(g), components_(components), radius_(std::max<std::int64_t>(l_shell, local_max ? 2 : 1)) {}

    void begin_edge(ShellScratch& s, std::int64_t x, std::int64_t y);

    // Unknown and unreachable pairs come out as -2 and -3, which no shell
    // admits, as no shell admits them with the matrix: farther than l_shell,
    // or infinite.
    struct Row {
        const std::int32_t* distances;
        const std::int32_t* col_of;
        std::size_t num_cols;

        std::int32_t operator()(std::size_t b) const {
            QUENNET_EXPECT(static_cast<std::size_t>(col_of[b]) < num_cols);
            return distances[col_of[b]];
        }
    };

    Row row(std::size_t a) const {
        QUENNET_EXPECT(a < row_of_.size() && static_cast<std::size_t>(row_of_[a]) < row_nodes_.size());
        return Row{table_.data() + static_cast<std::size_t>(row_of_[a]) * num_cols_, col_of_.data(), num_cols_};
    }

    double live_radius(const ShellScratch& s);

    // d(x, y) of the current edge.
    std::int64_t edge_distance() const { return edge_distance_; }

private:
    std::int32_t& entry(std::size_t row, std::size_t col) {
        QUENNET_EXPECT(row < row_nodes_.size() && col < num_cols_);
        return table_[row * num_cols_ + col];
    }

    // The distinct nodes of one side's movable positions, then `extra`;
    // `of` maps each position to its node's index.
    static std::int32_t index_nodes(const std::vector<std::int64_t>& movable_nodes, std::int64_t extra,
                                    NodeIndexMap& index, std::vector<std::int64_t>& nodes,
                                    std::vector<std::int32_t>& of);

    const GraphCsr& g_;
    const Components& components_;
    std::int64_t radius_;
    BoundedHopDistances search_;

    NodeIndexMap row_index_;
    NodeIndexMap col_index_;
    std::vector<std::int64_t> row_nodes_;  // x's side, then y
    std::vector<std::int64_t> col_nodes_;  // y's side, then x
    std::vector<std::int32_t> row_of_;     // per movable position of x
    std::vector<std::int32_t> col_of_;     // per movable position of y
    // What the two sides were made of, last edge.
    std::vector<std::int64_t> last_x_nodes_;
    std::vector<std::int64_t> last_y_nodes_;
    std::int64_t last_x_ = -1;
    std::int64_t last_y_ = -1;
    std::size_t num_cols_ = 0;
    std::int32_t y_row_ = 0;
    std::int32_t x_col_ = 0;
    std::vector<std::int32_t> table_;
    std::int64_t edge_distance_ = 0;

    // The live pairs whose distance is still unknown, and their search.
    std::vector<std::pair<std::int32_t, std::int32_t>> unknown_;
    std::vector<std::int32_t> deep_row_pos_;
    std::vector<std::int32_t> deep_col_pos_;
    std::vector<std::int64_t> deep_rows_;
    std::vector<std::int64_t> deep_cols_;
    std::vector<std::int32_t> deep_table_;
};

}  // namespace quennet
