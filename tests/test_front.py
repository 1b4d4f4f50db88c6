"""The quennet package: graphs in, measures, distances and labelled
curvatures out."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pytest
from scipy import sparse

import _quennet
import quennet


def assert_measures(got, indptr, indices, values):
    np.testing.assert_array_equal(got[0], indptr)
    np.testing.assert_array_equal(got[1], indices)
    np.testing.assert_allclose(got[2], values, rtol=0, atol=1e-15)
    assert [a.dtype for a in got] == [np.int64, np.int64, np.float64]


# Path 0 - 1 - 2 and an isolated node 3, alpha 0.5.
PATH = ([0, 2, 5, 7, 8], [0, 1, 1, 0, 2, 2, 1, 3], [.5, .5, .5, .25, .25, .5, .5, 1.0])


@pytest.mark.parametrize(
    "graph, kwargs",
    [
        (np.array([[0, 1], [1, 2]]), dict(num_nodes=4)),
        (np.array([[1, 0], [2, 1], [0, 1], [1, 1]]), dict(num_nodes=4)),  # repeats and a self-loop
        (sparse.csr_matrix(np.array([[0, 1, 0, 0], [1, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 0]])), {}),
        (sparse.csr_matrix(np.array([[0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 0], [0, 0, 0, 0]])), {}),
    ],
    ids=["edge array", "repeats and self-loop", "symmetric sparse", "one-triangle sparse"],
)
def test_unweighted_measures(graph, kwargs):
    assert_measures(quennet.lazy_walk_measures(graph, 0.5, **kwargs), *PATH)


def test_networkx_measures_follow_node_order():
    g = nx.Graph()
    g.add_nodes_from(["c", "a", "b", "z"])
    g.add_edges_from([("c", "a"), ("a", "b")])
    assert_measures(quennet.lazy_walk_measures(g, 0.5), *PATH)


def test_weighted_measures():
    # Triangle with weights 1 (0-1), 3 (1-2), 2 (0-2); no idle mass.
    expected = ([0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [1 / 3, 2 / 3, .25, .75, .4, .6])
    edges = np.array([[0, 1], [1, 2], [0, 2]])
    assert_measures(quennet.lazy_walk_measures(edges, 0.0, weight=[1.0, 3.0, 2.0]), *expected)
    dense = np.array([[0, 1, 2], [1, 0, 3], [2, 3, 0]], dtype=float)
    assert_measures(quennet.lazy_walk_measures(sparse.csr_matrix(dense), 0.0, weight=True), *expected)
    g = nx.Graph()
    g.add_weighted_edges_from([(0, 1, 1.0), (1, 2, 3.0), (0, 2, 2.0)], weight="w")
    assert_measures(quennet.lazy_walk_measures(g, 0.0, weight="w"), *expected)
    # A repeated edge adds its weight: 0-1 twice with 0.5 each is weight 1.
    repeated = np.array([[0, 1], [1, 2], [1, 0], [0, 2]])
    assert_measures(quennet.lazy_walk_measures(repeated, 0.0, weight=[.5, 3.0, .5, 2.0]), *expected)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: quennet.lazy_walk_measures(np.array([[0, 1]]), alpha=1.5), ValueError),
        (lambda: quennet.lazy_walk_measures(np.array([[0, -1]])), ValueError),
        (lambda: quennet.lazy_walk_measures(np.array([[0, 5]]), num_nodes=3), ValueError),
        (lambda: quennet.lazy_walk_measures(np.array([[0, 1]]), weight=[0.0]), ValueError),
        (lambda: quennet.lazy_walk_measures(np.array([[0, 1]]), weight=[1.0, 2.0]), ValueError),
        (lambda: quennet.lazy_walk_measures(np.array([[0.5, 1.0]])), TypeError),
        (lambda: quennet.curvature(np.array([[0, 1]]), method="exact"), ValueError),
    ],
)
def test_bad_arguments(call, error):
    with pytest.raises(error):
        call()


def test_hop_distances():
    d = quennet.hop_distances(np.array([[0, 1], [1, 2]]), num_nodes=4)
    inf = np.inf
    np.testing.assert_array_equal(d, [[0, 1, 2, inf], [1, 0, 1, inf], [2, 1, 0, inf], [inf, inf, inf, 0]])


def test_hop_distances_refuses_a_matrix_that_cannot_fit():
    # A million nodes would need 16 TiB; nothing of that size is allocated.
    with pytest.raises(ValueError, match=r"^hop_distances needs 14\.6 TiB for 1000000 x 1000000 float64 "
                                         r"distances, but only .* of memory is available$"):
        quennet.hop_distances(np.zeros((0, 2), dtype=np.int64), num_nodes=1_000_000)


@pytest.mark.parametrize("method", ["fast-algo1", "residual-shell"])
def test_labels_round_trip(method):
    karate = nx.karate_club_graph()
    named = nx.relabel_nodes(karate, {v: f"member {v + 1}" for v in karate})
    plain = quennet.curvature(karate, method=method)
    labelled = quennet.curvature(named, method=method)
    assert plain.nodes == list(range(34))
    assert labelled.nodes == [f"member {v + 1}" for v in range(34)]
    renamed = {(f"member {u + 1}", f"member {v + 1}"): k for (u, v), k in plain.as_dict().items()}
    assert labelled.as_dict() == renamed
    assert set(labelled.as_dict()) == set(named.edges())


def test_curvature_matches_the_kernels():
    g = nx.karate_club_graph()
    edges = np.array(list(g.edges()))
    measures = quennet.lazy_walk_measures(edges, 0.5)
    distances = quennet.hop_distances(edges)
    result = quennet.curvature(g, "residual-shell", rbar_mode="global-diam", l_shell=1)
    direct = _quennet.compute_residual_shell(edges, *measures, distances, l_shell=1, rbar_mode="global-diam")
    np.testing.assert_array_equal(result.curvatures, direct["curvatures"])
    result = quennet.curvature(g, alpha=0.0)
    direct = _quennet.compute_fast_algo1(edges, *quennet.lazy_walk_measures(edges, 0.0))
    np.testing.assert_array_equal(result.w1_upper_bounds, direct["w1_upper_bounds"])


def test_directed_multigraph_becomes_simple_and_undirected():
    g = nx.MultiDiGraph([("a", "b"), ("b", "a"), ("b", "c"), ("c", "c"), ("a", "b")])
    result = quennet.curvature(g)
    assert result.edge_labels() == [("a", "b"), ("b", "c")]


def test_set_edge_curvatures_writes_each_edge():
    g = nx.relabel_nodes(nx.karate_club_graph(), str)
    result = quennet.set_edge_curvatures(g, attribute="kappa", method="residual-shell")
    for (u, v), k in result.as_dict().items():
        assert g.edges[u, v]["kappa"] == k


def test_progress_lines_for_residual_shell(capfd):
    capfd.readouterr()
    quennet.curvature(nx.karate_club_graph(), "residual-shell", progress=True, num_threads=1)
    lines = capfd.readouterr().out.splitlines()
    assert lines[-1] == "  residual_shell: 78/78 edges" and len(lines) == 78


def test_type_stubs_describe_both_functions(tmp_path):
    mypy = pytest.importorskip("mypy.api")
    snippet = tmp_path / "use.py"
    snippet.write_text(textwrap.dedent("""
        import numpy as np
        import _quennet
        import quennet

        r = _quennet.compute_fast_algo1(np.array([[0, 1]]), [0, 1, 2], [1, 0], [1.0, 1.0], num_threads=2)
        t: float = r["elapsed_seconds"]
        n: int = r["num_threads"]
        s = _quennet.compute_residual_shell([[0, 1]], [0, 1, 2], [1, 0], [1.0, 1.0], np.ones((2, 2)))
        reveal_type(s["curvatures"])
        c = quennet.curvature(np.array([[0, 1]]))
        reveal_type(c.curvatures)
        _quennet.compute_fast_algo1(np.array([[0, 1]]), [0, 1, 2], [1, 0], [1.0, 1.0], threads=2)
    """))
    out, _, status = mypy.run([str(snippet), "--no-incremental", "--cache-dir", str(tmp_path / "cache")])
    assert 'Revealed type is "numpy.ndarray[' in out
    assert 'Unexpected keyword argument "threads"' in out
    assert out.count("error:") == 1, out


def test_networkx_is_not_imported_for_plain_arrays():
    code = ("import sys, numpy as np, quennet\n"
            "quennet.curvature(np.array([[0, 1], [1, 2]]))\n"
            "print('networkx' in sys.modules)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "False", proc.stderr
