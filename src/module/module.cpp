// The _quennet module: its docstring and one registration per kernel.
#include <pybind11/pybind11.h>

#include "fast_algo1/binding.hpp"
#include "residual_shell/binding.hpp"

PYBIND11_MODULE(_quennet, m) {
    m.doc() = "OpenMP curvature approximation kernels";
    quennet::register_residual_shell(m);
    quennet::register_fast_algo1(m);
}
