"""Seeded benchmark inputs: graphs as (E, 2) edge arrays, vectorised so that
building a graph of ten million edges takes seconds, not the benchmark's
whole budget; measures and distances come from the quennet package."""

from __future__ import annotations

import numpy as np

import quennet


def simple_edges(n: int, pairs: np.ndarray) -> np.ndarray:
    """Drops self-loops and repeated pairs; keeps each edge once as (u < v)."""
    u, v = pairs[:, 0], pairs[:, 1]
    keep = u != v
    lo, hi = np.minimum(u, v)[keep], np.maximum(u, v)[keep]
    key = np.unique(lo.astype(np.int64) * n + hi)
    return np.stack([key // n, key % n], axis=1).astype(np.int64)


def erdos_renyi(num_edges: int, mean_degree: float, seed: int) -> tuple[int, np.ndarray]:
    """G(n, m) with n chosen for the mean degree."""
    rng = np.random.default_rng(seed)
    n = max(int(round(2 * num_edges / mean_degree)), 2)
    edges = simple_edges(n, rng.integers(0, n, (int(num_edges * 1.02) + 16, 2)))
    edges = edges[rng.permutation(len(edges))[:num_edges]]
    return n, edges


def preferential_attachment(num_edges: int, m: int, seed: int) -> tuple[int, np.ndarray]:
    """Barabási–Albert-style growth: each new node links to m earlier nodes
    picked in proportion to degree (with repeats dropped), giving a
    heavy-tailed degree sequence."""
    rng = np.random.default_rng(seed)
    n = num_edges // m + m + 1
    targets = np.empty(2 * n * m, dtype=np.int64)
    filled = 0
    src, dst = [], []
    for v in range(m, n):
        if filled == 0:
            picks = np.arange(m)
        else:
            picks = np.unique(targets[rng.integers(0, filled, m)])
        src.append(np.full(picks.size, v))
        dst.append(picks)
        targets[filled:filled + picks.size] = picks
        targets[filled + picks.size:filled + 2 * picks.size] = v
        filled += 2 * picks.size
    edges = simple_edges(n, np.stack([np.concatenate(src), np.concatenate(dst)], axis=1))
    return n, edges


def grid(side: int) -> tuple[int, np.ndarray]:
    idx = np.arange(side * side).reshape(side, side)
    right = np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1)
    down = np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1)
    return side * side, np.concatenate([right, down]).astype(np.int64)


def lazy_walk_measures(n: int, edges: np.ndarray, idle: float):
    """Mass `idle` on the node, the rest spread evenly over its neighbours;
    isolated nodes keep all their mass."""
    return quennet.lazy_walk_measures(edges, idle, num_nodes=n)


def hop_distances(n: int, edges: np.ndarray) -> np.ndarray:
    return quennet.hop_distances(edges, num_nodes=n)


def chung_lu(n: int, exponent: float, mean_degree: float, seed: int) -> tuple[int, np.ndarray]:
    """A power-law graph with degrees near weights i^(-1/(exponent - 1)):
    endpoints drawn in proportion to the weights (the Norros–Reittu form of
    the Chung–Lu model, vectorised), self-loops and repeats dropped."""
    rng = np.random.default_rng(seed)
    weights = (np.arange(n) + 1.0) ** (-1.0 / (exponent - 1.0))
    p = weights / weights.sum()
    m = int(round(mean_degree * n / 2))
    pairs = np.stack([rng.choice(n, m, p=p), rng.choice(n, m, p=p)], axis=1)
    return n, simple_edges(n, pairs)
