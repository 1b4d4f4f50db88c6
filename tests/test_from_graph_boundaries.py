"""quennet._from_graph.compute_residual_shell against the dense kernel on
the hop matrix, bit for bit, whatever the order of the edges: one per call,
reversed, shuffled, either orientation, on graphs whose nodes near the edge
have degrees around every multiple of 64 (the labels' word boundaries) and
on heavy-tailed graphs whose hubs touch leaves. The search keeps state from
one edge to the next, so an order that the front never gives is where a
fault in that state shows."""

from __future__ import annotations

import itertools

import _quennet
import networkx as nx
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from graphs import (
    BOUNDARY_DEGREES,
    PLACES,
    chung_lu,
    degree_boundary_graph,
    hop_distances,
    lazy_walk_measures,
    symmetric_adjacency,
    two_step_walks,
)
from quennet import _from_graph

# (l_shell, rbar_mode): radius 2 (the labels within two hops), 1, and 3 (the
# level-by-level search), both radius modes.
SETTINGS = [(2, "local-max"), (1, "local-max"), (2, "global-diam"), (3, "local-max")]



class Case:
    """A graph, its measures and the dense kernel's results for every edge in
    both orientations, per setting."""

    def __init__(self, n, edges, measures):
        self.n, self.edges, self.measures = n, edges, measures
        self.adjacency = symmetric_adjacency(n, edges)
        self.distances = hop_distances(n, edges)
        self.both_ways = np.concatenate([edges, edges[:, ::-1]])
        self._dense = {}

    def dense(self, l_shell, rbar_mode):
        """{(x, y): (w1, curvature)} from the matrix kernel."""
        key = (l_shell, rbar_mode)
        if key not in self._dense:
            r = _quennet.compute_residual_shell(self.both_ways, *self.measures, self.distances, l_shell=l_shell,
                                                rbar_mode=rbar_mode, num_threads=1)
            self._dense[key] = {tuple(e): (w, k) for e, w, k in
                                zip(self.both_ways.tolist(), r["w1_upper_bounds"].tolist(), r["curvatures"].tolist())}
        return self._dense[key]

    def graph_kernel(self, edges, l_shell, rbar_mode, num_threads=1):
        return _from_graph.compute_residual_shell(edges, *self.measures, *self.adjacency, l_shell=l_shell,
                                                  rbar_mode=rbar_mode, num_threads=num_threads)

    def assert_same(self, edges, result, l_shell, rbar_mode):
        dense = self.dense(l_shell, rbar_mode)
        expected = np.array([dense[e] for e in map(tuple, edges.tolist())]).reshape(-1, 2)
        # Bit for bit; the message names the first edge that differs.
        for column, key in enumerate(("w1_upper_bounds", "curvatures")):
            differ = np.flatnonzero(result[key] != expected[:, column])
            assert differ.size == 0, (f"{key} differ on {differ.size} edges, first {edges[differ[0]].tolist()}: "
                                      f"{result[key][differ[0]]!r} != {expected[differ[0], column]!r}")


def orders(edges, rng):
    """The edges in the front's order (by endpoint), reversed, and shuffled
    with random orientations."""
    ordered = edges[np.lexsort((edges[:, 1], edges[:, 0]))]
    flip = rng.random(len(edges)) < 0.5
    shuffled = rng.permutation(np.where(flip[:, None], edges[:, ::-1], edges))
    return {"by endpoint": ordered, "reversed": ordered[::-1, ::-1].copy(), "shuffled": shuffled}


def check_every_order(case, rng, one_per_call=None):
    """Every setting, every order, in one call on 1 and 2 threads, and one
    edge per call (for `one_per_call` edges, all when None)."""
    for l_shell, rbar_mode in SETTINGS:
        for _name, edges in orders(case.edges, rng).items():
            for threads in (1, 2):
                result = case.graph_kernel(edges, l_shell, rbar_mode, threads)
                case.assert_same(edges, result, l_shell, rbar_mode)
        single = orders(case.edges, rng)["shuffled"]
        if one_per_call is not None:
            single = single[:one_per_call]
        for edge in single:
            one = edge[None, :]
            case.assert_same(one, case.graph_kernel(one, l_shell, rbar_mode), l_shell, rbar_mode)


# A hub with 65 leaves, one of which (1) leads on to node 66; lazy walks.
# The edge (1, 66) alone crashed the search (a one-word labelling read the
# list kept for wider ones); with 64 leaves it did not.
def hub_with_leaves(leaves):
    g = nx.star_graph(leaves)
    g.add_edge(1, leaves + 1)
    return g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)


@pytest.mark.parametrize("leaves", [64, 65, 130])
@pytest.mark.parametrize("rbar_mode", ["local-max", "global-diam"])
def test_an_edge_beside_a_hub_alone_in_its_call(leaves, rbar_mode):
    n, edges = hub_with_leaves(leaves)
    case = Case(n, edges, lazy_walk_measures(n, edges, 0.5))
    one = np.array([[1, leaves + 1]])
    case.assert_same(one, case.graph_kernel(one, 2, rbar_mode), 2, rbar_mode)
    for _name, ordered in orders(edges, np.random.default_rng(leaves)).items():
        case.assert_same(ordered, case.graph_kernel(ordered, 2, rbar_mode), 2, rbar_mode)


MEASURE_KINDS = {
    "lazy walk, idle 0.5": lambda n, edges: lazy_walk_measures(n, edges, 0.5),
    "lazy walk, random idle": lambda n, edges: lazy_walk_measures(n, edges,
                                                                  np.random.default_rng(n).random(n) * 0.8),
    # Supports of two hops: a hub's neighbours all in a leaf's support.
    "two-step walk": two_step_walks,
}


# Two-step walks up to degrees in the hundreds: with thousands, both sides
# hold thousands of nodes, millions of pairs per edge.
BOUNDARY_CASES = [(degree, where, kind) for degree in BOUNDARY_DEGREES for where in PLACES
                  for kind in ("lazy walk, idle 0.5", "two-step walk") if degree < 1000 or kind != "two-step walk"]


@pytest.mark.parametrize("degree, where, kind", BOUNDARY_CASES)
def test_degrees_across_word_boundaries_in_every_order(degree, where, kind):
    seed = degree * 10 + PLACES.index(where)
    n, edges = degree_boundary_graph(degree, where, seed)
    case = Case(n, edges, MEASURE_KINDS[kind](n, edges))
    # The thousands-degree hub: one per call for a sample of its edges.
    check_every_order(case, np.random.default_rng(seed), one_per_call=300 if degree > 1000 else None)


HEAVY_TAILED = {
    "chung-lu": lambda seed: (3000, chung_lu(3000, 2.1, 4.0, seed)),
    "configuration model": lambda seed: configuration_model(2500, 2.1, seed),
}


def configuration_model(n, exponent, seed):
    rng = np.random.default_rng(seed)
    # Pareto degrees from 1 up, capped at n / 3.
    degrees = np.minimum(np.floor(rng.pareto(exponent - 1.0, n) + 1.0).astype(int), n // 3)
    degrees[0] += degrees.sum() % 2
    g = nx.Graph(nx.configuration_model(degrees.tolist(), seed=seed))
    g.remove_edges_from(nx.selfloop_edges(g))
    return n, np.array(g.edges(), dtype=np.int64)


@pytest.mark.parametrize("kind", ["lazy walk, idle 0.5", "lazy walk, random idle"])
@pytest.mark.parametrize("family", list(HEAVY_TAILED))
def test_heavy_tailed_graphs_in_every_order(family, kind):
    n, edges = HEAVY_TAILED[family](7)
    degree = np.bincount(edges.ravel(), minlength=n)
    # What the family is for: hubs of hundreds of neighbours beside leaves.
    assert degree.max() >= 150 and np.mean(degree[degree > 0] <= 2) > 0.4
    case = Case(n, edges, MEASURE_KINDS[kind](n, edges))
    check_every_order(case, np.random.default_rng(11))


@st.composite
def graphs_near_hubs(draw):
    """A few hubs of degrees around word boundaries, with leaves, joined by
    paths and random edges."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    hub_degrees = draw(st.lists(st.sampled_from([1, 2, 3, 31, 62, 63, 64, 65, 66, 127, 128, 129, 130, 191, 193]),
                                min_size=1, max_size=4))
    pairs, count = [], 0
    hubs = []
    for d in hub_degrees:
        hub = count
        hubs.append(hub)
        pairs += [(hub, hub + 1 + k) for k in range(d)]
        count += d + 1
    for a, b in itertools.pairwise(hubs):
        pairs.append((a, b) if draw(st.booleans()) else (a + 1, b + 1))
    extra = draw(st.integers(0, 3 * count // 4))
    pairs += [tuple(rng.integers(0, count, 2)) for _ in range(extra)]
    edges = {(min(u, v), max(u, v)) for u, v in pairs if u != v}
    return count, np.array(sorted(edges), dtype=np.int64)


@settings(max_examples=120)
@given(graph=graphs_near_hubs(), idle=st.sampled_from([0.0, 0.5, "random", "two-step"]),
       l_shell=st.integers(0, 4), rbar_mode=st.sampled_from(["local-max", "global-diam"]),
       tol=st.sampled_from([0.0, 1e-12, 0.01]), threads=st.sampled_from([1, 2, 3]),
       seed=st.integers(0, 2**32 - 1), calls=st.integers(1, 6))
def test_property_equal_to_the_dense_kernel(graph, idle, l_shell, rbar_mode, tol, threads, seed, calls):
    n, edges = graph
    rng = np.random.default_rng(seed)
    if idle == "two-step":
        measures = two_step_walks(n, edges)
    else:
        measures = lazy_walk_measures(n, edges, rng.random(n) if idle == "random" else idle)
    distances = hop_distances(n, edges)
    adjacency = symmetric_adjacency(n, edges)
    flip = rng.random(len(edges)) < 0.5
    queried = rng.permutation(np.where(flip[:, None], edges[:, ::-1], edges))
    dense = _quennet.compute_residual_shell(queried, *measures, distances, l_shell=l_shell, rbar_mode=rbar_mode,
                                            tol=tol, num_threads=1)
    # The edges split into `calls` batches at random places.
    cuts = np.sort(rng.integers(0, len(queried) + 1, calls - 1))
    got = [_from_graph.compute_residual_shell(part, *measures, *adjacency, l_shell=l_shell, rbar_mode=rbar_mode,
                                              tol=tol, num_threads=threads)
           for part in np.split(queried, cuts)]
    for key in ("w1_upper_bounds", "curvatures"):
        np.testing.assert_array_equal(np.concatenate([g[key] for g in got]), dense[key])
