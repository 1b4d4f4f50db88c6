#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds compute_fast_algo1 to the module.
void register_fast_algo1(pybind11::module_& m);

}  // namespace quennet
