#pragma once

#include <pybind11/pybind11.h>

namespace quennet {

// Adds csv_rows to the module.
void register_output(pybind11::module_& m);

}  // namespace quennet
