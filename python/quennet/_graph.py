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

from quennet import _from_graph
from quennet._memory import available_memory, human_bytes

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False)
class Adjacency:
    """A symmetric CSR adjacency with sorted rows (int64, as the graph
    kernels read it); ``data`` holds the weights, or None when unweighted;
    ``lengths`` the edge lengths, or None."""

    indptr: IntArray
    indices: IntArray
    data: FloatArray | None
    lengths: FloatArray | None = None

    @property
    def int64(self) -> tuple[IntArray, IntArray]:
        return self.indptr, self.indices

    def matrix(self) -> Any:
        from scipy import sparse

        n = len(self.indptr) - 1
        data = np.ones(len(self.indices)) if self.data is None else self.data
        return sparse.csr_matrix((data, self.indices, self.indptr), shape=(n, n))


@dataclass(frozen=True)
class SimpleGraph:
    """A simple undirected graph on the nodes 0..n-1.

    ``edges`` holds each edge once, in the order it was first met and in the
    orientation it was first given; ``weights`` is one positive float per edge,
    or None for an unweighted graph; ``labels[i]`` is the caller's name of node
    i, or None when the caller's nodes already are 0..n-1. ``locality`` lists
    the edges ordered by their smaller endpoint, then the larger: the order in
    which the kernels read the rows of consecutive edges from nearby memory;
    ``ordered_edges`` is ``edges[locality]``, which is what the kernels read,
    so ``edges`` is only put together when asked for (unless it is the
    caller's own array).
    """

    num_nodes: int
    weights: FloatArray | None
    labels: Sequence[Hashable] | None
    locality: IntArray
    ordered_edges: IntArray
    adjacency: Adjacency
    given_edges: IntArray | None = None

    @property
    def num_edges(self) -> int:
        return len(self.locality)

    @cached_property
    def edges(self) -> IntArray:
        if self.given_edges is not None:
            return self.given_edges
        edges: IntArray = _from_graph.unpermute(self.ordered_edges, self.locality)
        return edges

    @cached_property
    def adjacency_positions(self) -> tuple[IntArray, IntArray]:
        """Where each edge (in ``edges``' order) stands in the adjacency: in
        its first end's row, and in its second's. In O(E), no search: the
        entries (u, v) with u < v, in CSR order, are the edges in locality
        order (by smaller end, then larger), and the others their
        transpose, which a sparse transpose (a counting sort) puts in CSR
        order."""
        from scipy import sparse

        a = self.adjacency
        n = self.num_nodes
        forward, backward = np.empty(self.num_edges, dtype=np.int64), np.empty(self.num_edges, dtype=np.int64)
        if not self.num_edges:
            return forward, backward
        row = np.repeat(np.arange(n, dtype=np.int64), np.diff(a.indptr))
        upper = a.indices > row
        entry_edge = np.empty(len(a.indices), dtype=np.int64)
        entry_edge[upper] = self.locality
        starts = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(np.bincount(row[upper], minlength=n), out=starts[1:])
        entry_edge[~upper] = sparse.csr_matrix((self.locality, a.indices[upper], starts), shape=(n, n)).T.tocsr().data
        in_first_row = row == self.edges[entry_edge, 0]
        forward[entry_edge[in_first_row]] = np.flatnonzero(in_first_row)
        backward[entry_edge[~in_first_row]] = np.flatnonzero(~in_first_row)
        return forward, backward

    def edge_lengths(self) -> FloatArray:
        """The lengths (merged edges keep the shortest), one per edge in
        ``edges``' order."""
        assert self.adjacency.lengths is not None
        return np.ascontiguousarray(self.adjacency.lengths[self.adjacency_positions[0]])

    def adjacency_values(self, values: FloatArray) -> FloatArray:
        """One value per edge (in ``edges``' order) onto both of its
        adjacency entries."""
        forward, backward = self.adjacency_positions
        out = np.empty(len(self.adjacency.indices))
        out[forward] = values
        out[backward] = values
        return out

    def edges_in_locality_order(self) -> IntArray:
        return self.ordered_edges

    def node_labels(self) -> list[Hashable]:
        return list(range(self.num_nodes)) if self.labels is None else list(self.labels)


def simplify(num_nodes: int, edges: npt.ArrayLike, weights: FloatArray | None,
             labels: Sequence[Hashable] | None, num_threads: int = 0,
             lengths: FloatArray | None = None) -> SimpleGraph:
    """Drops self-loops and merges repeated edges (either orientation), adding
    their weights and keeping the shortest length; keeps first-seen order and
    orientation. One compiled pass; an int64 edge array with nothing to drop
    or merge is kept as it is."""
    given = np.ascontiguousarray(np.asarray(edges, dtype=np.int64).reshape(-1, 2))
    g = _from_graph.simple_graph(given, num_nodes, weights, lengths, num_threads=num_threads)
    adjacency = Adjacency(g["adjacency_indptr"], g["adjacency_indices"], g["adjacency_weights"],
                          g["adjacency_lengths"])
    return SimpleGraph(num_nodes, g["weights"], labels, g["locality"], g["ordered_edges"], adjacency, g["edges"])


def _check_values(values: FloatArray, what: str) -> FloatArray:
    if not np.all(np.isfinite(values)) or np.any(values <= 0):
        raise ValueError(f"edge {what}s must be finite and positive")
    return values


def _labelled(num_labels: int, labels: list[Hashable]) -> Sequence[Hashable] | None:
    """None when the labels are already 0..n-1."""
    identity = all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) and v == i
                   for i, v in enumerate(labels))
    return None if identity and len(labels) == num_labels else labels


def as_simple_graph(graph: Any, weight: Any = None, num_nodes: int | None = None, num_threads: int = 0,
                    length: Any = None) -> SimpleGraph:
    """Accepts an (E, 2) integer edge array (nodes 0..n-1, with n = num_nodes
    or the largest node + 1), a scipy sparse adjacency matrix, a networkx
    graph, or a pandas DataFrame of labelled edges. ``weight`` and ``length``:
    None; for an edge array, one value per edge; for a sparse matrix, any
    true value to use its entries; for networkx, the name of the edge
    attribute (missing attributes count 1); for a DataFrame, the name of a
    column. A graph store (``quennet.open_graph``) gives its own graph, with
    its stored weights and lengths for any true ``weight`` and ``length``.
    """
    own = getattr(graph, "simple_graph", None)
    if callable(own) and hasattr(graph, "manifest"):
        if num_nodes is not None:
            raise ValueError("num_nodes applies to edge arrays, not to a graph store")
        stored: SimpleGraph = own(weight, length)
        return stored
    if _is_sparse(graph):
        return _from_sparse(graph, weight, length, num_threads)
    if _is_networkx_graph(graph):
        return _from_networkx(graph, weight, length, num_threads)
    if _is_dataframe(graph):
        return _from_dataframe(graph, weight, length, num_threads)
    return _from_edge_array(graph, weight, length, num_nodes, num_threads)


def _from_sparse(graph: Any, weight: Any, length: Any, num_threads: int) -> SimpleGraph:
    from scipy import sparse

    a = abs(sparse.csr_matrix(graph))
    if a.shape[0] != a.shape[1]:
        raise ValueError(f"an adjacency matrix must be square, not {a.shape[0]} x {a.shape[1]}")
    # Edge {u, v} carries the larger of |a[u, v]| and |a[v, u]|, so a
    # symmetric matrix and one that stores a single triangle agree.
    upper = sparse.triu(a.maximum(a.T), k=1).tocoo()
    upper.eliminate_zeros()
    edges = np.stack([upper.row, upper.col], axis=1)

    def entries(spec: Any, what: str) -> FloatArray | None:
        if spec is None or spec is False:
            return None
        return _check_values(upper.data.astype(np.float64), what)

    return simplify(a.shape[0], edges, entries(weight, "weight"), None, num_threads, entries(length, "length"))


def _from_networkx(graph: Any, weight: Any, length: Any, num_threads: int) -> SimpleGraph:
    labels = list(graph.nodes())
    index = {node: i for i, node in enumerate(labels)}
    # Multigraphs list each parallel edge; digraphs each direction: all merge.
    pairs = [(index[u], index[v]) for u, v in graph.edges()]
    edges = np.array(pairs, dtype=np.int64).reshape(-1, 2)

    def attribute(name: Any, what: str) -> FloatArray | None:
        if name is None:
            return None
        return _check_values(np.array([float(d.get(name, 1.0)) for _, _, d in graph.edges(data=True)]), what)

    return simplify(len(labels), edges, attribute(weight, "weight"), _labelled(len(labels), labels), num_threads,
                    attribute(length, "length"))


def _from_dataframe(frame: Any, weight: Any, length: Any, num_threads: int) -> SimpleGraph:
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

    def values(name: Any, what: str) -> FloatArray | None:
        if name is None:
            return None
        if name not in columns:
            raise ValueError(f"{what} column {name!r} is not in the DataFrame")
        return _check_values(frame[name].to_numpy(dtype=np.float64), what)

    weights, lengths = values(weight, "weight"), values(length, "length")
    # Nodes numbered in order of first appearance, row by row.
    codes, uniques = pd.factorize(np.column_stack([source.to_numpy(), target.to_numpy()]).ravel())
    labels = list(uniques)
    return simplify(len(labels), codes.reshape(-1, 2), weights, _labelled(len(labels), labels), num_threads,
                    lengths)


def _from_edge_array(graph: Any, weight: Any, length: Any, num_nodes: int | None, num_threads: int) -> SimpleGraph:
    edges = np.asarray(graph)
    if edges.ndim != 2 or edges.shape[1] != 2 or (edges.size and not np.issubdtype(edges.dtype, np.integer)):
        raise TypeError("graph must be an (E, 2) integer edge array, a scipy sparse adjacency matrix, a networkx "
                        "graph or a pandas DataFrame of edges")
    if edges.size and edges.dtype.kind == "u" and int(edges.max()) > np.iinfo(np.int64).max:
        # (Cast first, these would wrap round to negative nodes.)
        raise ValueError(f"the edges name node {int(edges.max())}: nodes are numbered 0..n-1 with n at most "
                         f"{np.iinfo(np.int32).max}")
    edges = edges.astype(np.int64, copy=False)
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

    def per_edge(spec: Any, what: str) -> FloatArray | None:
        if spec is None:
            return None
        values = np.asarray(spec, dtype=np.float64)
        if values.shape != (len(edges),):
            raise ValueError(f"{what} must hold one value per edge ({len(edges)}), not shape {values.shape}")
        return _check_values(values, what)

    return simplify(num_nodes, edges, per_edge(weight, "weight"), None, num_threads, per_edge(length, "length"))


# What each node of 0..n-1 costs, whether it has edges or not: row pointers
# of the adjacency and the measures, degrees, orders, and a label slot per
# worker in the kernels.
BYTES_PER_NODE = 64


def check_node_count(num_nodes: int, what: str) -> None:
    """Refuses, before anything is allocated, a node count whose per-node
    arrays would not fit in memory: edge arrays name nodes 0..n-1, so one
    large identifier makes every smaller one a node."""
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


def _is_sparse(graph: Any) -> bool:
    # scipy.sparse is looked at only when the caller already has it loaded.
    sp = sys.modules.get("scipy.sparse")
    return sp is not None and bool(sp.issparse(graph))


def _is_networkx_graph(graph: Any) -> bool:
    # networkx is looked at only when the caller already has it loaded.
    nx = sys.modules.get("networkx")
    return nx is not None and isinstance(graph, nx.Graph)


def _is_dataframe(graph: Any) -> bool:
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(graph, pd.DataFrame)
