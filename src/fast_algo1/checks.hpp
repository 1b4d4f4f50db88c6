// Input checks of compute_fast_algo1.
#pragma once

#include <cstdint>

#include "batch/edge_batch.hpp"
#include "batch/views.hpp"

namespace quennet {

void check_fast_algo1_inputs(const ArrayRef<std::int64_t>& edges, const MeasureCsr& measures, double tol);

}  // namespace quennet
