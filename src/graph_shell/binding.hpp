#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds compute_residual_shell (from the graph) to the module.
void register_graph_shell(pybind11::module_& m);

}  // namespace quennet
