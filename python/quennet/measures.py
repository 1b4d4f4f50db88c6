"""Lazy random-walk measures in the CSR layout the kernels read."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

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


def measures_of(g: SimpleGraph, alpha: float) -> Measures:
    a = g.adjacency
    n = g.num_nodes
    degree = np.diff(a.indptr)
    isolated = degree == 0
    if g.weights is None:
        spread = np.repeat((1.0 - alpha) / np.maximum(degree, 1), degree)
    else:
        strength = np.bincount(np.repeat(np.arange(n), degree), weights=a.data, minlength=n)
        spread = (1.0 - alpha) * a.data / np.repeat(strength, degree)
    # Each row: the node's own entry (when it keeps mass), then its
    # neighbours' entries, which are the adjacency's row.
    has_self = isolated | (alpha > 0)
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(degree + has_self, out=indptr[1:])
    own = indptr[:-1][has_self]
    neighbour = np.ones(indptr[-1], dtype=bool)
    neighbour[own] = False
    indices = np.empty(indptr[-1], dtype=np.int64)
    indices[own] = np.flatnonzero(has_self)
    indices[neighbour] = a.indices
    values = np.empty(indptr[-1], dtype=np.float64)
    values[own] = np.where(isolated[has_self], 1.0, alpha)
    values[neighbour] = spread
    return indptr, indices, values
