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

// Shells below this index are sorted by counting; pairs in higher shells,
// which only a large l_shell together with large distances can produce, are
// kept in one list and ordered by shell before the sweep. Memory therefore
// never depends on l_shell itself.
inline constexpr int kDirectShells = 64;

// One per worker and call. Per edge, contents are replaced and capacities
// kept. The shells are held as one array of pairs sorted by shell (stable,
// so each shell keeps the row-major order of (i, j)), with shell k at
// positions shell_start[k] .. shell_start[k + 1] - 1.
struct ShellScratch {
    explicit ShellScratch(int l_shell);

    int direct_shells;  // min(l_shell + 1, kDirectShells)
    std::vector<double> x_left;
    std::vector<double> y_left;
    std::vector<std::int64_t> x_live;
    std::vector<std::int64_t> y_live;
    std::vector<ShellPair> shells;
    std::vector<std::int64_t> shell_start;  // direct_shells + 1 entries
    std::vector<FarShellPair> far_shells;
    // Positions and nodes of each row that hold more than tol before the sweep.
    std::vector<std::int64_t> x_movable;
    std::vector<std::int64_t> x_movable_node;
    std::vector<std::int64_t> y_movable;
    std::vector<std::int64_t> y_movable_node;
    std::vector<std::int64_t> y_offset;  // byte offset of each movable y node's column
    std::vector<unsigned char> shell_code;  // per candidate pair, row-major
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

    Scratch make_scratch() const { return ShellScratch(inputs_.l_shell); }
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
