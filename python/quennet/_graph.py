"""One internal form for every kind of graph the package accepts."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Hashable, Sequence

import numpy as np
from scipy import sparse

@dataclass(frozen=True)
class SimpleGraph:
    """A simple undirected graph on the nodes 0..n-1.

    ``edges`` holds each edge once, in the order it was first met and in the
    orientation it was first given; ``weights`` is one positive float per edge,
    or None for an unweighted graph; ``labels[i]`` is the caller's name of node
    i, or None when the caller's nodes already are 0..n-1.
    """

    num_nodes: int
    edges: np.ndarray
    weights: np.ndarray | None
    labels: Sequence[Hashable] | None

    def label(self, i: int) -> Hashable:
        return i if self.labels is None else self.labels[i]

    def adjacency(self) -> sparse.csr_matrix:
        """Symmetric CSR adjacency; entries are the weights (1.0 if unweighted)."""
        n, e = self.num_nodes, self.edges
        w = np.ones(len(e)) if self.weights is None else self.weights
        rows = np.concatenate([e[:, 0], e[:, 1]])
        cols = np.concatenate([e[:, 1], e[:, 0]])
        a = sparse.coo_matrix((np.concatenate([w, w]), (rows, cols)), shape=(n, n)).tocsr()
        a.sort_indices()
        return a


def _simplify(num_nodes: int, edges: np.ndarray, weights: np.ndarray | None, labels) -> SimpleGraph:
    """Drops self-loops and merges repeated edges (either orientation), adding
    their weights; keeps first-seen order and orientation."""
    edges = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
    keep = edges[:, 0] != edges[:, 1]
    edges = edges[keep]
    if weights is not None:
        weights = np.asarray(weights, dtype=np.float64)[keep]
    lo, hi = np.minimum(edges[:, 0], edges[:, 1]), np.maximum(edges[:, 0], edges[:, 1])
    key = lo * max(num_nodes, 1) + hi
    _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    simple = edges[first[order]]
    merged = None
    if weights is not None:
        merged = np.zeros(len(order))
        np.add.at(merged, rank[inverse], weights)
    return SimpleGraph(num_nodes, np.ascontiguousarray(simple), merged, labels)


def _check_weights(weights: np.ndarray) -> np.ndarray:
    if not np.all(np.isfinite(weights)) or np.any(weights <= 0):
        raise ValueError("edge weights must be finite and positive")
    return weights


def as_simple_graph(graph: Any, weight: Any = None, num_nodes: int | None = None) -> SimpleGraph:
    """Accepts an (E, 2) integer edge array (nodes 0..n-1, with n = num_nodes
    or the largest node + 1), a scipy sparse adjacency matrix, or a networkx
    graph. ``weight``: None for an unweighted graph; for an edge array, one
    weight per edge; for a sparse matrix, any true value to use its entries;
    for networkx, the name of the edge attribute (missing attributes count 1).
    """
    if sparse.issparse(graph):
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
        return _simplify(a.shape[0], edges, weights, None)

    if _is_networkx_graph(graph):
        labels = list(graph.nodes())
        index = {node: i for i, node in enumerate(labels)}
        pairs = [(index[u], index[v]) for u, v in graph.edges()]
        edges = np.array(pairs, dtype=np.int64).reshape(-1, 2)
        weights = None
        if weight is not None:
            weights = _check_weights(np.array([float(d.get(weight, 1.0)) for _, _, d in graph.edges(data=True)]))
        identity = all(isinstance(v, (int, np.integer)) and v == i for i, v in enumerate(labels))
        return _simplify(len(labels), edges, weights, None if identity else labels)

    edges = np.asarray(graph)
    if edges.ndim != 2 or edges.shape[1] != 2 or (edges.size and not np.issubdtype(edges.dtype, np.integer)):
        raise TypeError("graph must be an (E, 2) integer edge array, a scipy sparse adjacency matrix "
                        "or a networkx graph")
    edges = edges.astype(np.int64)
    if edges.size and edges.min() < 0:
        raise ValueError("edge arrays name nodes 0..n-1; found a negative node")
    top = int(edges.max()) + 1 if edges.size else 0
    if num_nodes is None:
        num_nodes = top
    elif num_nodes < top:
        raise ValueError(f"num_nodes is {num_nodes} but the edges name node {top - 1}")
    weights = None
    if weight is not None:
        weights = np.asarray(weight, dtype=np.float64)
        if weights.shape != (len(edges),):
            raise ValueError(f"weight must hold one value per edge ({len(edges)}), not shape {weights.shape}")
        weights = _check_weights(weights)
    return _simplify(int(num_nodes), edges, weights, None)


def _is_networkx_graph(graph: Any) -> bool:
    # networkx is imported only when the caller already has it loaded.
    import sys

    nx = sys.modules.get("networkx")
    return nx is not None and isinstance(graph, nx.Graph)
