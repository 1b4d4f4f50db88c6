"""Weights and lengths at the ends of the float range: a common scale
changes no curvature (W1 scales with the lengths), and every bound stays
below exact."""

from __future__ import annotations

import networkx as nx
import numpy as np
import pytest

import quennet

SCALES = [1.5e-323, 1e-300, 1e-150, 1e150, 1e300, 1e307]
WALK_METHODS = ["exact", "residual-shell", "fast-algo1"]


@pytest.fixture(scope="module")
def karate():
    edges = np.array(nx.karate_club_graph().edges(), dtype=np.int64)
    weights = np.random.default_rng(3).uniform(0.2, 5.0, len(edges))
    return edges, weights


def star_and_karate():
    """A star (a hub of leaves) beside the karate club."""
    star = [(0, leaf) for leaf in range(1, 40)]
    karate = [(u + 40, v + 40) for u, v in nx.karate_club_graph().edges()]
    return np.array(star + karate, dtype=np.int64)


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("method", WALK_METHODS)
def test_uniform_weights_give_the_uniform_walk(method, scale):
    edges = star_and_karate()
    plain = quennet.curvature(edges, method).curvatures
    scaled = quennet.curvature(edges, method, weight=np.full(len(edges), scale)).curvatures
    np.testing.assert_allclose(scaled, plain, rtol=0, atol=1e-12)


@pytest.mark.parametrize("scale", SCALES)
def test_weights_at_any_scale(karate, scale):
    edges, weights = karate
    at_one = {m: quennet.curvature(edges, m, weight=weights).curvatures for m in WALK_METHODS + ["forman"]}
    if scale < 1e-307:
        # Subnormal weights hold a few bits: only their common scale survives.
        weights = np.ones(len(edges))
        at_one = {m: quennet.curvature(edges, m, weight=weights).curvatures for m in at_one}
    for method, want in at_one.items():
        got = quennet.curvature(edges, method, weight=weights * scale).curvatures
        assert np.all(np.isfinite(got)), method
        tolerance = 1e-12 * max(1.0, float(np.abs(want).max()))
        np.testing.assert_allclose(got, want, rtol=0, atol=tolerance, err_msg=method)
    exact = quennet.curvature(edges, "exact", weight=weights * scale).curvatures
    for bound in ("residual-shell", "fast-algo1"):
        assert np.all(quennet.curvature(edges, bound, weight=weights * scale).curvatures <= exact + 1e-12), bound


@pytest.mark.parametrize("walk", ["uniform", "weight"])
@pytest.mark.parametrize("scale", [1e-300, 1e-150, 1e150, 1e300, 1e307])
def test_lengths_at_any_scale(karate, scale, walk):
    edges, weights = karate
    lengths = np.random.default_rng(4).uniform(0.5, 1.5, len(edges))
    options = dict(weight=weights) if walk == "weight" else {}
    want = quennet.curvature(edges, "exact", length=lengths, walk=walk, **options)
    got = quennet.curvature(edges, "exact", length=lengths * scale, walk=walk, **options)
    np.testing.assert_allclose(got.curvatures, want.curvatures, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got.w1, want.w1 * scale, rtol=1e-12)


def test_the_flow_from_lengths_near_the_float_maximum(karate):
    edges, _ = karate
    lengths = np.random.default_rng(5).uniform(0.5, 1.5, len(edges))
    want = quennet.ricci_flow(edges, 3, length=lengths, walk="uniform", delta=0)
    got = quennet.ricci_flow(edges, 3, length=lengths * 1e306, walk="uniform", delta=0)
    np.testing.assert_allclose(got.lengths, want.lengths, rtol=1e-12)
    assert np.all(np.isfinite(got.curvatures))


def test_lengths_too_far_apart_to_sum_are_refused():
    lengths = np.array([1e300, 1e-10, 1.0])
    with pytest.raises(ValueError, match=r"^edge lengths from 1e-10 to 1e\+300 span more than floating point can "
                                         "sum"):
        quennet.curvature(np.array([[0, 1], [1, 2], [2, 0]]), "exact", length=lengths)


def test_the_flow_from_lengths_whose_sum_overflows():
    """Lengths of 1e307 on 78 edges: their sum is beyond the float range,
    their mean and the flow's scaling are not."""
    edges = np.array(nx.karate_club_graph().edges(), dtype=np.int64)
    lengths = np.random.default_rng(6).uniform(0.5, 1.5, len(edges))
    want = quennet.ricci_flow(edges, 3, length=lengths, walk="uniform", delta=0)
    got = quennet.ricci_flow(edges, 3, length=lengths * 1e307, walk="uniform", delta=0)
    np.testing.assert_allclose(got.lengths, want.lengths, rtol=1e-12)
    assert got.held.tolist() == [0, 0, 0, 0]


def hub_graph(degree: int) -> np.ndarray:
    """A hub of `degree` leaves, a few of them joined, the last few leaves
    with tails: rows of every length around the word boundaries."""
    star = [(0, v) for v in range(1, degree + 1)]
    joined = [(v, v + 1) for v in range(1, min(degree, 9))]
    tails = [(degree - k, degree + 1 + k) for k in range(3)]
    return np.array(star + joined + tails, dtype=np.int64)


@pytest.mark.parametrize("scale", [1.5e-323, 1e-310, 1e300, 1e307])
@pytest.mark.parametrize("graph", ["hub of 63", "hub of 64", "hub of 65", "hub of 127", "hub of 128", "hub of 129",
                                   "hub of 3000", "heavy-tailed"])
def test_walks_and_weighted_forman_through_the_binding(graph, scale):
    """The compiled walks and weighted Forman straight through the binding,
    edges one per call, reversed and shuffled: weights of one common scale
    give the values of weights of 1."""
    from graphs import chung_lu
    from quennet import _from_graph
    from quennet._graph import as_simple_graph

    edges = chung_lu(1500, 2.1, 4.0, 9) if graph == "heavy-tailed" else hub_graph(int(graph.split()[-1]))
    g = as_simple_graph(edges, None)
    indptr, indices = g.adjacency.int64
    ones = np.ones(len(indices))
    for alpha in (0.0, 0.5):
        want = _from_graph.lazy_walks(indptr, indices, ones, alpha, 2)
        got = _from_graph.lazy_walks(indptr, indices, ones * scale, alpha, 2)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
        # (A scale not a power of two leaves the sums of thousands of weights a
        # few ulps from exact.)
        np.testing.assert_allclose(got[2], want[2], rtol=1e-12, atol=0)
    query = np.ascontiguousarray(g.edges)
    want = _from_graph.compute_forman(query, indptr, indices, "forman", ones, num_threads=2)["curvatures"]
    rng = np.random.default_rng(2)
    order = rng.permutation(len(query))
    flipped = np.ascontiguousarray(query[order][:, ::-1])
    got = _from_graph.compute_forman(flipped, indptr, indices, "forman", ones * scale, num_threads=7)["curvatures"]
    tolerance = 1e-12 * max(1.0, float(np.abs(want).max()))
    np.testing.assert_allclose(got, want[order], rtol=0, atol=tolerance)
    for k in order[:20]:
        one = _from_graph.compute_forman(query[k:k + 1], indptr, indices, "forman", ones * scale,
                                         num_threads=1)["curvatures"][0]
        assert abs(one - want[k]) <= tolerance
