// Corrected fast Algorithm 1 upper bound on W1 for one unweighted edge: a
// closed formula over the common support of the two measures, endpoints
// excluded. Needs no distance matrix.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "measures/node_mass_map.hpp"

namespace quennet {

// One per worker and call; the maps keep their storage from edge to edge.
struct Algo1Scratch {
    NodeMassMap x_mass;
    NodeMassMap y_mass;
};

// Requires x != y and rows that passed the input checks.
double fast_algo1_edge_bound(const MeasureCsr& csr, std::int64_t x, std::int64_t y, double tol,
                             Algo1Scratch& scratch);

// The per-edge step of compute_fast_algo1, for the shared batch runner.
class FastAlgo1Kernel {
public:
    using Scratch = Algo1Scratch;

    FastAlgo1Kernel(const MeasureCsr& csr, double tol) : csr_(csr), tol_(tol) {}

    void prepare() {}
    Scratch make_scratch() const { return Algo1Scratch{}; }
    // Every input edge has hop distance one.
    EdgeResult edge(Scratch& scratch, std::int64_t x, std::int64_t y) const {
        const double w1 = fast_algo1_edge_bound(csr_, x, y, tol_, scratch);
        return {w1, 1.0 - w1};
    }
    void edge_finished() const {}
    const MeasureCsr& csr() const { return csr_; }

private:
    MeasureCsr csr_;
    double tol_;
};

}  // namespace quennet
