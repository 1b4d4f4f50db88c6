"""Curvature of the arcs of a directed graph (``curvature(..., directed=True)``).

For an arc x -> y, the walk at x keeps ``alpha`` on x and spreads the rest
over the nodes with an arc into x; the walk at y over the nodes y has an
arc to; mass moves along directed shortest paths. This is the usual
convention of Ollivier curvature on directed networks (as in Eidi and
Jost's curvature of directed hypergraphs, 2020): the mass at x comes in
from where x is reached, the mass at y goes on to where y leads, so the
transport runs with the arc, and every cost is finite, since u -> x -> y ->
v is always a path. (Taking the
out-neighbours at both ends, the other convention one meets, leaves
costs infinite wherever no path returns.) A node with no arc in (a
source) keeps all its walk's mass at x, as a node without neighbours does
in the undirected walk; likewise a head with no arc out (a sink).

Arcs in both directions are two arcs with their own curvatures; repeated
arcs in the same direction merge (weights add, the shortest length stays);
self-loops are dropped.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, _check_values, _is_dataframe, _is_networkx_graph, _is_sparse
from quennet._progress import Bar
from quennet.measures import exp_masses
from quennet.methods import length_scale

# The methods with a directed form here.
DIRECTED_METHODS = ("exact", "forman")


@dataclass(frozen=True)
class Arcs:
    """A simple directed graph on the nodes 0..n-1: each arc once, in the
    order first met; ``out_*`` the arcs as a CSR with sorted rows and
    ``out_arc`` each entry's arc, ``in_*`` the transpose."""

    num_nodes: int
    arcs: IntArray
    labels: Sequence[Hashable] | None
    weights: FloatArray | None
    lengths: FloatArray | None
    out_indptr: IntArray
    out_indices: IntArray
    out_arc: IntArray
    in_indptr: IntArray
    in_indices: IntArray
    in_arc: IntArray

    def node_labels(self) -> list[Hashable]:
        return list(range(self.num_nodes)) if self.labels is None else list(self.labels)


def simple_arcs(num_nodes: int, pairs: IntArray, weights: FloatArray | None, lengths: FloatArray | None,
                labels: Sequence[Hashable] | None) -> Arcs:
    keep = pairs[:, 0] != pairs[:, 1]
    pairs, weights = pairs[keep], None if weights is None else weights[keep]
    lengths = None if lengths is None else lengths[keep]
    n = np.int64(max(num_nodes, 1))
    keys = pairs[:, 0] * n + pairs[:, 1]
    unique, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    # Arcs in the order first met; the CSR in key order (tail, then head).
    order = np.argsort(first, kind="stable")
    arc_of_key = np.empty(len(unique), dtype=np.int64)
    arc_of_key[order] = np.arange(len(unique), dtype=np.int64)
    arcs = np.ascontiguousarray(pairs[first[order]])
    merged_weights: FloatArray | None = None
    if weights is not None:
        merged_weights = np.bincount(arc_of_key[inverse], weights=weights, minlength=len(unique)).astype(np.float64)
    merged_lengths = None
    if lengths is not None:
        merged_lengths = np.full(len(unique), np.inf)
        np.minimum.at(merged_lengths, arc_of_key[inverse], lengths)
    tails, heads = unique // n, unique % n
    out_indptr = np.zeros(num_nodes + 1, dtype=np.int64)
    np.cumsum(np.bincount(tails, minlength=num_nodes), out=out_indptr[1:])
    transpose = np.lexsort((tails, heads))
    in_indptr = np.zeros(num_nodes + 1, dtype=np.int64)
    np.cumsum(np.bincount(heads, minlength=num_nodes), out=in_indptr[1:])
    return Arcs(num_nodes, arcs, labels, merged_weights, merged_lengths, out_indptr,
                np.ascontiguousarray(heads), arc_of_key, in_indptr, np.ascontiguousarray(tails[transpose]),
                arc_of_key[transpose])


def as_arcs(graph: Any, weight: Any, length: Any, num_nodes: int | None) -> Arcs:
    """The arcs of a networkx graph (an undirected one's edges both ways), an
    (E, 2) array of arcs, a scipy sparse matrix (entry (i, j): the arc i ->
    j) or a DataFrame of arcs (source, target)."""
    if _is_sparse(graph):
        coo = graph.tocoo()
        pairs = np.stack([coo.row, coo.col], axis=1).astype(np.int64)
        data = coo.data.astype(np.float64)
        return simple_arcs(coo.shape[0], pairs, _check_values(data, "weight") if weight else None,
                           _check_values(data, "length") if length else None, None)
    if _is_networkx_graph(graph):
        labels = list(graph.nodes())
        index = {node: i for i, node in enumerate(labels)}
        listed = list(graph.edges(data=True))
        if not graph.is_directed():
            listed += [(v, u, d) for u, v, d in listed]
        pairs = np.array([(index[u], index[v]) for u, v, _ in listed], dtype=np.int64).reshape(-1, 2)

        def attribute(name: Any, what: str) -> FloatArray | None:
            if name is None:
                return None
            return _check_values(np.array([float(d.get(name, 1.0)) for _, _, d in listed]), what)

        identity = all(isinstance(v, int) and v == i for i, v in enumerate(labels))
        return simple_arcs(len(labels), pairs, attribute(weight, "weight"), attribute(length, "length"),
                           None if identity else labels)
    if _is_dataframe(graph):
        import pandas as pd

        columns = list(graph.columns)
        source, target = ((graph["source"], graph["target"]) if "source" in columns and "target" in columns
                          else (graph.iloc[:, 0], graph.iloc[:, 1]))
        codes, uniques = pd.factorize(np.column_stack([source.to_numpy(), target.to_numpy()]).ravel())

        def column(name: Any, what: str) -> FloatArray | None:
            if name is None:
                return None
            if name not in columns:
                raise ValueError(f"{what} column {name!r} is not in the DataFrame")
            return _check_values(graph[name].to_numpy(dtype=np.float64), what)

        return simple_arcs(len(uniques), codes.reshape(-1, 2).astype(np.int64), column(weight, "weight"),
                           column(length, "length"), list(uniques))
    pairs = np.asarray(graph)
    if pairs.ndim != 2 or pairs.shape[1] != 2 or (pairs.size and not np.issubdtype(pairs.dtype, np.integer)):
        raise TypeError("a directed graph must be an (E, 2) integer array of arcs, a scipy sparse matrix, a "
                        "networkx graph or a pandas DataFrame of arcs")
    pairs = pairs.astype(np.int64)
    if pairs.size and pairs.min() < 0:
        raise ValueError("arc arrays name nodes 0..n-1; found a negative node")
    top = int(pairs.max()) + 1 if pairs.size else 0
    n = top if num_nodes is None else int(num_nodes)
    if n < top:
        raise ValueError(f"num_nodes is {n} but the arcs name node {top - 1}")

    def per_arc(spec: Any, what: str) -> FloatArray | None:
        if spec is None:
            return None
        values = np.asarray(spec, dtype=np.float64)
        if values.shape != (len(pairs),):
            raise ValueError(f"{what} must hold one value per arc ({len(pairs)}), not shape {values.shape}")
        return _check_values(values, what)

    return simple_arcs(n, pairs, per_arc(weight, "weight"), per_arc(length, "length"), None)


def _walks(a: Arcs, side: str, alpha: float, walk: str, exp_power: float, exp_base: float,
           num_threads: int) -> tuple[IntArray, IntArray, FloatArray]:
    indptr, indices, arc = ((a.in_indptr, a.in_indices, a.in_arc) if side == "in"
                            else (a.out_indptr, a.out_indices, a.out_arc))
    spread = None
    if walk == "weight" and a.weights is not None:
        spread = np.ascontiguousarray(a.weights[arc])
    elif walk == "exp":
        assert a.lengths is not None
        spread = exp_masses(indptr, np.ascontiguousarray(a.lengths[arc]), exp_power, exp_base)
    return _from_graph.lazy_walks(indptr, indices, spread, alpha, num_threads)


def directed_curvature(graph: Any, method: str, alpha: float, weight: Any, length: Any, walk: str,
                       exp_power: float, exp_base: float, num_threads: int, progress: bool,
                       num_nodes: int | None) -> tuple[Arcs, FloatArray, FloatArray, float, int]:
    """The arcs, W1 (NaN for Forman), the curvatures, the kernel's seconds
    and its threads."""
    a = as_arcs(graph, weight, length, num_nodes)
    count = len(a.arcs)
    if method == "forman":
        return (a, np.full(count, np.nan), forman_of_arcs(a), 0.0, 1)
    if count == 0:
        return a, np.zeros(0), np.zeros(0), 0.0, 0
    out_lengths = in_lengths = None
    scale = 0
    if a.lengths is not None:
        scale = length_scale(a.lengths)
        scaled = a.lengths if scale == 0 else np.ldexp(a.lengths, -scale)
        out_lengths, in_lengths = np.ascontiguousarray(scaled[a.out_arc]), np.ascontiguousarray(scaled[a.in_arc])
    in_walks = _walks(a, "in", alpha, walk, exp_power, exp_base, num_threads)
    out_walks = _walks(a, "out", alpha, walk, exp_power, exp_base, num_threads)
    with Bar(progress, f"curvature ({method}, directed)", total=count, unit="arc", unit_scale=True) as bar:
        result = _from_graph.compute_directed(a.arcs, a.out_indptr, a.out_indices, out_lengths, a.in_indptr,
                                              a.in_indices, in_lengths, *in_walks, *out_walks,
                                              num_threads=num_threads,
                                              progress=lambda done, total: bar.advance_to(done))
    w1: FloatArray = result["w1"]
    if scale:
        with np.errstate(over="ignore"):
            w1 = np.ldexp(w1, scale)
    return a, w1, result["curvatures"], result["elapsed_seconds"], _from_graph.team_size(num_threads, count)


def forman_of_arcs(a: Arcs) -> FloatArray:
    """Sreejith et al.'s Forman curvature of an arc x -> y (2016, node
    weights 1): 2 - sqrt(w_e) (sum over the arcs into x and out of y of
    1 / sqrt(w)); unweighted, 2 - in-degree(x) - out-degree(y)."""
    x, y = a.arcs[:, 0], a.arcs[:, 1]
    if a.weights is None:
        into = np.diff(a.in_indptr).astype(np.float64)
        out = np.diff(a.out_indptr).astype(np.float64)
        kappa: FloatArray = 2.0 - into[x] - out[y]
        return kappa
    inverse_roots = 1.0 / np.sqrt(a.weights)
    into_sum = np.bincount(a.arcs[:, 1], weights=inverse_roots, minlength=a.num_nodes)
    out_sum = np.bincount(a.arcs[:, 0], weights=inverse_roots, minlength=a.num_nodes)
    with np.errstate(over="ignore", invalid="ignore"):
        weighted: FloatArray = 2.0 - np.sqrt(a.weights) * (into_sum[x] + out_sum[y])
    return weighted
