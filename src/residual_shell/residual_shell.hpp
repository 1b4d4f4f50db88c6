// The per-edge step of compute_residual_shell: the residual-shell bound over
// a dense distance matrix, for the shared batch runner.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "batch/progress.hpp"
#include "batch/views.hpp"
#include "residual_shell/dense_source.hpp"
#include "residual_shell/sweep.hpp"

namespace quennet {

class ResidualShellKernel {
public:
    struct Scratch {
        ShellScratch shell;
        DenseDistanceSource source;
    };

    ResidualShellKernel(const MeasureCsr& csr, const View2D<double>& distances, const ShellParams& params,
                        int progress_interval, std::int64_t num_edges);

    // Runs with the interpreter lock held, before the clock starts: the
    // global diameter, when the radius needs it.
    void prepare();

    Scratch make_scratch() const { return Scratch{ShellScratch{}, DenseDistanceSource(distances_)}; }
    EdgeResult edge(Scratch& s, std::int64_t x, std::int64_t y) const {
        const double w1 = residual_shell_bound(csr_, params_, s.source, s.shell, x, y);
        return {w1, 1.0 - w1 / distances_(x, y)};
    }
    void edge_finished() const { report_progress(progress_); }
    const MeasureCsr& csr() const { return csr_; }

private:
    MeasureCsr csr_;
    View2D<double> distances_;
    ShellParams params_;
    // The only state the workers share; changed by atomic increments only.
    mutable ProgressCounter progress_;
};

}  // namespace quennet
