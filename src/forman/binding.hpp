#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds compute_forman to the module.
void register_forman(pybind11::module_& m);

}  // namespace quennet
