"""The Lin-Lu-Yau curvature: closed forms, and kappa_alpha / (1 - alpha)
by POT at idle masses in the linear part, on hop counts and lengths."""

import itertools

import networkx as nx
import numpy as np
import ot
import pytest

import quennet


def closed_forms():
    yield "K2", nx.complete_graph(2), lambda d, x, y: 2.0
    for n in (3, 5, 8):
        yield f"K{n}", nx.complete_graph(n), lambda d, x, y, n=n: n / (n - 1)
    for n, value in ((4, 1.0), (5, 0.5), (6, 0.0), (9, 0.0)):
        yield f"C{n}", nx.cycle_graph(n), lambda d, x, y, value=value: value
    for dim in (2, 3, 4):
        yield f"Q{dim}", nx.hypercube_graph(dim), lambda d, x, y, dim=dim: 2 / dim
    # Trees: 2 / deg(x) + 2 / deg(y) - 2.
    tree = lambda d, x, y: 2 / d[x] + 2 / d[y] - 2  # noqa: E731
    yield "star", nx.star_graph(6), tree
    yield "random tree", nx.random_labeled_tree(40, seed=2), tree
    yield "binary tree", nx.balanced_tree(3, 3), tree


@pytest.mark.parametrize(("name", "graph", "form"), list(closed_forms()), ids=[c[0] for c in closed_forms()])
def test_closed_forms(name, graph, form):
    result = quennet.curvature(graph, "lly")
    degree = dict(graph.degree)
    expected = [form(degree, u, v) for u, v in result.edge_labels()]
    np.testing.assert_allclose(result.curvatures, expected, rtol=0, atol=1e-12)


def pot_limit(G, x, y, alpha, length, weight):
    """kappa_alpha / (1 - alpha), by POT on networkx's distances."""
    if length:
        dist = dict(nx.single_source_dijkstra_path_length(G, x, weight=length))
    else:
        dist = dict(nx.single_source_shortest_path_length(G, x))

    def walk(z):
        nodes = list(G[z])
        mass = np.array([G.edges[z, v][weight] if weight else 1.0 for v in nodes])
        return [z, *nodes], np.concatenate([[alpha], (1 - alpha) * mass / mass.sum()])

    (px, mx), (py, my) = walk(x), walk(y)
    rows = {u: (dict(nx.single_source_dijkstra_path_length(G, u, weight=length)) if length
                else dict(nx.single_source_shortest_path_length(G, u))) for u in px}
    cost = np.array([[rows[u][v] for v in py] for u in px])
    return (1 - ot.emd2(mx, my, cost) / dist[y]) / (1 - alpha)


@pytest.mark.parametrize(("length", "weight"), [(None, None), ("len", None), (None, "w"), ("len", "w")])
def test_against_the_transport_in_the_linear_part(length, weight):
    rng = np.random.default_rng(4)
    G = nx.powerlaw_cluster_graph(60, 3, 0.4, seed=9)
    for u, v in G.edges:
        G.edges[u, v]["len"] = float(rng.uniform(0.3, 2.0))
        G.edges[u, v]["w"] = float(rng.uniform(0.1, 3.0))
    result = quennet.curvature(G, "lly", length=length, weight=weight)
    got = result.as_dict()
    for x, y in itertools.islice(G.edges, 0, None, 3):
        for alpha in (0.6, 0.9):
            assert got[x, y] == pytest.approx(pot_limit(G, x, y, alpha, length, weight), abs=1e-9)


def test_twice_the_half_lazy_curvature_on_any_thread_count():
    edges = np.random.default_rng(1).integers(0, 300, (2000, 2))
    lengths = np.random.default_rng(2).uniform(0.5, 1.5, len(edges))
    for options in ({}, {"length": lengths}):
        half = quennet.curvature(edges, alpha=0.5, **options).curvatures
        for threads in (1, 2, 7):
            lly = quennet.curvature(edges, "lly", alpha=0.1, num_threads=threads, **options).curvatures
            assert np.array_equal(lly, 2 * half)
