"""One internal form for every kind of graph the package accepts.

Every graph is taken as simple and undirected: each pair of distinct nodes
joined by at least one edge, in either direction and under any key, is one
edge, in the orientation in which it was first met; the weights of the edges
so merged add up; self-loops are dropped.
"""

from __future__ import annotations

import operator
import sys
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import Any

import numpy as np
import numpy.typing as npt
from scipy import sparse

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False)
class Adjacency:
    """A symmetric CSR adjacency with sorted rows; entries are the weights,
    1.0 if unweighted. The graph kernel reads it as int64 (``int64()``)."""

    indptr: npt.NDArray[np.integer[Any]]
    indices: npt.NDArray[np.integer[Any]]
    data: FloatArray

    @cached_property
    def int64(self) -> tuple[IntArray, IntArray]:
        return self.indptr.astype(np.int64), self.indices.astype(np.int64)

    def matrix(self) -> sparse.csr_matrix:
        n = len(self.indptr) - 1
        return sparse.csr_matrix((self.data, self.indices, self.indptr), shape=(n, n))


@dataclass(frozen=True)
class SimpleGraph:
    """A simple undirected graph on the nodes 0..n-1.

    ``edges`` holds each edge once, in the order it was first met and in the
    orientation it was first given; ``weights`` is one positive float per edge,
    or None for an unweighted graph; ``labels[i]`` is the caller's name of node
    i, or None when the caller's nodes already are 0..n-1. ``locality`` lists
    the edges ordered by their smaller endpoint, then the larger: the order in
    which the kernels read the rows of consecutive edges from nearby memory.
    ``upper`` is that same order as a CSR structure (row: the smaller end).
    """

    num_nodes: int
    edges: IntArray
    weights: FloatArray | None
    labels: Sequence[Hashable] | None
    locality: IntArray
    upper: sparse.csr_matrix

    @cached_property
    def adjacency(self) -> Adjacency:
        n = self.num_nodes
        weights = np.ones(len(self.edges)) if self.weights is None else self.weights
        upper = sparse.csr_matrix((weights[self.locality], self.upper.indices, self.upper.indptr), shape=(n, n))
        # No entry lies on both sides of the diagonal, so nothing is summed,
        # and the sum of two sorted matrices comes out sorted.
        both = (upper + upper.T).tocsr()
        return Adjacency(both.indptr, both.indices, both.data)

    def edges_in_locality_order(self) -> IntArray:
        """``edges[locality]``, each in its own orientation. Read off the
        upper triangle when its entries carry their orientation (no edge
        repeated): a sequential pass where a gather would be random."""
        signs = self.upper.data
        if len(signs) != len(self.edges) or not np.all(np.abs(signs) >= 1):
            return np.ascontiguousarray(np.take(self.edges, self.locality, axis=0))
        ordered = np.empty((len(signs), 2), dtype=np.int64)
        ordered[:, 0] = np.repeat(np.arange(self.num_nodes, dtype=np.int64), np.diff(self.upper.indptr))
        ordered[:, 1] = self.upper.indices
        backward = np.flatnonzero(signs < 0)
        ordered[backward] = ordered[backward, ::-1]
        return ordered

    def node_labels(self) -> list[Hashable]:
        return list(range(self.num_nodes)) if self.labels is None else list(self.labels)


def _upper(num_nodes: int, lo: IntArray, hi: IntArray, forward: npt.NDArray[np.bool_]) -> sparse.csr_matrix:
    """Edges as the CSR entries (lo, hi), sorted by row then column, each
    carrying its position + 1, negated when the edge was given as (hi, lo)
    (entries met twice add up)."""
    positions = np.arange(1, len(lo) + 1, dtype=np.float64)
    return sparse.csr_matrix((np.where(forward, positions, -positions), (lo, hi)), shape=(num_nodes, num_nodes))


def simplify(num_nodes: int, edges: npt.ArrayLike, weights: FloatArray | None,
             labels: Sequence[Hashable] | None) -> SimpleGraph:
    """Drops self-loops and merges repeated edges (either orientation), adding
    their weights; keeps first-seen order and orientation."""
    given = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    keep = given[:, 0] != given[:, 1]
    kept = given if keep.all() else given[keep]
    kept_weights = None if weights is None else np.asarray(weights, dtype=np.float64)[keep]
    lo, hi = np.minimum(kept[:, 0], kept[:, 1]), np.maximum(kept[:, 0], kept[:, 1])
    # Ordered by (lo, hi) with a counting sort by row and sorts within rows:
    # when no entry was merged, no edge was repeated, and the usual case
    # needs no global sort.
    upper = _upper(num_nodes, lo, hi, kept[:, 0] < kept[:, 1])
    if upper.nnz == len(kept):
        locality = np.abs(upper.data).astype(np.int64) - 1
        return SimpleGraph(num_nodes, np.ascontiguousarray(kept), kept_weights, labels, locality, upper)
    key = lo * max(num_nodes, 1) + hi
    # Unique keys come sorted by (lo, hi): their ranks in first-seen order are
    # the locality order of the simple edges.
    _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    simple = np.ascontiguousarray(kept[first[order]])
    merged = None
    if kept_weights is not None:
        merged = np.zeros(len(order))
        np.add.at(merged, rank[inverse.ravel()], kept_weights)
    locality = rank.astype(np.int64)
    # The entries' positions are the sorted keys', not the edges': zeroed,
    # so that only the structure is read.
    structure = _upper(num_nodes, lo[first], hi[first], np.ones(len(first), dtype=bool))
    structure.data[:] = 0.0
    return SimpleGraph(num_nodes, simple, merged, labels, locality, structure)


def _check_weights(weights: FloatArray) -> FloatArray:
    if not np.all(np.isfinite(weights)) or np.any(weights <= 0):
        raise ValueError("edge weights must be finite and positive")
    return weights


def _labelled(num_labels: int, labels: list[Hashable]) -> Sequence[Hashable] | None:
    """None when the labels are already 0..n-1."""
    identity = all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) and v == i
                   for i, v in enumerate(labels))
    return None if identity and len(labels) == num_labels else labels


def as_simple_graph(graph: Any, weight: Any = None, num_nodes: int | None = None) -> SimpleGraph:
    """Accepts an (E, 2) integer edge array (nodes 0..n-1, with n = num_nodes
    or the largest node + 1), a scipy sparse adjacency matrix, a networkx
    graph, or a pandas DataFrame of labelled edges. ``weight``: None for an
    unweighted graph; for an edge array, one weight per edge; for a sparse
    matrix, any true value to use its entries; for networkx, the name of the
    edge attribute (missing attributes count 1); for a DataFrame, the name of
    a column.
    """
    if sparse.issparse(graph):
        return _from_sparse(graph, weight)
    if _is_networkx_graph(graph):
        return _from_networkx(graph, weight)
    if _is_dataframe(graph):
        return _from_dataframe(graph, weight)
    return _from_edge_array(graph, weight, num_nodes)


def _from_sparse(graph: Any, weight: Any) -> SimpleGraph:
    a = abs(sparse.csr_matrix(graph))
    if a.shape[0] != a.shape[1]:
        raise ValueError(f"an adjacency matrix must be square, not {a.shape[0]} x {a.shape[1]}")
    # Edge {u, v} carries the larger of |a[u, v]| and |a[v, u]|, so a
    # symmetric matrix and one that stores a single triangle agree.
    upper = sparse.triu(a.maximum(a.T), k=1).tocoo()
    upper.eliminate_zeros()
    edges = np.stack([upper.row, upper.col], axis=1)
    weights = None
    if weight is not None and weight is not False:
        weights = _check_weights(upper.data.astype(np.float64))
    return simplify(a.shape[0], edges, weights, None)


def _from_networkx(graph: Any, weight: Any) -> SimpleGraph:
    labels = list(graph.nodes())
    index = {node: i for i, node in enumerate(labels)}
    # Multigraphs list each parallel edge; digraphs each direction: all merge.
    pairs = [(index[u], index[v]) for u, v in graph.edges()]
    edges = np.array(pairs, dtype=np.int64).reshape(-1, 2)
    weights = None
    if weight is not None:
        weights = _check_weights(np.array([float(d.get(weight, 1.0)) for _, _, d in graph.edges(data=True)]))
    return simplify(len(labels), edges, weights, _labelled(len(labels), labels))


def _from_dataframe(frame: Any, weight: Any) -> SimpleGraph:
    import pandas as pd

    columns = list(frame.columns)
    if "source" in columns and "target" in columns:
        source, target = frame["source"], frame["target"]
    elif len(columns) >= 2:
        source, target = frame.iloc[:, 0], frame.iloc[:, 1]
    else:
        raise ValueError("a DataFrame of edges needs 'source' and 'target' columns, or at least two columns")
    for name, column in (("source", source), ("target", target)):
        missing = np.flatnonzero(column.isna().to_numpy())
        if missing.size:
            raise ValueError(f"column {column.name if column.name is not None else name!r} has no node label in row "
                             f"{frame.index[missing[0]]!r}")
    # Nodes numbered in order of first appearance, row by row.
    codes, uniques = pd.factorize(np.column_stack([source.to_numpy(), target.to_numpy()]).ravel())
    weights = None
    if weight is not None:
        if weight not in columns:
            raise ValueError(f"weight column {weight!r} is not in the DataFrame")
        weights = _check_weights(frame[weight].to_numpy(dtype=np.float64))
    labels = list(uniques)
    return simplify(len(labels), codes.reshape(-1, 2), weights, _labelled(len(labels), labels))


def _from_edge_array(graph: Any, weight: Any, num_nodes: int | None) -> SimpleGraph:
    edges = np.asarray(graph)
    if edges.ndim != 2 or edges.shape[1] != 2 or (edges.size and not np.issubdtype(edges.dtype, np.integer)):
        raise TypeError("graph must be an (E, 2) integer edge array, a scipy sparse adjacency matrix, a networkx "
                        "graph or a pandas DataFrame of edges")
    edges = edges.astype(np.int64)
    if edges.size and edges.min() < 0:
        raise ValueError("edge arrays name nodes 0..n-1; found a negative node")
    top = int(edges.max()) + 1 if edges.size else 0
    if num_nodes is None:
        num_nodes = top
    else:
        num_nodes = operator.index(num_nodes)
        if num_nodes < top:
            raise ValueError(f"num_nodes is {num_nodes} but the edges name node {top - 1}")
    check_node_count(num_nodes, "the edges name node" if num_nodes == top else "num_nodes is")
    weights = None
    if weight is not None:
        weights = np.asarray(weight, dtype=np.float64)
        if weights.shape != (len(edges),):
            raise ValueError(f"weight must hold one value per edge ({len(edges)}), not shape {weights.shape}")
        weights = _check_weights(weights)
    return simplify(num_nodes, edges, weights, None)


# What each node of 0..n-1 costs, whether it has edges or not: row pointers
# of the adjacency and the measures, degrees, orders, and a label slot per
# worker in the kernels.
BYTES_PER_NODE = 64


def check_node_count(num_nodes: int, what: str) -> None:
    """Refuses, before anything is allocated, a node count whose per-node
    arrays would not fit in memory: edge arrays name nodes 0..n-1, so one
    large identifier makes every smaller one a node."""
    from quennet.distances import available_memory, human_bytes

    needed = BYTES_PER_NODE * num_nodes
    if needed <= 1 << 30:
        return
    available, limit = available_memory()
    if needed > available:
        largest = num_nodes - 1 if what.startswith("the edges") else num_nodes
        raise ValueError(f"{what} {largest}: nodes are numbered 0..{num_nodes - 1}, whose arrays need "
                         f"{human_bytes(needed)}, but only {human_bytes(available)} is available ({limit}); for "
                         "sparse node identifiers give labelled input (a pandas DataFrame or a networkx graph), "
                         "which numbers only the nodes that occur")


def _is_networkx_graph(graph: Any) -> bool:
    # networkx is looked at only when the caller already has it loaded.
    nx = sys.modules.get("networkx")
    return nx is not None and isinstance(graph, nx.Graph)


def _is_dataframe(graph: Any) -> bool:
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(graph, pd.DataFrame)
