"""Small graph and measure builders shared by the tests."""

from __future__ import annotations

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import shortest_path


def random_edges(n: int, p: float, rng: np.random.Generator) -> np.ndarray:
    """Erdős–Rényi G(n, p) without self-loops, as an (E, 2) int64 array."""
    iu, ju = np.triu_indices(n, k=1)
    keep = rng.random(iu.size) < p
    return np.stack([iu[keep], ju[keep]], axis=1).astype(np.int64)


def adjacency(n: int, edges: np.ndarray) -> csr_matrix:
    data = np.ones(2 * len(edges))
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    cols = np.concatenate([edges[:, 1], edges[:, 0]])
    a = csr_matrix((data, (rows, cols)), shape=(n, n))
    a.data[:] = 1.0
    return a


def hop_distances(n: int, edges: np.ndarray) -> np.ndarray:
    return shortest_path(adjacency(n, edges), unweighted=True, directed=False)


def lazy_walk_measures(n: int, edges: np.ndarray, idle):
    """Mass idle[v] on v itself and the rest spread evenly over its neighbours;
    an isolated node keeps everything. `idle` is a number or one per node."""
    idle = np.broadcast_to(np.asarray(idle, dtype=np.float64), (n,))
    a = adjacency(n, edges)
    indptr, indices, values = [0], [], []
    for v in range(n):
        nbrs = a.indices[a.indptr[v]:a.indptr[v + 1]]
        if len(nbrs) == 0:
            indices.append(v)
            values.append(1.0)
        else:
            if idle[v] > 0:
                indices.append(v)
                values.append(float(idle[v]))
            indices.extend(int(u) for u in nbrs)
            values.extend([(1.0 - idle[v]) / len(nbrs)] * len(nbrs))
        indptr.append(len(indices))
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64),
            np.array(values, dtype=np.float64))


def csr_from_rows(rows):
    """CSR arrays from a list of rows, each a list of (node, mass) pairs."""
    indptr, indices, values = [0], [], []
    for row in rows:
        for node, mass in row:
            indices.append(node)
            values.append(mass)
        indptr.append(len(indices))
    return (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64),
            np.array(values, dtype=np.float64))


def symmetric_adjacency(n: int, edges: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The sorted, symmetric CSR adjacency (indptr, indices) of a simple graph."""
    a = adjacency(n, edges)
    a.sum_duplicates()
    a.sort_indices()
    return a.indptr.astype(np.int64), a.indices.astype(np.int64)


def two_step_walks(n: int, edges: np.ndarray):
    """Measures of two random-walk steps: supports reach two hops out."""
    a = adjacency(n, edges)
    degree = np.asarray(a.sum(axis=1)).ravel()
    step = csr_matrix(a.multiply(1.0 / np.maximum(degree, 1)[:, None]))
    two = (step @ step).tocsr()
    two.sort_indices()
    return two.indptr.astype(np.int64), two.indices.astype(np.int64), two.data.astype(np.float64)
