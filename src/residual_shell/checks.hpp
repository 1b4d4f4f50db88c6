// Input checks of compute_residual_shell, and the two parameter checks that
// every residual-shell entry point shares.
#pragma once

#include <cstdint>
#include <string>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"
#include "residual_shell/sweep.hpp"

namespace quennet {

void check_l_shell(int l_shell);
// Byte for byte: no trimming, no case folding.
RbarMode check_rbar_mode(const std::string& rbar_mode);

void check_residual_shell_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures,
                                 const ArrayRef<double>& distances, int l_shell, const std::string& rbar_mode,
                                 double tol);

}  // namespace quennet
