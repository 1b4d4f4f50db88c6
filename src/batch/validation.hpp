// Input checks. They run with the interpreter lock held, before anything is
// allocated, and throw std::invalid_argument with the message of the first
// failing check. A batch that passes them may be read without bounds checks.
#pragma once

#include <cstdint>
#include <string>

#include "batch/views.hpp"

namespace quennet {

struct MeasureArrays {
    ArrayRef<std::int64_t> indptr;
    ArrayRef<std::int64_t> indices;
    ArrayRef<double> values;
};

void check_residual_shell_inputs(const ArrayRef<std::int64_t>& edges, const MeasureArrays& measures,
                                 const ArrayRef<double>& distances, int l_shell,
                                 const std::string& rbar_mode, double tol);

void check_fast_algo1_inputs(const ArrayRef<std::int64_t>& edges, const MeasureArrays& measures,
                             double tol);

}  // namespace quennet
