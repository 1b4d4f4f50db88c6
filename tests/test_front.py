"""The quennet package: graphs in, measures, distances and labelled
curvatures out."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
import textwrap
import typing

import _quennet
import networkx as nx
import numpy as np
import pytest
from scipy import sparse

import quennet

# The package's `curvature` is the function; its module is this one.
methods_module = importlib.import_module("quennet.methods")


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


def pandas_frame(columns, index=None):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(columns, index=index)


@pytest.mark.parametrize(
    "graph, message",
    [
        (lambda: np.array([[0, 2**40]]), r"^the edges name node 1099511627776: nodes are numbered "
                                          r"0\.\.1099511627776, whose arrays need 64\.0 TiB, but only .* is "
                                          r"available \(.*\); for sparse node identifiers give labelled input"),
        (lambda: pandas_frame({"source": [1.0, None, 3.0], "target": [2, 3, 1]}),
         "^column 'source' has no node label in row 1$"),
        (lambda: pandas_frame({"a": ["x", "y"], "b": ["y", np.nan]}, index=["r1", "r2"]),
         "^column 'b' has no node label in row 'r2'$"),
    ],
    ids=["node 2**40", "missing source", "missing second column"],
)
def test_inputs_refused_before_anything_is_built(graph, message):
    with pytest.raises(ValueError, match=message):
        quennet.curvature(graph())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: quennet.lazy_walk_measures(np.array([[0, 1]]), alpha=1.5), ValueError, "alpha must lie in"),
        (lambda: quennet.lazy_walk_measures(np.array([[0, -1]])), ValueError, "found a negative node"),
        (lambda: quennet.lazy_walk_measures(np.array([[0, 5]]), num_nodes=3), ValueError, "num_nodes is 3"),
        (lambda: quennet.lazy_walk_measures(np.array([[0, 1]]), weight=[0.0]), ValueError, "finite and positive"),
        (lambda: quennet.lazy_walk_measures(np.array([[0, 1]]), weight=[1.0, 2.0]), ValueError, "one value per edge"),
        (lambda: quennet.lazy_walk_measures(np.array([[0.5, 1.0]])), TypeError, "integer edge array"),
        (lambda: quennet.curvature(np.array([[0, 1]]), method="best"), ValueError, "method must be one of"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "residual-shell", l_shell=2.5), TypeError,
         "^l_shell must be an integer"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "residual-shell", l_shell=-1), ValueError,
         "^l_shell must lie in"),
        (lambda: quennet.curvature(np.array([[0, 1]]), num_threads=10**12), ValueError,
         r"^num_threads must lie in \[-2147483648, 2147483647\], not 1000000000000$"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "residual-shell", rbar_mode="global"), ValueError,
         "rbar_mode must be one of"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "fast-algo1", l_shell=3), ValueError,
         "^l_shell applies to method='residual-shell' only, not to 'fast-algo1'$"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "exact", rbar_mode="local-max"), ValueError,
         "^rbar_mode applies to method='residual-shell' only"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "fast-algo1", distances=np.ones((2, 2))), ValueError,
         "^distances apply to method='residual-shell' only"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "residual-shell", distances=np.ones((3, 3))), ValueError,
         r"^distances must be a 2 x 2 matrix"),
        (lambda: quennet.curvature(np.array([[0, 1]]), "residual-shell", distances=0.7 * np.ones((2, 2))), ValueError,
         "^distances must be whole numbers of hops"),
    ],
)
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message) as info:
        call()
    assert len(str(info.value)) < 400  # never the arrays themselves


def test_hop_distances():
    d = quennet.hop_distances(np.array([[0, 1], [1, 2]]), num_nodes=4)
    inf = np.inf
    np.testing.assert_array_equal(d, [[0, 1, 2, inf], [1, 0, 1, inf], [2, 1, 0, inf], [inf, inf, inf, 0]])


def test_hop_distances_refuses_a_matrix_that_cannot_fit():
    # A million nodes would need 7.3 TiB; nothing of that size is allocated.
    with pytest.raises(ValueError, match=r"^hop_distances needs 7\.3 TiB for 1000000 x 1000000 float64 "
                                         r"distances, but only .* is available \(.*\); quennet\.curvature\(graph\) "
                                         r"with method='residual-shell' and no distances needs no matrix$"):
        quennet.hop_distances(np.zeros((0, 2), dtype=np.int64), num_nodes=1_000_000)


def test_hop_distances_heeds_the_address_space_limit():
    # 20,000 nodes: 3 GiB of matrix, which the machine has but the limit does not leave.
    code = textwrap.dedent("""
        import resource, numpy as np, quennet
        resource.setrlimit(resource.RLIMIT_AS, (2 * 2**30, resource.RLIM_INFINITY))
        try:
            quennet.hop_distances(np.array([[0, 1]]), num_nodes=20000)
        except ValueError as error:
            print(error)
    """)
    if os.environ.get("QUENNET_SANITIZED") == "1":
        pytest.skip("AddressSanitizer's shadow memory does not fit under an address-space limit")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.stdout.startswith("hop_distances needs 3.0 GiB for 20000 x 20000"), proc.stderr
    assert "(address-space limit)" in proc.stdout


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
    direct = _quennet.compute_residual_shell(edges, *measures, distances, l_shell=1, rbar_mode="global-diam")
    from_graph = quennet.curvature(g, "residual-shell", rbar_mode="global-diam", l_shell=1)
    from_matrix = quennet.curvature(g, "residual-shell", rbar_mode="global-diam", l_shell=1, distances=distances)
    np.testing.assert_array_equal(from_graph.curvatures, direct["curvatures"])
    np.testing.assert_array_equal(from_matrix.curvatures, direct["curvatures"])
    result = quennet.curvature(g, "fast-algo1", alpha=0.0)
    direct = _quennet.compute_fast_algo1(edges, *quennet.lazy_walk_measures(edges, 0.0))
    np.testing.assert_array_equal(result.w1_upper_bounds, direct["w1_upper_bounds"])
    default = quennet.curvature(g)
    assert default.method == "exact" and default.w1_upper_bounds is default.w1
    assert list(default.to_pandas().columns) == ["source", "target", "w1", "curvature"]
    assert list(from_graph.to_pandas().columns) == ["source", "target", "w1_upper_bound", "curvature"]


def test_one_place_names_the_methods():
    """The type hints and the command line read the registry."""
    from quennet import cli
    from quennet.curvature import Method

    assert set(typing.get_args(Method)) == set(quennet.METHODS) == set(methods_module.METHODS)
    help_text = " ".join(cli.build_parser().format_help().split())
    for method in methods_module.METHODS.values():
        assert " ".join(method.help.split()) in help_text


@pytest.mark.parametrize("method", ["residual-shell", "fast-algo1", "residual-shell with distances"])
def test_results_do_not_depend_on_chunks_or_edge_order(monkeypatch, method):
    rng = np.random.default_rng(5)
    edges = rng.integers(0, 200, (3000, 2))
    kwargs = {"distances": quennet.hop_distances(edges)} if method.endswith("distances") else {}
    name = method.split()[0]
    whole = quennet.curvature(edges, name, **kwargs)
    monkeypatch.setattr(methods_module, "DENSE_SHELL_CHUNK", 5)
    chunked = quennet.curvature(edges, name, **kwargs)
    np.testing.assert_array_equal(chunked.w1_upper_bounds, whole.w1_upper_bounds)
    # The kernels run in locality order; results come back in the graph's order.
    measures = quennet.lazy_walk_measures(edges, 0.5)
    if name == "fast-algo1":
        direct = _quennet.compute_fast_algo1(whole.edges, *measures)
    else:
        direct = _quennet.compute_residual_shell(whole.edges, *measures, quennet.hop_distances(edges))
    np.testing.assert_array_equal(whole.w1_upper_bounds, direct["w1_upper_bounds"])


def test_directed_multigraph_becomes_simple_and_undirected():
    g = nx.MultiDiGraph([("a", "b"), ("b", "a"), ("b", "c"), ("c", "c"), ("a", "b")])
    result = quennet.curvature(g)
    assert result.edge_labels() == [("a", "b"), ("b", "c")]


@pytest.mark.parametrize("kind", [nx.Graph, nx.DiGraph, nx.MultiGraph, nx.MultiDiGraph])
def test_set_edge_curvatures_writes_every_edge_between_two_nodes(kind):
    g = kind(nx.relabel_nodes(nx.karate_club_graph(), str))
    g.add_edge("1", "0")  # both directions in a digraph, a parallel edge in a multigraph
    result = quennet.set_edge_curvatures(g, attribute="kappa")
    curvatures = result.as_dict()
    for u, v, data in g.edges(data=True):
        assert data["kappa"] == curvatures[(u, v)]


@pytest.mark.parametrize("method", ["residual-shell", "fast-algo1", "exact"])
@pytest.mark.parametrize("graph", [nx.Graph(), nx.empty_graph(3), np.zeros((0, 2), dtype=np.int64)],
                         ids=["no nodes", "no edges", "empty array"])
def test_an_empty_graph_gives_an_empty_result(graph, method):
    result = quennet.curvature(graph, method)
    assert result.edges.shape == (0, 2) and result.curvatures.shape == (0,) and result.w1_upper_bounds.shape == (0,)
    assert dict(result.as_dict()) == {}


def test_as_dict_answers_for_either_orientation():
    result = quennet.curvature(nx.path_graph(["a", "b", "c"]))
    values = result.as_dict()
    assert values[("a", "b")] == values[("b", "a")] == result.curvatures[0]
    assert ("c", "b") in values and ("a", "c") not in values
    assert len(values) == 2 and set(values) == {("a", "b"), ("b", "c")}
    with pytest.raises(KeyError):
        values[("a", "c")]


def test_to_pandas_and_dataframe_input():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"source": ["x", "y", "z", "y"], "target": ["y", "z", "x", "w"], "w": [1.0, 2.0, 3.0, 1.0]})
    result = quennet.curvature(frame, "fast-algo1", weight="w")
    assert result.nodes == ["x", "y", "z", "w"]
    labelled = nx.Graph()
    labelled.add_weighted_edges_from(frame.itertuples(index=False), weight="w")
    from_networkx = quennet.curvature(labelled, "fast-algo1", weight="w").as_dict()
    assert len(from_networkx) == len(result.as_dict())
    for edge, value in result.as_dict().items():
        assert from_networkx[edge] == pytest.approx(value, abs=1e-15)
    table = result.to_pandas()
    assert list(table.columns) == ["source", "target", "w1_upper_bound", "curvature"]
    assert list(zip(table["source"], table["target"])) == result.edge_labels()
    np.testing.assert_array_equal(table["curvature"], result.curvatures)


@pytest.mark.parametrize("n, alpha", [(4, 0.5), (6, 0.0), (5, 0.25)])
def test_exact_curvature_of_complete_graphs(n, alpha):
    # On K_n only the mass at the two ends differs: W1 = |alpha - (1 - alpha)/(n - 1)|.
    pytest.importorskip("ot")
    result = quennet.curvature(nx.complete_graph(n), "exact", alpha=alpha)
    np.testing.assert_allclose(result.curvatures, 1 - abs(alpha - (1 - alpha) / (n - 1)), rtol=0, atol=1e-12)


def test_both_bounds_stay_below_exact_curvature():
    pytest.importorskip("ot")
    g = nx.karate_club_graph()
    exact = quennet.curvature(g, "exact").curvatures
    for method in ("residual-shell", "fast-algo1"):
        assert np.all(quennet.curvature(g, method).curvatures <= exact + 1e-9)


def test_exact_has_no_edge_cap_and_no_matrix():
    # A path of 200,001 nodes (its hop matrix would need 320 GB), idle mass
    # 1/2: curvature 1/2 on the two end edges, 0 on every other.
    edges = np.stack([np.arange(200_000), np.arange(1, 200_001)], axis=1)
    kappa = quennet.curvature(edges, "exact", num_threads=2).curvatures
    expected = np.zeros(len(edges))
    expected[[0, -1]] = 0.5
    np.testing.assert_allclose(kappa, expected, rtol=0, atol=1e-12)


def test_progress_bar_goes_to_standard_error(capfd):
    capfd.readouterr()
    for method in ("residual-shell", "fast-algo1", "exact"):
        quennet.curvature(nx.karate_club_graph(), method, progress=True, num_threads=1)
    out, err = capfd.readouterr()
    assert out == ""
    assert "curvature (residual-shell)" in err and "curvature (fast-algo1)" in err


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


def test_exact_curvature_on_edge_lengths_with_exponential_walks():
    ot = pytest.importorskip("ot")
    rng = np.random.default_rng(9)
    g = nx.MultiGraph(nx.gnp_random_graph(40, 0.15, seed=9))
    for _, _, data in g.edges(data=True):
        data["len"] = float(rng.integers(1, 9)) / 4
    # A parallel edge: the shorter length is the one that counts.
    u, v = next(iter(g.edges()))
    g.add_edge(u, v, len=0.1)
    result = quennet.curvature(g, "exact", length="len", walk="exp", exp_power=1.5, exp_base=3.0)
    simple = nx.Graph()
    simple.add_nodes_from(g)
    for a, b, data in g.edges(data=True):
        if not simple.has_edge(a, b) or data["len"] < simple[a][b]["len"]:
            simple.add_edge(a, b, len=data["len"])
    dist = dict(nx.all_pairs_dijkstra_path_length(simple, weight="len"))

    def walk(x):
        nbrs = list(simple[x])
        w = np.array([3.0 ** -(simple[x][y]["len"] ** 1.5) for y in nbrs])
        return [x, *nbrs], np.concatenate([[0.5], 0.5 * w / w.sum()]) if nbrs else np.array([1.0])

    for (x, y), kappa in result.as_dict().items():
        (sx, a), (sy, b) = walk(x), walk(y)
        cost = np.array([[dist[p].get(q, 1e9) for q in sy] for p in sx])
        assert kappa == pytest.approx(1 - ot.emd2(a, b, cost) / dist[x][y], abs=1e-9)


@pytest.mark.parametrize("room", [1 << 40, 1 << 20], ids=["room", "no room"])
def test_exact_with_lengths_does_not_depend_on_the_memory_free(monkeypatch, room):
    """A graph of 1,000 nodes with lengths: the kernel is asked the same
    way, and gives the same bits, whatever memory the system reports free."""
    rng = np.random.default_rng(4)
    edges = np.array(nx.gnm_random_graph(1000, 8000, seed=4).edges(), dtype=np.int64)
    lengths = rng.uniform(0.2, 3.0, len(edges))
    expected = quennet.curvature(edges, "exact", length=lengths).curvatures
    asked = []
    compute_exact = methods_module._from_graph.compute_exact

    def spy(*args, **kwargs):
        asked.append(kwargs)
        return compute_exact(*args, **kwargs)

    distances_module = importlib.import_module("quennet._memory")
    monkeypatch.setattr(distances_module, "available_memory", lambda: (room, "test"))
    monkeypatch.setattr(methods_module._from_graph, "compute_exact", spy)
    result = quennet.curvature(edges, "exact", length=lengths).curvatures
    assert [{k: v for k, v in a.items() if k not in ("progress", "num_threads")} for a in asked] == [
        {"node_balls": True}]
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(method="residual-shell", length=[1.0]), "^length \\(edge lengths\\) applies to method='exact' only, not "
                                                      "to 'residual-shell'"),
        (dict(method="fast-algo1", length=[1.0]), "applies to method='exact' only, not to 'fast-algo1'"),
        (dict(method="exact", walk="exp"), "^walk='exp' needs length="),
        (dict(method="exact", walk="weight"), "^walk='weight' needs weight=$"),
        (dict(method="exact", walk="lazy"), "^walk must be one of uniform, weight, exp, not 'lazy'$"),
        (dict(method="exact", length=[0.0]), "^edge lengths must be finite and positive$"),
        (dict(method="exact", length=[1.0, 2.0]), "^length must hold one value per edge \\(1\\), not shape \\(2,\\)$"),
        (dict(method="exact", length=[1.0], walk="exp", exp_base=1.0), "^exp_power must be positive and exp_base "
                                                                        "above 1"),
    ],
)
def test_length_and_walk_options_are_checked(kwargs, message):
    with pytest.raises(ValueError, match=message):
        quennet.curvature(np.array([[0, 1]]), **kwargs)
