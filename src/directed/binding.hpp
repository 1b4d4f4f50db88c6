#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds compute_directed to the module.
void register_directed(pybind11::module_& m);

}  // namespace quennet
