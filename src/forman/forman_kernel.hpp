// Forman's curvature of an edge, and its augmented form.
//
// Unweighted: 4 - deg(x) - deg(y). With edge weights w and node weights 1
// (Sreejith et al. 2016): w_e (2 / w_e - sum over the other edges e' at x
// and at y of 1 / sqrt(w_e w_e')). Augmented (Samal et al. 2018): 4 -
// deg(x) - deg(y) + 3 t, t the triangles on the edge.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "batch/edge_batch.hpp"
#include "forman/neighbour_marks.hpp"
#include "graph/graph_csr.hpp"

namespace quennet {

// The kernels have no measures: the runner's cache hints read the
// adjacency's rows instead (the hints only compute addresses; the values'
// array is the indices' own memory, never read as doubles).
inline MeasureCsr adjacency_as_rows(const GraphCsr& g) {
    ArrayRef<double> values;
    values.data = reinterpret_cast<const double*>(g.indices.data);
    values.ndim = 1;
    values.extent[0] = g.indices.extent[0];
    return MeasureCsr{g.indptr, g.indices, values};
}

enum class FormanKind { Forman, Augmented };

class FormanKernel {
public:
    struct Scratch {
        std::optional<NeighbourMarks> marks;
    };

    // weights: one per adjacency entry (the same in both rows of an edge),
    // or null.
    FormanKernel(const GraphCsr& graph, const double* weights, FormanKind kind)
        : graph_(graph), weights_(weights), kind_(kind), rows_(adjacency_as_rows(graph)) {}

    // (With the interpreter lock held.) Per node, the sum of 1 / sqrt(w)
    // over its edges, in row order: an edge then costs two lookups, not
    // its ends' degrees, which at a hub would be the hub's degree per edge.
    void prepare() {
        if (weights_ == nullptr || kind_ != FormanKind::Forman) return;
        const std::int64_t n = graph_.num_nodes();
        inverse_roots_.assign(static_cast<std::size_t>(n), 0.0);
        for (std::int64_t v = 0; v < n; ++v) {
            double sum = 0.0;
            for (std::int64_t k = graph_.indptr[v]; k < graph_.indptr[v + 1]; ++k) {
                sum = sum + 1.0 / std::sqrt(weights_[k]);
            }
            inverse_roots_[static_cast<std::size_t>(v)] = sum;
        }
    }
    Scratch make_scratch() const {
        Scratch s;
        if (kind_ == FormanKind::Augmented) s.marks.emplace(graph_.num_nodes());
        return s;
    }
    EdgeResult edge(Scratch& s, std::int64_t x, std::int64_t y) const {
        const OrientedEdge e = orient(graph_, x, y);
        const double base = 4.0 - static_cast<double>(e.dx) - static_cast<double>(e.dy);
        if (kind_ == FormanKind::Augmented) {
            return {kNoW1, base + 3.0 * static_cast<double>(triangles(graph_, *s.marks, e))};
        }
        if (weights_ == nullptr) return {kNoW1, base};
        const double w = weights_[graph_.indptr[e.x] + (std::lower_bound(graph_.begin(e.x), graph_.end(e.x), e.y) -
                                                        graph_.begin(e.x))];
        const double root = std::sqrt(w);
        const double own = 1.0 / root;
        const double others = (inverse_roots_[static_cast<std::size_t>(e.x)] - own) +
                              (inverse_roots_[static_cast<std::size_t>(e.y)] - own);
        const double curvature = w * (2.0 / w - others / root);
        // Below about 1e-308, 2 / w and others / root overflow and their
        // difference is NaN: the same value, with w multiplied through first.
        if (std::isfinite(curvature)) return {kNoW1, curvature};
        return {kNoW1, 2.0 - others * root};
    }
    void edge_finished() const {}
    const MeasureCsr& csr() const { return rows_; }

    static constexpr double kNoW1 = std::numeric_limits<double>::quiet_NaN();

private:
    GraphCsr graph_;
    const double* weights_;
    FormanKind kind_;
    MeasureCsr rows_;
    std::vector<double> inverse_roots_;
};

}  // namespace quennet
