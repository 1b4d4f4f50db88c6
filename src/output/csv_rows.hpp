// CSV rows of integer labels and doubles, formatted on every core: the
// command line's output for files whose node labels are plain integers.
#pragma once

#include <cstdint>
#include <string>

namespace quennet {

// "source,target,w1,curvature\n" per row: labels in decimal, doubles in the
// shortest form that reads back to the same double ("inf", "-inf", "nan"
// for those). Rows [0, count) of the four arrays.
std::string csv_rows(const std::int64_t* sources, const std::int64_t* targets, const double* w1,
                     const double* curvatures, std::int64_t count, int team);

}  // namespace quennet
