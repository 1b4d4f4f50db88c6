#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds simple_graph and lazy_walks to the module.
void register_intake(pybind11::module_& m);

}  // namespace quennet
