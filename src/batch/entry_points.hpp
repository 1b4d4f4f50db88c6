// The two Python-callable entry points: checks, then the shared batch frame.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "batch/batch_frame.hpp"

namespace quennet {

// The side of the square distances array fixes the node count n, and measure_indptr must have n +
// 1 entries.
py::dict compute_residual_shell(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                                MassArray measure_values, MassArray distances, int l_shell,
                                const std::string& rbar_mode, double tol, int num_threads,
                                int progress_interval);

// A num_threads below 1 means OpenMP's maximum. The dict reports the resolved count even if fewer
// run: 8 threads for 20 edges start 2.
py::dict compute_fast_algo1(IndexArray edges, IndexArray measure_indptr, IndexArray measure_indices,
                            MassArray measure_values, double tol, int num_threads);

}  // namespace quennet
