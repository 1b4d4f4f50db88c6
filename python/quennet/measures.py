"""Lazy random-walk measures in the CSR layout the kernels read."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from scipy import sparse

from quennet._graph import SimpleGraph, as_simple_graph

Measures = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]


def lazy_walk_measures(graph: Any, alpha: float = 0.5, weight: Any = None, *,
                       num_nodes: int | None = None) -> Measures:
    """Lazy random-walk measures of every node, as ``(measure_indptr,
    measure_indices, measure_values)``.

    Node v keeps mass ``alpha`` on itself and spreads ``1 - alpha`` over its
    neighbours, evenly or, with ``weight``, in proportion to the edge weights.
    An isolated node keeps all of its mass. Row v lists v first (left out when
    ``alpha`` is 0), then its neighbours in increasing order.

    ``graph`` is anything :func:`quennet.curvature` accepts (its nodes taken
    in their order: ``G.nodes()`` for networkx, first appearance for a
    DataFrame). Self-loops are ignored and repeated edges count once.
    """
    return measures_of(as_simple_graph(graph, weight, num_nodes), check_alpha(alpha))


def check_alpha(alpha: Any) -> float:
    value = float(alpha)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"alpha must lie in [0, 1], not {alpha!r}")
    return value


def measures_of(g: SimpleGraph, alpha: float, adjacency: sparse.csr_matrix | None = None) -> Measures:
    a = g.adjacency() if adjacency is None else adjacency
    n = g.num_nodes
    degree = np.diff(a.indptr)
    strength = np.asarray(a.sum(axis=1)).ravel()
    isolated = degree == 0
    has_self = isolated | (alpha > 0)
    lengths = degree + has_self
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = np.empty(indptr[-1], dtype=np.int64)
    values = np.empty(indptr[-1], dtype=np.float64)

    self_pos = indptr[:-1][has_self]
    indices[self_pos] = np.flatnonzero(has_self)
    values[self_pos] = np.where(isolated[has_self], 1.0, alpha)

    # Every neighbour entry lands right after its row's own entry, if any.
    owner = np.repeat(np.arange(n), degree)
    positions = np.arange(a.indices.size) + (indptr[:-1] - a.indptr[:-1] + has_self)[owner]
    indices[positions] = a.indices
    values[positions] = (1.0 - alpha) * a.data / strength[owner]
    return indptr, indices, values
