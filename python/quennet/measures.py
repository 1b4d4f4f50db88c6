"""Lazy random-walk measures in the CSR layout the kernels read."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from quennet import _from_graph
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


def measures_of(g: SimpleGraph, alpha: float, num_threads: int = 0) -> Measures:
    a = g.adjacency
    indptr, indices, values = _from_graph.lazy_walks(a.indptr, a.indices, a.data, alpha, num_threads)
    return indptr, indices, values
