// The residual radius of "global-diam" for a dense distance matrix.
#pragma once

#include "batch/views.hpp"

namespace quennet {

// Largest finite entry of the matrix, and 0.0 when none is above 0.0.
double compute_global_diameter(const View2D<double>& distances);

}  // namespace quennet
