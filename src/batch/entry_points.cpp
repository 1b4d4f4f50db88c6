/*
 * Turns Python's arrays into a kernel and runs it over the edges. Each entry point takes
 * references to its arrays, checks them, builds the kernel from them and hands it to
 * run_edge_batch, which returns the result dict. The array parameters own the buffers, converted
 * copies included, and so must stay alive until the batch ends. The checks come first, so a
 * rejected call throws before a kernel or result array exists.
 */
#include "batch/entry_points.hpp"

#include "batch/validation.hpp"
#include "fast_algo1/fast_algo1.hpp"
#include "residual_shell/residual_shell.hpp"

namespace quennet {

namespace {

MeasureCsr measure_csr(const MeasureArrays& m) {
    return MeasureCsr{View1D<std::int64_t>(m.indptr), View1D<std::int64_t>(m.indices),
                      View1D<double>(m.values)};
}

}  // namespace

py::dict compute_residual_shell(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                                MassArray measure_values, MassArray distances, int l_shell,
                                const std::string& rbar_mode, double tol, int num_threads,
                                int progress_interval) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureArrays measures{array_ref(measure_indptr), array_ref(measure_indices),
                                 array_ref(measure_values)};
    const ArrayRef<double> distance_ref = array_ref(distances);
    check_residual_shell_inputs(edge_ref, measures, distance_ref, l_shell, rbar_mode, tol);

    ResidualShellInputs inputs;
    inputs.csr = measure_csr(measures);
    inputs.distances = View2D<double>(distance_ref);
    inputs.l_shell = l_shell;
    inputs.tol = tol;
    // The checks have left just two spellings, so whatever is not "global-diam" is "local-max".
    inputs.rbar_mode = rbar_mode == "global-diam" ? RbarMode::GlobalDiam : RbarMode::LocalMax;
    ResidualShellKernel kernel(inputs, progress_interval, edge_ref.extent[0]);
    // The kernel is a local passed by reference; the team has joined before this call returns, so
    // no worker outlives it.
    return run_edge_batch(edge_ref, kernel, num_threads);
}

py::dict compute_fast_algo1(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                            MassArray measure_values, double tol, int num_threads) {
    const ArrayRef<std::int64_t> edge_ref = array_ref(edges);
    const MeasureArrays measures{array_ref(measure_indptr), array_ref(measure_indices),
                                 array_ref(measure_values)};
    // With no distance matrix to give the node count, it comes from the length of measure_indptr,
    // less one.
    check_fast_algo1_inputs(edge_ref, measures, tol);

    FastAlgo1Kernel kernel(measure_csr(measures), tol);
    return run_edge_batch(edge_ref, kernel, num_threads);
}

}  // namespace quennet
