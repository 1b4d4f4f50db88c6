"""Lazy random-walk measures in the CSR layout the kernels read."""

from __future__ import annotations

from typing import Any

import numpy as np

from quennet._graph import SimpleGraph, as_simple_graph

Measures = tuple[np.ndarray, np.ndarray, np.ndarray]


def lazy_walk_measures(graph: Any, alpha: float = 0.5, weight: Any = None, *,
                       num_nodes: int | None = None) -> Measures:
    """Lazy random-walk measures of every node, as ``(measure_indptr,
    measure_indices, measure_values)``.

    Node v keeps mass ``alpha`` on itself and spreads ``1 - alpha`` over its
    neighbours, evenly or, with ``weight``, in proportion to the edge weights.
    An isolated node keeps all of its mass. Row v lists v first (left out when
    ``alpha`` is 0), then its neighbours in increasing order.

    ``graph`` is an (E, 2) integer edge array (nodes 0..n-1, n = ``num_nodes``
    or the largest node + 1), a scipy sparse adjacency matrix or a networkx
    graph (its nodes taken in ``G.nodes()`` order). Self-loops are ignored and
    repeated edges count once.
    """
    return measures_of(as_simple_graph(graph, weight, num_nodes), alpha)


def measures_of(g: SimpleGraph, alpha: float) -> Measures:
    if not 0.0 <= alpha <= 1.0:
        raise ValueError(f"alpha must lie in [0, 1], not {alpha}")
    a = g.adjacency()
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

    owner = np.repeat(np.arange(n), degree)
    offset = np.arange(a.indices.size) - a.indptr[owner]
    positions = indptr[owner] + has_self[owner] + offset
    indices[positions] = a.indices
    values[positions] = (1.0 - alpha) * a.data / strength[owner]
    return indptr, indices, values
