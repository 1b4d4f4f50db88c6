// Pair distances of the residual shell read from a dense n x n matrix.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "batch/views.hpp"
#include "residual_shell/sweep.hpp"

namespace quennet {

class DenseDistanceSource {
public:
    // The radius reads the distances kept from classifying instead of the
    // matrix: random reads of a large matrix are the main cost of an edge.
    static constexpr bool kKeepsPairDistances = true;
    static constexpr bool kHopCounts = false;

    explicit DenseDistanceSource(const View2D<double>& distances) : dist_(distances) {}

    void begin_edge(ShellScratch& s, std::int64_t, std::int64_t) {
        x_nodes_ = s.x_movable_node.data();
        y_nodes_ = s.y_movable_node.data();
        mx_ = s.x_movable_node.size();
        my_ = s.y_movable_node.size();
        // The look-ups hit random lines of a matrix that may dwarf the caches,
        // so lines are asked for two rows ahead, which keeps many misses in
        // flight; these are the first two rows.
        for (std::size_t a = 0; a < mx_ && a < 2; ++a) {
            const double* first = dist_.row(x_nodes_[a]);
            for (std::size_t b = 0; b < my_; ++b) __builtin_prefetch(first + y_nodes_[b]);
        }
    }

    struct Row {
        const double* row;
        const double* next;
        const std::int64_t* y_nodes;

        double operator()(std::size_t b) const {
            __builtin_prefetch(next + y_nodes[b]);
            return row[y_nodes[b]];
        }
    };

    // While row a is read, the lines of row a + 2 are asked for; the last two
    // rows ask for their own lines again, which costs nothing.
    Row row(std::size_t a) const {
        return Row{dist_.row(x_nodes_[a]), dist_.row(x_nodes_[a + 2 < mx_ ? a + 2 : a]), y_nodes_};
    }

    // The largest of them does not depend on the order of the scan.
    double live_radius(const ShellScratch& s) const {
        double rbar = 0.0;
        for (const std::int64_t a : s.x_live) {
            const double* row = s.pair_distance.data() + static_cast<std::size_t>(a) * my_;
            for (const std::int64_t b : s.y_live) {
                const double v = row[b];
                if (std::isfinite(v) && v > rbar) rbar = v;
            }
        }
        return rbar;
    }

private:
    View2D<double> dist_;
    const std::int64_t* x_nodes_ = nullptr;
    const std::int64_t* y_nodes_ = nullptr;
    std::size_t mx_ = 0;
    std::size_t my_ = 0;
};

}  // namespace quennet
