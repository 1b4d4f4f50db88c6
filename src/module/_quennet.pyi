"""OpenMP curvature approximation kernels"""

from typing import SupportsFloat, SupportsIndex, SupportsInt, TypedDict

import numpy as np
import numpy.typing as npt

class EdgeBatchResult(TypedDict):
    w1_upper_bounds: npt.NDArray[np.float64]
    curvatures: npt.NDArray[np.float64]
    edge_time_seconds: npt.NDArray[np.float64]
    elapsed_seconds: float
    sum_edge_time_seconds: float
    num_threads: int

def compute_residual_shell(
    edges: npt.ArrayLike,
    measure_indptr: npt.ArrayLike,
    measure_indices: npt.ArrayLike,
    measure_values: npt.ArrayLike,
    distances: npt.ArrayLike,
    l_shell: SupportsInt | SupportsIndex = 2,
    rbar_mode: str | bytes = "local-max",
    tol: SupportsFloat | SupportsIndex = 1e-12,
    num_threads: SupportsInt | SupportsIndex = 0,
    progress_interval: SupportsInt | SupportsIndex = 0,
) -> EdgeBatchResult:
    """Compute residual-shell W1 upper bounds and curvature values for many edges."""

def compute_fast_algo1(
    edges: npt.ArrayLike,
    measure_indptr: npt.ArrayLike,
    measure_indices: npt.ArrayLike,
    measure_values: npt.ArrayLike,
    tol: SupportsFloat | SupportsIndex = 1e-12,
    num_threads: SupportsInt | SupportsIndex = 0,
) -> EdgeBatchResult:
    """Compute corrected fast Algorithm 1 W1 upper bounds for many unweighted edges."""
