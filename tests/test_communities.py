"""quennet.communities and quennet._from_graph.modularity_curve: the curve at
every cutoff against networkx's modularity of the components networkx
finds, the partition it picks, its numbering and its checks."""

from __future__ import annotations

import networkx as nx
import numpy as np
import pytest

import quennet
from quennet import _from_graph


def brute_curve(graph: nx.Graph, lengths: dict, weight):
    """For every distinct length: networkx's modularity (on the whole graph)
    of the components of the edges no longer than it, and their number."""
    out = []
    for cutoff in sorted(set(lengths.values())):
        kept = nx.Graph()
        kept.add_nodes_from(graph)
        kept.add_edges_from(e for e, length in lengths.items() if length <= cutoff)
        parts = list(nx.connected_components(kept))
        out.append((cutoff, nx.community.modularity(graph, parts, weight=weight), len(parts)))
    return out


def small_graph(seed, weighted):
    rng = np.random.default_rng(seed)
    g = nx.gnm_random_graph(40, 90, seed=seed)
    g.add_nodes_from([40, 41])  # isolated
    for u, v in g.edges():
        g.edges[u, v]["len"] = float(rng.integers(1, 9)) / 2  # many ties
        if weighted:
            g.edges[u, v]["w"] = float(rng.uniform(0.2, 3.0))
    return g


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_curve_at_every_cutoff_against_networkx(seed, weighted):
    g = small_graph(seed, weighted)
    found = quennet.communities(g, length="len", weight="w" if weighted else None)
    lengths = {(u, v): d["len"] for u, v, d in g.edges(data=True)}
    expected = brute_curve(g, lengths, "w" if weighted else None)
    np.testing.assert_array_equal(found.curve.cutoffs, [c for c, _, _ in expected])
    np.testing.assert_allclose(found.curve.modularity, [q for _, q, _ in expected], rtol=0, atol=1e-12)
    np.testing.assert_array_equal(found.curve.communities, [k for _, _, k in expected])
    best = max(expected, key=lambda row: (row[1], -row[0]))
    assert found.cutoff == best[0]
    assert found.modularity == pytest.approx(best[1], abs=1e-12)
    assert found.modularity == pytest.approx(nx.community.modularity(g, found.sets(), weight="w" if weighted
                                                                     else None), abs=1e-12)


def test_repeated_edges_and_self_loops_through_the_binding():
    """Straight through the binding: a repeated edge counts each time and a
    self-loop is inside its node's community from the start, as networkx
    takes a multigraph's modularity."""
    edges = np.array([[0, 1], [1, 2], [0, 1], [2, 2], [3, 4], [2, 3], [5, 5]])
    lengths = np.array([1.0, 2.0, 3.0, 1.0, 1.0, 5.0, 2.0])
    weights = np.array([1.0, 2.0, 0.5, 1.5, 1.0, 0.25, 3.0])
    result = _from_graph.modularity_curve(edges, lengths, 7, weights)
    multi = nx.MultiGraph()
    multi.add_nodes_from(range(7))
    multi.add_weighted_edges_from((int(u), int(v), w) for (u, v), w in zip(edges, weights))
    for cutoff, q, k in zip(result["cutoffs"], result["modularity"], result["communities"]):
        kept = nx.Graph()
        kept.add_nodes_from(range(7))
        kept.add_edges_from(map(tuple, edges[lengths <= cutoff]))
        parts = list(nx.connected_components(kept))
        assert q == pytest.approx(nx.community.modularity(multi, parts), abs=1e-12)
        assert k == len(parts)
    np.testing.assert_array_equal(result["cutoffs"], [1.0, 2.0, 3.0, 5.0])


def test_empty_graph_has_no_curve():
    result = _from_graph.modularity_curve(np.zeros((0, 2), dtype=np.int64), np.zeros(0), 4)
    assert [len(result[k]) for k in ("cutoffs", "modularity", "communities")] == [0, 0, 0]
    found = quennet.communities(np.zeros((0, 2), dtype=np.int64), length=np.zeros(0), num_nodes=3)
    np.testing.assert_array_equal(found.labels, [0, 1, 2])


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros((2, 3), dtype=np.int64), np.ones(2), 3), r"^edges must have shape \(num_edges, 2\)$"),
        ((np.array([[0, 1]]), np.ones(2), 3), "^lengths must hold one value per edge$"),
        ((np.array([[0, 1]]), np.ones(1), 3, np.ones(2)), "^weights must hold one value per edge$"),
        ((np.array([[0, 3]]), np.ones(1), 3), "^edges contains an out-of-range node index$"),
        ((np.array([[-1, 0]]), np.ones(1), 3), "^edges contains an out-of-range node index$"),
        ((np.array([[0, 1]]), np.array([np.nan]), 3), "^lengths must be finite$"),
        ((np.array([[0, 1]]), np.ones(1), 3, np.zeros(1)), "^weights must be finite and positive$"),
        ((np.array([[0, 1]]), np.ones(1), -1), "^num_nodes must be at least 0$"),
    ],
)
def test_binding_checks(args, message):
    with pytest.raises(ValueError, match=message):
        _from_graph.modularity_curve(*args)


def test_a_given_cutoff_numbering_by_size_and_labels():
    g = nx.relabel_nodes(nx.path_graph(7), {v: f"v{v}" for v in range(7)})
    for (u, v), length in zip(g.edges(), [1.0, 1.0, 5.0, 1.0, 1.0, 1.0]):
        g.edges[u, v]["len"] = length
    found = quennet.communities(g, length="len", cutoff=2.0)
    # v0-v2 and v3-v6: the larger first.
    assert found.as_dict() == {"v0": 1, "v1": 1, "v2": 1, "v3": 0, "v4": 0, "v5": 0, "v6": 0}
    assert found.num_communities == 2 and found.cutoff == 2.0
    assert found.modularity == pytest.approx(nx.community.modularity(g, found.sets()), abs=1e-12)
    below = quennet.communities(g, length="len", cutoff=0.5)
    assert below.num_communities == 7
    assert below.modularity == pytest.approx(nx.community.modularity(g, [{v} for v in g]), abs=1e-12)
    found.set_node_attribute(g, "club")
    assert g.nodes["v5"]["club"] == 0


def test_from_a_flow_and_its_errors():
    g = nx.barbell_graph(6, 0)
    flow = quennet.ricci_flow(g, 5)
    found = quennet.communities(flow)
    assert sorted(map(sorted, found.sets())) == [list(range(6)), list(range(6, 12))]
    weighted = quennet.communities(flow, weight=np.ones(len(flow.edges)))
    np.testing.assert_array_equal(weighted.curve.modularity, found.curve.modularity)
    with pytest.raises(ValueError, match="^length= is for a graph"):
        quennet.communities(flow, length="len")
    with pytest.raises(ValueError, match="^weight must hold one value per edge of the flow"):
        quennet.communities(flow, weight=[1.0])
    with pytest.raises(ValueError, match="^num_nodes= is for a graph"):
        quennet.communities(flow, num_nodes=20)
    with pytest.raises(ValueError, match="^weight='weight': this flow was run without weight="):
        quennet.communities(flow, weight="weight")
    with pytest.raises(TypeError, match="runs no flow"):
        quennet.communities(flow, iterations=3)
    with pytest.raises(ValueError, match="^cutoff must be a finite number"):
        quennet.communities(flow, cutoff=float("nan"))
