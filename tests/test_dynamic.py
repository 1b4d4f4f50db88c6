"""Curvatures that follow the graph: after every change, the values of a
fresh computation on the graph as it stands, bit for bit."""

from __future__ import annotations

import networkx as nx
import numpy as np
import pytest

import quennet
from graphs import chung_lu

METHODS = ["forman", "augmented-forman", "balanced-forman", "exact"]


def fresh(dynamic: quennet.DynamicCurvature, method: str) -> np.ndarray:
    return quennet.curvature(dynamic.edges, method, num_nodes=len(dynamic.nodes)).curvatures


def hub_and_leaves(degree: int) -> nx.Graph:
    """A hub of `degree` leaves, a few of them in a path, and a clique next
    to it: the hub's degree crosses a word boundary as edges come and go."""
    g = nx.star_graph(degree)
    nx.add_path(g, range(1, 8))
    g.add_edges_from(nx.complete_graph(range(degree + 1, degree + 6)).edges())
    g.add_edge(0, degree + 1)
    return g


GRAPHS = {
    "karate club": nx.karate_club_graph,
    "hub of 63": lambda: hub_and_leaves(63),
    "hub of 128": lambda: hub_and_leaves(128),
    "heavy-tailed": lambda: nx.Graph(chung_lu(400, 2.1, 5.0, 3).tolist()),
}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", list(GRAPHS))
def test_random_changes_equal_a_fresh_computation(name, method):
    graph = GRAPHS[name]()
    given = sorted(graph.edges())
    dynamic = quennet.DynamicCurvature(graph, method)
    index = {label: v for v, label in enumerate(dynamic.nodes)}
    rng = np.random.default_rng(len(name) + len(method))
    nodes = list(graph)
    mirror = nx.Graph(graph)
    for step in range(60):
        if step % 3 == 2 and mirror.number_of_edges():
            u, v = list(mirror.edges())[int(rng.integers(mirror.number_of_edges()))]
            dynamic.remove_edge(u, v)
            mirror.remove_edge(u, v)
        else:
            # Half the time at the node of most neighbours: hubs touch leaves.
            u = max(nodes, key=mirror.degree) if rng.random() < 0.5 else nodes[int(rng.integers(len(nodes)))]
            v = nodes[int(rng.integers(len(nodes)))]
            if u == v or mirror.has_edge(u, v):
                continue
            dynamic.add_edge(u, v)
            mirror.add_edge(u, v)
        if step % 10 == 9:
            np.testing.assert_array_equal(dynamic.curvatures, fresh(dynamic, method))
    np.testing.assert_array_equal(dynamic.curvatures, fresh(dynamic, method))
    assert {frozenset(e) for e in dynamic.edge_labels()} == {frozenset(e) for e in mirror.edges()}
    u, v = next(iter(mirror.edges()))
    assert dynamic.curvature(u, v) == dynamic.curvatures[
        [frozenset(e) for e in dynamic.edges.tolist()].index(frozenset((index[u], index[v])))]
    assert sorted(graph.edges()) == given


@pytest.mark.parametrize("method", METHODS)
def test_emptied_and_filled_again(method):
    graph = nx.petersen_graph()
    dynamic = quennet.DynamicCurvature(graph, method)
    for u, v in list(graph.edges()):
        dynamic.remove_edge(u, v)
    assert len(dynamic) == 0 and len(dynamic.curvatures) == 0
    for u, v in graph.edges():
        dynamic.add_edge(v, u)
    np.testing.assert_array_equal(dynamic.curvatures, quennet.curvature(graph, method).curvatures)


def test_mistakes():
    dynamic = quennet.DynamicCurvature(nx.path_graph(["a", "b", "c"]))
    for call, args, message in [
        (dynamic.add_edge, ("a", "b"), r"^\('a', 'b'\) is an edge already$"),
        (dynamic.add_edge, ("a", "z"), "^node 'z' is not in the graph$"),
        (dynamic.add_edge, ("a", "a"), r"^\('a', 'a'\) is a self-loop$"),
        (dynamic.remove_edge, ("a", "c"), r"^\('a', 'c'\) is not an edge$"),
        (dynamic.curvature, ("a", "c"), r"^\('a', 'c'\) is not an edge$"),
    ]:
        with pytest.raises(ValueError, match=message):
            call(*args)
    with pytest.raises(ValueError, match="^method must be one of forman, augmented-forman, balanced-forman, exact"):
        quennet.DynamicCurvature(nx.path_graph(3), "residual-shell")


@pytest.mark.parametrize("method", METHODS)
def test_the_same_bits_on_any_thread_count(monkeypatch, method):
    monkeypatch.setattr(quennet.dynamic, "SMALL_CALL", 0)
    graph = nx.Graph(chung_lu(600, 2.1, 6.0, 8).tolist())
    runs = []
    for threads in (1, 2, 7):
        dynamic = quennet.DynamicCurvature(graph, method, num_threads=threads)
        for u, v in list(graph.edges())[:40:3]:
            dynamic.remove_edge(u, v)
        runs.append(dynamic.curvatures)
    for other in runs[1:]:
        np.testing.assert_array_equal(other, runs[0])
