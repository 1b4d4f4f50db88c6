// compute_residual_shell as Python sees it: the parameter list, the
// docstring, the checks, then the shared batch frame.
#include "residual_shell/binding.hpp"

#include <string>

#include "batch/py_frame.hpp"
#include "residual_shell/checks.hpp"
#include "residual_shell/residual_shell.hpp"

namespace quennet {

namespace {

constexpr const char* kDoc = R"doc(
Compute residual-shell W1 upper bounds and curvature values for many edges.

All graph nodes must already be represented by contiguous integer indices
0..n-1. The measure arrays use CSR layout:
measure_indices[measure_indptr[x]:measure_indptr[x+1]] are support nodes for x,
and measure_values over the same range are their masses.
Set progress_interval > 0 to print a progress line every N completed edges.
)doc";

// Array references and views are taken first, then checked, and only then handed to the kernel.
// The by-value array parameters keep the buffers alive until the batch returns.
py::dict compute_residual_shell(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                                MassArray measure_values, MassArray distances, int l_shell,
                                const std::string& rbar_mode, double tol, int num_threads,
                                int progress_interval) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureCsr measures = measure_csr(measure_indptr, measure_indices, measure_values);
    const ArrayRef<double> distance_ref = array_ref(distances);
    // Must come before the kernel is built: View2D needs distances to be two-dimensional, and
    // edge() divides by the distance of the edge's ends, which this check has found finite and
    // positive.
    check_residual_shell_inputs(edge_ref, measures, distance_ref, l_shell, rbar_mode, tol);

    ShellParams params;
    params.l_shell = l_shell;
    params.tol = tol;
    // The check above has already accepted the string; this second call is for the enum it
    // returns.
    params.rbar_mode = check_rbar_mode(rbar_mode);
    // The number of edges goes in as the total of the progress lines, so that the last edge gets a
    // line even when the interval does not divide it: 10 edges at interval 4 report at 4, 8 and
    // 10.
    ResidualShellKernel kernel(measures, View2D<double>(distance_ref), params, progress_interval,
                               edge_ref.extent[0]);
    return run_edge_batch(edge_ref, kernel, num_threads);
}

}  // namespace

void register_residual_shell(py::module_& m) {
    m.def("compute_residual_shell", &compute_residual_shell, kDoc, py::arg("edges"), py::arg("measure_indptr"),
          py::arg("measure_indices"), py::arg("measure_values"), py::arg("distances"), py::arg("l_shell") = 2,
          py::arg("rbar_mode") = "local-max", py::arg("tol") = 1e-12, py::arg("num_threads") = 0,
          py::arg("progress_interval") = 0);
}

}  // namespace quennet
