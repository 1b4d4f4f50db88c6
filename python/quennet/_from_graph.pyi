"""Curvature kernels that search the graph for the hop distances they need"""

from collections.abc import Callable
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import numpy.typing as npt
from _quennet import EdgeBatchResult

def compute_residual_shell(
    edges: npt.ArrayLike,
    measure_indptr: npt.ArrayLike,
    measure_indices: npt.ArrayLike,
    measure_values: npt.ArrayLike,
    adjacency_indptr: npt.ArrayLike,
    adjacency_indices: npt.ArrayLike,
    l_shell: SupportsInt | SupportsIndex = 2,
    rbar_mode: str | bytes = "local-max",
    tol: SupportsFloat | SupportsIndex = 1e-12,
    num_threads: SupportsInt | SupportsIndex = 0,
    progress: int | Callable[[int, int], object] | None = None,
) -> EdgeBatchResult:
    """Residual-shell W1 upper bounds and curvatures, hop distances searched in the graph."""

def largest_finite_distance(
    adjacency_indptr: npt.ArrayLike,
    adjacency_indices: npt.ArrayLike,
    num_threads: SupportsInt | SupportsIndex = 0,
) -> tuple[int, int]:
    """The largest finite hop distance and the number of breadth-first searches it took."""

def team_size(num_threads: SupportsInt | SupportsIndex, num_edges: SupportsInt | SupportsIndex) -> int:
    """The threads a call over num_edges edges asked for num_threads runs on."""

def simple_graph(
    edges: npt.ArrayLike,
    num_nodes: SupportsInt | SupportsIndex,
    weights: npt.ArrayLike | None = None,
    lengths: npt.ArrayLike | None = None,
    num_threads: SupportsInt | SupportsIndex = 0,
) -> dict[str, Any]:
    """The simple undirected graph of an edge list: edges, weights, lengths, locality order, adjacency."""

def lazy_walks(
    adjacency_indptr: npt.ArrayLike,
    adjacency_indices: npt.ArrayLike,
    adjacency_weights: npt.ArrayLike | None = None,
    alpha: SupportsFloat | SupportsIndex = 0.5,
    num_threads: SupportsInt | SupportsIndex = 0,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Lazy random-walk measures from a symmetric CSR adjacency with sorted rows."""

def compute_fast_algo1(
    edges: npt.ArrayLike,
    measure_indptr: npt.ArrayLike,
    measure_indices: npt.ArrayLike,
    measure_values: npt.ArrayLike,
    tol: SupportsFloat | SupportsIndex = 1e-12,
    num_threads: SupportsInt | SupportsIndex = 0,
    progress: Callable[[int, int], object] | None = None,
) -> EdgeBatchResult:
    """Corrected fast Algorithm 1 bounds, as _quennet's, in one interruptible call."""

def unpermute(values: npt.ArrayLike, order: npt.ArrayLike, num_threads: SupportsInt | SupportsIndex = 0) -> Any:
    """out[order[i]] = values[i] for a 1-D float64 or 2-D int64 array."""

def compute_exact(
    edges: npt.ArrayLike,
    measure_indptr: npt.ArrayLike,
    measure_indices: npt.ArrayLike,
    measure_values: npt.ArrayLike,
    adjacency_indptr: npt.ArrayLike,
    adjacency_indices: npt.ArrayLike,
    adjacency_lengths: npt.ArrayLike | None = None,
    tol: SupportsFloat | SupportsIndex = 1e-12,
    num_threads: SupportsInt | SupportsIndex = 0,
    progress: Callable[[int, int], object] | None = None,
    *,
    distance_rows: bool | None = None,
    rows_memory: SupportsInt | SupportsIndex = 536870912,
    node_balls: bool = False,
) -> dict[str, Any]:
    """Exact W1 and curvatures, hop distances or shortest-path lengths searched in the graph."""

def compute_forman(
    edges: npt.ArrayLike,
    adjacency_indptr: npt.ArrayLike,
    adjacency_indices: npt.ArrayLike,
    method: str = "forman",
    adjacency_weights: npt.ArrayLike | None = None,
    num_threads: SupportsInt | SupportsIndex = 0,
    progress: Callable[[int, int], object] | None = None,
) -> dict[str, Any]:
    """Forman, augmented Forman or balanced Forman curvature of each edge."""

def compute_directed(
    arcs: npt.ArrayLike,
    out_indptr: npt.ArrayLike,
    out_indices: npt.ArrayLike,
    out_lengths: npt.ArrayLike | None,
    in_indptr: npt.ArrayLike,
    in_indices: npt.ArrayLike,
    in_lengths: npt.ArrayLike | None,
    in_walk_indptr: npt.ArrayLike,
    in_walk_indices: npt.ArrayLike,
    in_walk_values: npt.ArrayLike,
    out_walk_indptr: npt.ArrayLike,
    out_walk_indices: npt.ArrayLike,
    out_walk_values: npt.ArrayLike,
    tol: SupportsFloat | SupportsIndex = 1e-12,
    num_threads: SupportsInt | SupportsIndex = 0,
    progress: Callable[[int, int], object] | None = None,
) -> dict[str, Any]:
    """Exact W1 and Ollivier's curvature of each arc of a directed graph."""

def balanced_forman_with_pairs(
    adjacency_indptr: npt.ArrayLike,
    adjacency_indices: npt.ArrayLike,
    targets: npt.ArrayLike,
    pair_indptr: npt.ArrayLike,
    pairs: npt.ArrayLike,
    num_threads: SupportsInt | SupportsIndex = 0,
) -> npt.NDArray[np.float64]:
    """Balanced Forman curvature of each target edge with each of its pairs added."""

def csv_rows(
    sources: npt.ArrayLike,
    targets: npt.ArrayLike,
    w1: npt.ArrayLike,
    curvatures: npt.ArrayLike,
    num_threads: SupportsInt | SupportsIndex = 0,
) -> bytes:
    """CSV rows of integer labels and shortest round-trip doubles."""

def modularity_curve(
    edges: npt.ArrayLike,
    lengths: npt.ArrayLike,
    num_nodes: SupportsInt | SupportsIndex,
    weights: npt.ArrayLike | None = None,
) -> dict[str, Any]:
    """The modularity of the components left by cutting the edges longer than each distinct length."""
