#pragma once

#include <functional>
#include <optional>

#include <pybind11/pybind11.h>

#include "batch/py_frame.hpp"
#include "graph/diameter.hpp"

namespace quennet {

// Adds largest_finite_distance to the module.
void register_graph(pybind11::module_& m);

// The graph's largest finite hop distance, with the interpreter lock
// released and the search polled for Ctrl-C; raises what the poll caught.
DiameterResult interruptible_diameter(const GraphCsr& g, const Components& components, int num_threads,
                                      InterruptPoll& poll);

}  // namespace quennet
