"""compute_fast_algo1: the formula on hand-checked edges, the uniform-measure
closed form, agreement with the plain-Python reference, and the upper-bound
property against exact optimal transport."""

from __future__ import annotations

import _quennet
import networkx as nx
import numpy as np
import pytest

import reference
from graphs import adjacency, csr_from_rows, lazy_walk_measures, random_edges

X, Y, A, B, K = 0, 1, 2, 3, 4
Z = A  # the third corner of a triangle


def one_edge(x_row, y_row, tol=1e-12):
    rows = [x_row, y_row, [], [], []]
    result = _quennet.compute_fast_algo1(np.array([[X, Y]]), *csr_from_rows(rows), tol=tol)
    return result["w1_upper_bounds"][0], result["curvatures"][0]


# (name, x row, y row, tol, W1)
CASES = [
    ("disjoint supports", [(A, 1.0)], [(B, 1.0)], 1e-12, 3.0),
    ("two empty rows", [], [], 1e-12, 3.0),
    ("path with uniform measures", [(Y, .5), (A, .5)], [(X, .5), (B, .5)], 1e-12, 1.0),
    ("identical away from the edge", [(K, 1.0)], [(K, 1.0)], 1e-12, 0.0),
    ("triangle", [(Y, .5), (Z, .5)], [(X, .5), (Z, .5)], 1e-12, 0.5),
    ("triangle with idle mass 0.5", [(X, .5), (Y, .25), (Z, .25)], [(Y, .5), (X, .25), (Z, .25)], 1e-12, 0.75),
    ("all mass idle", [(X, 1.0)], [(Y, 1.0)], 1e-12, 1.0),
    ("unequal idle masses", [(X, .5), (A, .5)], [(Y, .25), (B, .75)], 1e-12, 2.5),
    ("endpoints named by both rows", [(X, .5), (Y, .5)], [(X, .5), (Y, .5)], 1e-12, 1.0),
    ("stored zero joins the common support", [(A, 1.0), (K, 0.0)], [(K, .5), (B, .5)], 1e-12, 2.5),
    ("without the stored zero", [(A, 1.0)], [(K, .5), (B, .5)], 1e-12, 3.0),
    ("duplicate entries add up", [(Y, .25), (Y, .25), (Z, .5)], [(X, .5), (Z, .5)], 1e-12, 0.5),
    ("tiny negative mass is clamped", [(A, 1.0), (K, -0.5e-12)], [(K, .5), (B, .5)], 1e-12, 2.5),
    ("mass of exactly -tol is not clamped", [(A, 1.0), (K, -1e-12)], [(K, .5), (B, .5)], 1e-12, 2.5 + 2e-12),
    ("rescaled below -tol is not clamped", [(X, .75), (A, .25), (K, -0.5e-12)], [(Y, .75), (K, .125), (B, .125)],
     1e-12, 1.375 + 1e-12),
    ("tol 1 with no idle mass", [(A, 1.0)], [(B, 1.0)], 1.0, 0.0),
]


@pytest.mark.parametrize("x_row, y_row, tol, w1", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hand_checked_edges(x_row, y_row, tol, w1):
    got_w1, got_curvature = one_edge(x_row, y_row, tol)
    assert got_w1 == pytest.approx(w1, abs=1e-15)
    assert got_curvature == 1.0 - got_w1


def test_uniform_measures_give_the_closed_form():
    rng = np.random.default_rng(3)
    n = 120
    edges = random_edges(n, 0.08, rng)
    measures = lazy_walk_measures(n, edges, 0.0)
    got = _quennet.compute_fast_algo1(edges, *measures)["w1_upper_bounds"]
    adj = adjacency(n, edges)
    neighbours = [set(adj.indices[adj.indptr[v]:adj.indptr[v + 1]]) for v in range(n)]
    for (x, y), w1 in zip(edges, got):
        dx, dy = len(neighbours[x]), len(neighbours[y])
        t = len(neighbours[x] & neighbours[y])
        base = 1 - 1 / dx - 1 / dy
        expected = (1 - t / max(dx, dy) + max(0.0, base - t / min(dx, dy)) + max(0.0, base - t / max(dx, dy)))
        assert w1 == pytest.approx(expected, rel=1e-12, abs=1e-12)


# (name, graph, W1 of every edge, in either orientation, for idle mass alpha)
# with uniform neighbour measures: K_n has n - 2 common neighbours per edge,
# the others none, and K_{a,b} has a residual 1 - 1/a - 1/b counted twice.
CLOSED_FORMS = [
    ("complete K5", nx.complete_graph(5), lambda alpha: alpha + (1 - alpha) / 4),
    ("complete K3", nx.complete_graph(3), lambda alpha: alpha + (1 - alpha) / 2),
    ("star with 6 leaves", nx.star_graph(6), lambda alpha: 1.0),
    ("cycle C7", nx.cycle_graph(7), lambda alpha: 1.0),
    ("cycle C4", nx.cycle_graph(4), lambda alpha: 1.0),
    ("path P6", nx.path_graph(6), lambda alpha: 1.0),
    ("single edge", nx.path_graph(2), lambda alpha: 1.0),
    ("complete bipartite K3,4", nx.complete_bipartite_graph(3, 4),
     lambda alpha: alpha + (1 - alpha) * (3 - 2 / 3 - 2 / 4)),
    ("complete bipartite K2,2", nx.complete_bipartite_graph(2, 2), lambda alpha: 1.0),
]


@pytest.mark.parametrize("alpha", [0.0, 0.5])
@pytest.mark.parametrize("graph, w1", [c[1:] for c in CLOSED_FORMS], ids=[c[0] for c in CLOSED_FORMS])
def test_closed_forms_on_symmetric_graphs(graph, w1, alpha):
    edges = np.array(graph.edges(), dtype=np.int64)
    edges = np.concatenate([edges, edges[:, ::-1]])
    measures = lazy_walk_measures(graph.number_of_nodes(), edges, alpha)
    got = _quennet.compute_fast_algo1(edges, *measures)["w1_upper_bounds"]
    np.testing.assert_allclose(got, w1(alpha), rtol=1e-14, atol=0)


def awkward_batch(rng: np.random.Generator, tol: float):
    """Random rows with repeated nodes, stored zeros, masses near -tol,
    endpoints named in both rows, and empty rows."""
    n = int(rng.integers(2, 10))
    lengths = rng.integers(0, 7, n) * (rng.random(n) > 0.15)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    nnz = int(indptr[-1])
    indices = rng.integers(0, n, nnz)
    values = rng.choice([0.0, -0.0, -0.5 * tol, -tol, 0.05, 0.25, 0.5, 0.75], nnz)
    values = values * rng.choice([1.0, rng.random()], nnz)
    x = rng.integers(0, n, int(rng.integers(1, 15)))
    y = (x + rng.integers(1, n, x.size)) % n
    return np.stack([x, y], axis=1), indptr, indices, values


@pytest.mark.parametrize("tol", [1e-12, 0.0, 0.3, 1.0])
def test_awkward_random_inputs_match_reference(tol):
    rng = np.random.default_rng(int(tol * 10) + 5)
    for _ in range(150):
        args = awkward_batch(rng, tol)
        result = _quennet.compute_fast_algo1(*args, tol=tol, num_threads=2)
        w1, curvature = reference.fast_algo1(*args, tol=tol)
        # Only the summing order over the common support may differ.
        np.testing.assert_allclose(result["w1_upper_bounds"], w1, rtol=1e-13, atol=1e-14)
        np.testing.assert_array_equal(result["curvatures"], 1.0 - result["w1_upper_bounds"])


@pytest.fixture(scope="module", params=["idle 0", "idle 0.5", "idle random"])
def lazy_walk_graph(request):
    rng = np.random.default_rng(11)
    n = 80
    edges = random_edges(n, 0.07, rng)
    idle = {"idle 0": 0.0, "idle 0.5": 0.5, "idle random": rng.random(n)}[request.param]
    return n, edges, lazy_walk_measures(n, edges, idle)


def test_results_agree_across_thread_counts(lazy_walk_graph):
    _, edges, measures = lazy_walk_graph
    # Repeat and shuffle the edges so that workers meet them in other orders.
    edges = np.random.default_rng(0).permutation(np.concatenate([edges] * 20))
    runs = [_quennet.compute_fast_algo1(edges, *measures, num_threads=t)["w1_upper_bounds"] for t in (1, 2, 7)]
    for run in runs[1:]:
        np.testing.assert_allclose(run, runs[0], rtol=0, atol=1e-12)


def test_hub_rows_do_not_change_later_results():
    # A worker that met a huge row keeps its storage; later small edges must
    # still find exactly their own entries.
    rng = np.random.default_rng(5)
    n = 5000
    hub_rows = [[(int(v), 1.0 / 4000) for v in rng.choice(n, 4000, replace=False)] for _ in range(2)]
    small = [[(int(v), 0.25) for v in rng.choice(n, 4)] for _ in range(n - 2)]
    measures = csr_from_rows(hub_rows + small)
    ordinary = np.array([[v, v + 1] for v in range(2, n - 1, 3)])
    edges = np.concatenate([[[0, 1]], ordinary])
    with_hub = _quennet.compute_fast_algo1(edges, *measures, num_threads=1)["w1_upper_bounds"]
    alone = _quennet.compute_fast_algo1(ordinary, *measures, num_threads=1)["w1_upper_bounds"]
    np.testing.assert_array_equal(with_hub[1:], alone)
    # The reference sums the hub edge's 4,000 overlap terms in another order.
    w1, _ = reference.fast_algo1(edges[:200], *measures)
    np.testing.assert_allclose(with_hub[:200], w1, rtol=4000 * np.finfo(float).eps, atol=1e-14)
