"""Dense hop-distance matrices, and what they cost before they are built."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from quennet._graph import SimpleGraph, as_simple_graph
from quennet._memory import available_memory, human_bytes

NO_MATRIX = "quennet.curvature(graph) with method='residual-shell' and no distances needs no matrix"


def hop_distances(graph: Any, *, num_nodes: int | None = None) -> npt.NDArray[np.float64]:
    """The n x n float64 matrix of hop counts between all nodes, by
    breadth-first search; unreachable pairs are ``inf``. Edge weights are
    ignored. Raises ValueError, naming the size, when the matrix would not
    fit in the memory that the system, the process's address-space limit and
    its cgroup leave."""
    g = as_simple_graph(graph, None, num_nodes)
    check_matrix_fits(g)
    return distances_of(g)


def distances_of(g: SimpleGraph) -> npt.NDArray[np.float64]:
    from scipy.sparse.csgraph import shortest_path

    n = g.num_nodes
    if n == 0:
        return np.zeros((0, 0))
    result: npt.NDArray[np.float64] = shortest_path(g.adjacency.matrix(), method="D", directed=False, unweighted=True)
    return result


def matrix_bytes(num_nodes: int, num_edges: int) -> tuple[int, int]:
    """The matrix, and what the search allocates besides it: a CSR copy of
    the graph and a few arrays per node."""
    return 8 * num_nodes * num_nodes, 32 * num_edges + 64 * num_nodes


def check_matrix_fits(g: SimpleGraph) -> None:
    matrix, search = matrix_bytes(g.num_nodes, len(g.edges))
    available, limit = available_memory()
    if matrix + search > available:
        raise ValueError(f"hop_distances needs {human_bytes(matrix)} for {g.num_nodes} x {g.num_nodes} "
                          f"float64 distances, but only {human_bytes(available)} is available ({limit}); "
                          f"{NO_MATRIX}")
