#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds modularity_curve to the module.
void register_community(pybind11::module_& m);

}  // namespace quennet
