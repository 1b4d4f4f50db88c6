/*
 * Sets up the kernel in two steps: construction only stores the inputs and progress settings,
 * while prepare() does the full matrix scan, and must precede the edges because they read the
 * radius it leaves in params_.
 */
#include "residual_shell/residual_shell.hpp"

#include <iostream>

#include "residual_shell/global_diameter.hpp"

namespace quennet {

ResidualShellKernel::ResidualShellKernel(const MeasureCsr& csr, const View2D<double>& distances,
                                         const ShellParams& params, int progress_interval,
                                         std::int64_t num_edges)
    : csr_(csr), distances_(distances), params_(params) {
    // A negative interval counts as 0, which turns progress lines off.
    progress_.interval = progress_interval > 0 ? static_cast<std::int64_t>(progress_interval) : 0;
    progress_.total = num_edges;
    progress_.stream = &std::cout;
}

void ResidualShellKernel::prepare() {
    params_.global_diameter =
        params_.rbar_mode == RbarMode::GlobalDiam ? compute_global_diameter(distances_) : 0.0;
    progress_.completed.store(0);
}

}  // namespace quennet
