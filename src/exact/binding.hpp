#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds compute_exact to the module.
void register_exact(pybind11::module_& m);

}  // namespace quennet
