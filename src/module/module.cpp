// The _quennet module: its docstring and the two registrations.
#include <pybind11/pybind11.h>

#include "batch/entry_points.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kResidualShellDoc = R"doc(
Compute residual-shell W1 upper bounds and curvature values for many edges.

All graph nodes must already be represented by contiguous integer indices
0..n-1. The measure arrays use CSR layout:
measure_indices[measure_indptr[x]:measure_indptr[x+1]] are support nodes for x,
and measure_values over the same range are their masses.
Set progress_interval > 0 to print a progress line every N completed edges.
)doc";

constexpr const char* kFastAlgo1Doc = R"doc(
Compute corrected fast Algorithm 1 W1 upper bounds for many unweighted edges.

The implementation matches algorithms.fast_upper_bound_algo1: it sums over
the common measure support excluding the edge endpoints. Curvature is returned
as 1 - W1 because each input edge has unweighted hop distance one.
)doc";

}  // namespace

PYBIND11_MODULE(_quennet, m) {
    m.doc() = "OpenMP curvature approximation kernels";

    m.def("compute_residual_shell", &quennet::compute_residual_shell, kResidualShellDoc, py::arg("edges"),
          py::arg("measure_indptr"), py::arg("measure_indices"), py::arg("measure_values"),
          py::arg("distances"), py::arg("l_shell") = 2, py::arg("rbar_mode") = "local-max",
          py::arg("tol") = 1e-12, py::arg("num_threads") = 0, py::arg("progress_interval") = 0);

    m.def("compute_fast_algo1", &quennet::compute_fast_algo1, kFastAlgo1Doc, py::arg("edges"),
          py::arg("measure_indptr"), py::arg("measure_indices"), py::arg("measure_values"),
          py::arg("tol") = 1e-12, py::arg("num_threads") = 0);
}
