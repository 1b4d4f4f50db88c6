"""Every bound, from every module, is never below exact transport (POT's
emd2 on the hop-distance cost), on one table of graphs and walks."""

from __future__ import annotations

import _quennet
import numpy as np
import pytest

from graphs import (
    erdos_renyi,
    grid,
    hop_distances,
    lazy_walk_measures,
    preferential_attachment,
    random_edges,
    symmetric_adjacency,
)
from quennet import _from_graph


def random_walks(n, p, seed, idle):
    rng = np.random.default_rng(seed)
    edges = random_edges(n, p, rng)
    return n, edges, lazy_walk_measures(n, edges, idle(rng, n))


def family_walks(family, seed):
    rng = np.random.default_rng(seed)
    n, edges = family(rng)
    return n, edges, lazy_walk_measures(n, edges, rng.random(n) * 0.7)


GRAPHS = {
    "random, idle 0": lambda: random_walks(80, 0.07, 11, lambda rng, n: 0.0),
    "random, idle 0.5": lambda: random_walks(80, 0.07, 11, lambda rng, n: 0.5),
    "random, idle random": lambda: random_walks(80, 0.07, 11, lambda rng, n: rng.random(n)),
    "random, idle 0, 0.3 or 0.5": lambda: random_walks(300, 0.04, 42, lambda rng, n: rng.choice([0.0, 0.5, 0.3], n)),
    "erdos-renyi": lambda: family_walks(erdos_renyi, 8),
    "preferential attachment": lambda: family_walks(preferential_attachment, 9),
    "grid": lambda: family_walks(grid, 10),
}


def matrix_residual_shell(n, edges, measures, distances):
    return _quennet.compute_residual_shell(edges, *measures, distances)["w1_upper_bounds"]


def matrix_fast_algo1(n, edges, measures, distances):
    return _quennet.compute_fast_algo1(edges, *measures)["w1_upper_bounds"]


def graph_residual_shell(n, edges, measures, distances):
    return _from_graph.compute_residual_shell(edges, *measures, *symmetric_adjacency(n, edges))["w1_upper_bounds"]


def graph_fast_algo1(n, edges, measures, distances):
    return _from_graph.compute_fast_algo1(edges, *measures)["w1_upper_bounds"]


BOUNDS = [matrix_residual_shell, matrix_fast_algo1, graph_residual_shell, graph_fast_algo1]


@pytest.mark.parametrize("bound", BOUNDS, ids=[b.__name__ for b in BOUNDS])
@pytest.mark.parametrize("graph", list(GRAPHS))
def test_bound_is_never_below_exact_transport(graph, bound):
    ot = pytest.importorskip("ot")
    n, edges, measures = GRAPHS[graph]()
    indptr, indices, values = measures
    distances = hop_distances(n, edges)
    got = bound(n, edges, measures, distances)
    sample = np.random.default_rng(1).choice(len(edges), min(len(edges), 300), replace=False)
    for e in sample:
        x, y = edges[e]
        sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
        exact = ot.emd2(values[sx], values[sy], distances[np.ix_(indices[sx], indices[sy])])
        assert got[e] >= exact - 1e-9
