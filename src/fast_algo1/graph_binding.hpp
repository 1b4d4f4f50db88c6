#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds compute_fast_algo1, interruptible, to the graph module.
void register_fast_algo1_polled(pybind11::module_& m);

}  // namespace quennet
