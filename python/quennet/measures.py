"""Lazy random-walk measures in the CSR layout the kernels read."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from quennet import _from_graph
from quennet._graph import SimpleGraph, as_simple_graph

Measures = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]


WALKS: tuple[str, ...] = ("uniform", "weight", "exp")


def lazy_walk_measures(graph: Any, alpha: float = 0.5, weight: Any = None, *,
                       num_nodes: int | None = None, length: Any = None, walk: str | None = None,
                       exp_power: float = 2.0, exp_base: float = math.e) -> Measures:
    """Lazy random-walk measures of every node, as ``(measure_indptr,
    measure_indices, measure_values)``.

    Node v keeps mass ``alpha`` on itself and spreads ``1 - alpha`` over its
    neighbours: evenly (``walk="uniform"``, the default without ``weight``),
    in proportion to the edge weights (``walk="weight"``, the default with
    ``weight``), or in proportion to ``exp_base ** -(length ** exp_power)``
    (``walk="exp"``, with ``length``). An isolated node keeps all of its
    mass. Row v lists v first (left out when ``alpha`` is 0), then its
    neighbours in increasing order.

    ``graph`` is anything :func:`quennet.curvature` accepts (its nodes taken
    in their order: ``G.nodes()`` for networkx, first appearance for a
    DataFrame). Self-loops are ignored and repeated edges count once.
    """
    g = as_simple_graph(graph, weight, num_nodes, length=length)
    return measures_of(g, check_alpha(alpha), walk=check_walk(walk, weight, length), exp_power=exp_power,
                       exp_base=exp_base)


def check_walk(walk: Any, weight: Any, length: Any) -> str:
    """The walk asked for, or the default: in proportion to the weights when
    there are weights, else uniform."""
    if walk is None:
        return "weight" if weight is not None else "uniform"
    if walk not in WALKS:
        raise ValueError(f"walk must be one of {', '.join(WALKS)}, not {walk!r}")
    if walk == "weight" and weight is None:
        raise ValueError("walk='weight' needs weight=")
    if walk == "exp" and length is None:
        raise ValueError("walk='exp' needs length=: its masses are exp_base ** -(length ** exp_power)")
    return str(walk)


def check_alpha(alpha: Any) -> float:
    value = float(alpha)
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"alpha must lie in [0, 1], not {alpha!r}")
    return value


def measures_of(g: SimpleGraph, alpha: float, num_threads: int = 0, walk: str = "weight",
                exp_power: float = 2.0, exp_base: float = math.e) -> Measures:
    """``walk="weight"`` spreads in proportion to the graph's weights when it
    has them (evenly otherwise)."""
    a = g.adjacency
    spread = None
    if walk == "weight":
        spread = a.data
    elif walk == "exp":
        assert a.lengths is not None
        spread = exp_masses(a.indptr, a.lengths, exp_power, exp_base)
    indptr, indices, values = _from_graph.lazy_walks(a.indptr, a.indices, spread, alpha, num_threads)
    return indptr, indices, values


def exp_masses(indptr: npt.NDArray[np.int64], lengths: npt.NDArray[np.float64], power: float,
               base: float) -> npt.NDArray[np.float64]:
    """base ** -(length ** power) per adjacency entry, each node's taken
    relative to its nearest neighbour's where its largest would be below
    the normal range (long edges: the bridges a Ricci flow stretches).

    The walk is in proportion to these masses, so a node's masses may be
    multiplied by any common factor: ``base ** -(length ** power - least)``,
    with ``least`` the node's smallest ``length ** power``, gives its nearest
    neighbour mass 1 and no mass underflows that matters. Nodes whose masses
    are normal keep the plain form, bit for bit."""
    if not (math.isfinite(power) and power > 0 and math.isfinite(base) and base > 1):
        raise ValueError(f"exp_power must be positive and exp_base above 1, not {power!r} and {base!r}")
    with np.errstate(over="ignore", under="ignore"):
        exponents = np.power(lengths, float(power))
        masses: npt.NDArray[np.float64] = np.power(float(base), -exponents)
    degree = np.diff(indptr)
    if not len(masses):
        return masses
    starts = indptr[:-1][degree > 0]
    largest = np.maximum.reduceat(masses, starts)
    small = largest < np.finfo(np.float64).tiny
    if small.any():
        counts = degree[degree > 0]
        per_entry = np.repeat(np.where(small, np.minimum.reduceat(exponents, starts), 0.0), counts)
        shortest = np.repeat(np.minimum.reduceat(lengths, starts), counts)
        shifted = np.repeat(small, counts)
        with np.errstate(over="ignore", under="ignore", invalid="ignore"):
            # Where even the least power overflows, a longer edge's mass
            # relative to the shortest is base ** -(inf * ((l / least) **
            # power - 1)): nothing.
            relative = np.where(np.isinf(per_entry), np.where(lengths == shortest, 0.0, np.inf),
                                exponents - per_entry)
            masses = np.where(shifted, np.power(float(base), -relative), masses)
    return masses
