"""Seeded benchmark inputs: graphs as (E, 2) edge arrays, vectorised so that
building a graph of ten million edges takes seconds, not the benchmark's
whole budget; measures and distances come from the quennet package."""

from __future__ import annotations

import itertools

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


def lfr_like(n: int, mean_degree: float, mixing: float, seed: int, tau1: float = 3.0, tau2: float = 1.5,
             max_degree: int = 50, min_community: int = 20, max_community: int = 100
             ) -> tuple[int, np.ndarray, np.ndarray]:
    """lfr_like_once, with the degrees asked for raised until the repeats
    dropped leave the mean degree asked for (within 2%)."""
    asked = mean_degree
    for _ in range(4):
        n, edges, community = lfr_like_once(n, asked, mixing, seed, tau1, tau2, max_degree, min_community,
                                            max_community)
        got = 2 * len(edges) / n
        if abs(got - mean_degree) <= 0.02 * mean_degree:
            break
        asked *= mean_degree / got
    return n, edges, community


def lfr_like_once(n: int, mean_degree: float, mixing: float, seed: int, tau1: float, tau2: float,
                  max_degree: int, min_community: int, max_community: int) -> tuple[int, np.ndarray, np.ndarray]:
    """A graph in the manner of the LFR benchmark, vectorised for 10^5 nodes
    and more (networkx's generator takes hours there): power-law degrees
    (exponent tau1, up to max_degree, the least chosen for the mean),
    power-law community sizes (exponent tau2) in [min, max], and each node's
    stubs split into a share 1 - mixing matched at random within its
    community and the rest across the graph (a configuration model of
    each), self-loops and repeats dropped. Returns (n, edges, community of
    each node)."""
    rng = np.random.default_rng(seed)

    def power_law(count, exponent, low, high):
        u = rng.random(count)
        a = 1.0 - exponent
        return (low ** a + u * (high ** a - low ** a)) ** (1.0 / a)

    low = 1.0
    for _ in range(60):  # the least degree that gives the mean
        mean = power_law(20000, tau1, low, max_degree).mean()
        low *= mean_degree / mean
    degree = np.maximum(np.rint(power_law(n, tau1, low, max_degree)).astype(np.int64), 1)
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(np.rint(power_law(1, tau2, min_community, max_community))[0]))
    sizes[-1] -= sum(sizes) - n
    if sizes[-1] < min_community and len(sizes) > 1:
        sizes[-2] += sizes.pop()
    community = np.repeat(np.arange(len(sizes)), sizes)[rng.permutation(n)]
    inner = np.rint(degree * (1.0 - mixing)).astype(np.int64)
    outer = degree - inner
    pairs = []
    # Within communities: each community's stubs shuffled and paired.
    stubs = np.repeat(np.arange(n), inner)
    order = np.lexsort((rng.random(len(stubs)), community[stubs]))
    stubs = stubs[order]
    group = community[stubs]
    ends = np.flatnonzero(np.diff(np.concatenate([[-1], group, [-2]])))
    for a, b in itertools.pairwise(ends):
        block = stubs[a:b][: (b - a) // 2 * 2]
        pairs.append(block.reshape(-1, 2))
    across = np.repeat(np.arange(n), outer)
    across = across[rng.permutation(len(across))][: len(across) // 2 * 2]
    pairs.append(across.reshape(-1, 2))
    return n, simple_edges(n, np.concatenate(pairs)), community
