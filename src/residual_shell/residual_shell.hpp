// Residual-shell upper bound on W1 for one edge, from a dense distance matrix.
//
// Support pairs are put into shells by their truncated distance k = 0..l_shell
// and swept greedily from shell 0 up, each move charged k per unit; whatever
// mass of x is left is charged at one residual radius.
#pragma once

#include <cstdint>
#include <vector>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"
#include "residual_shell/progress.hpp"

namespace quennet {

enum class RbarMode { LocalMax, GlobalDiam };

struct ResidualShellInputs {
    MeasureCsr csr;
    View2D<double> distances;
    int l_shell = 2;
    double tol = 1e-12;
    RbarMode rbar_mode = RbarMode::LocalMax;
    double global_diameter = 0.0;  // read only in RbarMode::GlobalDiam
};

// Positions in x's row and in y's row, not node indices.
struct ShellPair {
    std::int64_t i;
    std::int64_t j;
};

struct FarShellPair {
    std::int64_t k;
    ShellPair pair;
};

// Shells below this index are found by scanning a matrix of one-byte shell
// codes; pairs in higher shells, which only a large l_shell together with
// large distances can produce, are kept in one list and ordered by shell
// before they are swept. Memory therefore never depends on l_shell itself.
inline constexpr int kDirectShells = 64;

// One per worker and call. Per edge, contents are replaced and capacities
// kept.
//
// The shells are not stored as lists. Instead, shell_code holds one byte per
// candidate pair (row a of x's movable positions, column b of y's), the
// pair's shell when below kDirectShells; sweeping shell k visits the pairs
// whose code is k in row-major order, which is the order the shell's list
// would have.
struct ShellScratch {
    std::vector<double> x_left;
    std::vector<double> y_left;
    std::vector<std::int64_t> x_live;  // after the sweep: indices into x_movable
    std::vector<std::int64_t> y_live;  // and into y_movable
    std::vector<FarShellPair> far_shells;
    // Positions and nodes of each row that hold more than tol before the sweep.
    std::vector<std::int64_t> x_movable;
    std::vector<std::int64_t> x_movable_node;
    std::vector<std::int64_t> y_movable;
    std::vector<std::int64_t> y_movable_node;
    std::vector<unsigned char> shell_code;  // rows of code_stride bytes
    std::vector<double> pair_distance;      // the distance of each candidate pair, rows of |y_movable|
    std::vector<std::uint16_t> y_alive;     // per 16 columns: which can still move mass
    std::size_t code_stride = 0;
};

// Largest finite entry of the matrix, and 0.0 when none is above 0.0.
double compute_global_diameter(const View2D<double>& distances);

double residual_shell_edge_bound(const ResidualShellInputs& in, ShellScratch& scratch, std::int64_t x,
                                 std::int64_t y);

// The per-edge step of compute_residual_shell, for the shared batch runner.
class ResidualShellKernel {
public:
    using Scratch = ShellScratch;

    ResidualShellKernel(const ResidualShellInputs& inputs, int progress_interval, std::int64_t num_edges);

    // Runs with the interpreter lock held, before the clock starts.
    void prepare();

    Scratch make_scratch() const { return ShellScratch{}; }
    double edge_bound(Scratch& scratch, std::int64_t x, std::int64_t y) const {
        return residual_shell_edge_bound(inputs_, scratch, x, y);
    }
    double curvature(double w1, std::int64_t x, std::int64_t y) const {
        return 1.0 - w1 / inputs_.distances(x, y);
    }
    void edge_finished() const { report_progress(progress_); }
    const MeasureCsr& csr() const { return inputs_.csr; }

private:
    ResidualShellInputs inputs_;
    // The only state the workers share; changed by atomic increments only.
    mutable ProgressCounter progress_;
};

}  // namespace quennet
