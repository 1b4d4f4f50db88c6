"""Small graph and measure builders shared by the tests."""

from __future__ import annotations

import itertools

import networkx as nx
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


# Degrees across every word and block boundary of the kernels' structures
# (64-bit words, 64-node blocks, the hub thresholds at 64 and 128), and a
# hub of thousands; and where around the edge (0, 1) that degree sits.
BOUNDARY_DEGREES = [63, 64, 65, 127, 128, 129, 2500]
PLACES = ["x", "y", "x side", "y side", "both"]


def degree_boundary_graph(degree: int, where: str, seed: int) -> tuple[int, np.ndarray]:
    """A graph around the edge (0, 1) in which one node has `degree`
    neighbours: the end 0 itself ("x"), the end 1 ("y"), a neighbour of 0
    only ("x side"), of 1 only ("y side") or of both ("both"). Most of that
    node's other neighbours are leaves (a hub touching nodes of degree one);
    a few lead on to other nodes and to a path, so that the pairs near the
    edge lie 0, 1, 2, 3 and more hops apart."""
    rng = np.random.default_rng(seed)
    pairs = [(0, 1)]
    count = 2

    def fresh(k: int) -> list[int]:
        nonlocal count
        nodes = list(range(count, count + k))
        count += k
        return nodes

    def attach(centre: int, k: int) -> list[int]:
        leaves = fresh(k)
        pairs.extend((centre, v) for v in leaves)
        return leaves

    x_side, y_side = attach(0, 3), attach(1, 4)
    common = fresh(1)[0]
    pairs += [(0, common), (1, common)]
    if where in ("x", "y"):
        centre, k = (0, 1)[where == "y"], degree - {"x": 5, "y": 6}[where]
    else:
        centre = {"x side": x_side[0], "y side": y_side[0], "both": common}[where]
        k = degree - {"x side": 1, "y side": 1, "both": 2}[where]
    leaves = attach(centre, max(k, 0))
    tail = fresh(4)
    pairs += [(y_side[1], tail[0])] + list(itertools.pairwise(tail))
    # A few of the leaves lead on: to each other, to the other side, to the path.
    others = [v for v in range(2, count) if v != centre]
    for v in rng.choice(leaves, size=min(len(leaves), 6), replace=False) if leaves else []:
        pairs.append((int(v), int(rng.choice(others))))
    pairs.append((x_side[1], y_side[2]))
    edges = {(min(u, v), max(u, v)) for u, v in pairs if u != v}
    return count, np.array(sorted(edges), dtype=np.int64)


def chung_lu(n: int, exponent: float, mean_degree: float, seed: int) -> np.ndarray:
    """A Chung–Lu graph with a power-law degree sequence (weights i^(-1/(exponent - 1))):
    a few hubs, most nodes of degree one or two, joined to the hubs, as in
    Internet and social graphs. Self-loops dropped, repeated pairs merged."""
    rng = np.random.default_rng(seed)
    weights = (np.arange(n) + 1.0) ** (-1.0 / (exponent - 1.0))
    weights *= mean_degree * n / weights.sum()
    total = weights.sum()
    # Each pair independently with probability min(1, w_u w_v / total), drawn
    # per node against the nodes after it.
    pairs = []
    for u in range(n - 1):
        p = np.minimum(1.0, weights[u] * weights[u + 1:] / total)
        hits = np.flatnonzero(rng.random(n - 1 - u) < p)
        pairs.append(np.stack([np.full(len(hits), u), hits + u + 1], axis=1))
    return np.concatenate(pairs).astype(np.int64)


# Graph families shared by the kernels' differential tests: each takes a
# generator and returns (n, edges).

def erdos_renyi(rng):
    n = 90
    return n, random_edges(n, 0.06, rng)


def preferential_attachment(rng):
    g = nx.barabasi_albert_graph(120, 3, seed=int(rng.integers(1 << 30)))
    return g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)


def grid(rng):
    g = nx.convert_node_labels_to_integers(nx.grid_2d_graph(7, 9))
    return g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)


def disconnected_pieces(rng):
    # A triangle, a path, a star, two isolated nodes and a random piece.
    pieces = [nx.complete_graph(3), nx.path_graph(6), nx.star_graph(5), nx.empty_graph(2),
              nx.gnp_random_graph(20, 0.2, seed=int(rng.integers(1 << 30)))]
    g = nx.disjoint_union_all(pieces)
    return g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)


def query_edges(n, edges, distances, rng, kind):
    """The graph's edges, each in a random orientation; for arbitrary rows
    also random pairs of connected nodes (hop distances above one)."""
    flip = rng.random(len(edges)) < 0.5
    queried = np.where(flip[:, None], edges[:, ::-1], edges)
    if kind == "arbitrary rows":
        pairs = rng.integers(0, n, (60, 2))
        finite = np.isfinite(distances[pairs[:, 0], pairs[:, 1]]) & (pairs[:, 0] != pairs[:, 1])
        queried = np.concatenate([queried, pairs[finite]])
    return queried
