"""The Forman-type curvatures, node curvatures and edge_index input, against
references written from the definitions with networkx's sets."""

from __future__ import annotations

import csv
import io
import math
import subprocess
import sys
from collections import Counter

import networkx as nx
import numpy as np
import pytest

import quennet
from graphs import BOUNDARY_DEGREES, PLACES, chung_lu, degree_boundary_graph, symmetric_adjacency
from quennet import _from_graph

FORMAN_METHODS = ["forman", "augmented-forman", "balanced-forman"]


def reference(G: nx.Graph, x, y, method: str) -> float:
    """One edge's curvature, straight from the definitions."""
    near_x, near_y = set(G[x]), set(G[y])
    dx, dy = len(near_x), len(near_y)
    t = len(near_x & near_y)
    if method == "forman":
        return 4 - dx - dy
    if method == "augmented-forman":
        return 4 - dx - dy + 3 * t
    if min(dx, dy) == 1:
        return 0.0
    # The 4-cycles x-k-w-y based at the edge, without a diagonal.
    cycles = [(k, w) for k in near_x - {y} for w in near_y - {x}
              if G.has_edge(k, w) and not G.has_edge(k, y) and not G.has_edge(w, x)]
    q_x, q_y = len({k for k, _ in cycles}), len({w for _, w in cycles})
    through = Counter(k for k, _ in cycles) + Counter(("w", w) for _, w in cycles)
    value = 2 / dx + 2 / dy - 2 + 2 * t / max(dx, dy) + t / min(dx, dy)
    if q_x + q_y:
        value += (q_x + q_y) / (max(through.values()) * max(dx, dy))
    return value


def weighted_reference(G: nx.Graph, x, y) -> float:
    w = G.edges[x, y]["weight"]
    others = [G.edges[x, k]["weight"] for k in G[x] if k != y] + [G.edges[y, k]["weight"] for k in G[y] if k != x]
    return w * (2 / w - sum(1 / math.sqrt(w * o) for o in others))


def references(G: nx.Graph, edges, method: str) -> np.ndarray:
    return np.array([reference(G, x, y, method) for x, y in edges])


SMALL_GRAPHS = {
    "karate": nx.karate_club_graph,
    "random": lambda: nx.gnm_random_graph(60, 240, seed=3),
    "preferential attachment": lambda: nx.barabasi_albert_graph(120, 3, seed=4),
    "grid": lambda: nx.grid_2d_graph(7, 6),
    "clustered": lambda: nx.powerlaw_cluster_graph(100, 4, 0.6, seed=5),
    "hub with leaves": lambda: nx.star_graph(70),
    "windmill": lambda: nx.windmill_graph(5, 4),
}


@pytest.mark.parametrize("method", FORMAN_METHODS)
@pytest.mark.parametrize("name", list(SMALL_GRAPHS))
def test_equal_to_the_definitions(name, method):
    G = nx.convert_node_labels_to_integers(SMALL_GRAPHS[name]())
    result = quennet.curvature(G, method)
    np.testing.assert_allclose(result.curvatures, references(G, result.edge_labels(), method), rtol=1e-13,
                               atol=1e-13)
    assert np.all(np.isnan(result.w1))


def tree(degree: int, depth: int) -> nx.Graph:
    """Every inner node of `degree` neighbours."""
    return nx.balanced_tree(degree - 1, depth)


@pytest.mark.parametrize("graph, expected", [
    (nx.complete_graph(3), 1.5),
    (nx.complete_graph(4), 4 / 3),
    (nx.complete_graph(9), 9 / 8),
    (nx.cycle_graph(4), 1.0),
    (nx.cycle_graph(5), 0.0),
    (nx.cycle_graph(11), 0.0),
])
def test_balanced_forman_closed_forms(graph, expected):
    result = quennet.curvature(graph, "balanced-forman")
    np.testing.assert_allclose(result.curvatures, expected, rtol=1e-15)


def test_balanced_forman_on_grids_and_regular_trees():
    G = nx.convert_node_labels_to_integers(nx.grid_2d_graph(8, 8), label_attribute="at")
    result = quennet.curvature(G, "balanced-forman")
    inner = [i for i, (u, v) in enumerate(result.edge_labels())
             if all(0 < c < 7 for c in G.nodes[u]["at"] + G.nodes[v]["at"])]
    assert len(inner) > 20
    np.testing.assert_allclose(result.curvatures[inner], 0.0, atol=1e-15)
    for degree in (3, 4, 6):
        T = tree(degree, 4)
        result = quennet.curvature(T, "balanced-forman")
        deg = dict(T.degree())
        inner = [i for i, (u, v) in enumerate(result.edge_labels()) if deg[u] == deg[v] == degree]
        assert inner
        np.testing.assert_allclose(result.curvatures[inner], 4 / degree - 2, rtol=1e-15)


def test_weighted_forman_against_a_direct_sum():
    rng = np.random.default_rng(8)
    G = nx.barabasi_albert_graph(150, 4, seed=8)
    for u, v in G.edges():
        G.edges[u, v]["weight"] = float(rng.uniform(0.1, 5.0))
    result = quennet.curvature(G, "forman", weight="weight")
    expected = [weighted_reference(G, u, v) for u, v in result.edge_labels()]
    np.testing.assert_allclose(result.curvatures, expected, rtol=1e-12, atol=1e-12)
    # Weights of 1 give the combinatorial value.
    nx.set_edge_attributes(G, 1.0, "weight")
    np.testing.assert_allclose(quennet.curvature(G, "forman", weight="weight").curvatures,
                               quennet.curvature(G, "forman").curvatures, rtol=1e-14)


def one_edge_calls(edges, indptr, indices, method, weights=None):
    return np.array([_from_graph.compute_forman(e[None, :], indptr, indices, method, weights,
                                                num_threads=1)["curvatures"][0] for e in edges])


@pytest.mark.parametrize("method", FORMAN_METHODS)
@pytest.mark.parametrize("degree", BOUNDARY_DEGREES)
@pytest.mark.parametrize("where", PLACES)
def test_through_the_binding_at_degree_boundaries(degree, where, method):
    """Every edge of a graph with a hub near (0, 1): whole, one per call,
    reversed and shuffled, on 1, 2 and 7 threads, the same bits, equal to the
    definitions."""
    n, edges = degree_boundary_graph(degree, where, degree + len(where))
    indptr, indices = symmetric_adjacency(n, edges)
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from(edges.tolist())
    edges = np.array(list(G.edges()), dtype=np.int64)
    rng = np.random.default_rng(degree)
    whole = _from_graph.compute_forman(edges, indptr, indices, method, num_threads=2)["curvatures"]
    np.testing.assert_allclose(whole, references(G, edges, method), rtol=1e-13, atol=1e-13)
    near = edges[:40]
    np.testing.assert_array_equal(one_edge_calls(near, indptr, indices, method), whole[:40])
    np.testing.assert_array_equal(_from_graph.compute_forman(edges[:, ::-1].copy(), indptr, indices, method,
                                                             num_threads=7)["curvatures"], whole)
    order = rng.permutation(len(edges))
    shuffled = _from_graph.compute_forman(edges[order], indptr, indices, method, num_threads=1)["curvatures"]
    np.testing.assert_array_equal(shuffled, whole[order])


@pytest.mark.parametrize("method", FORMAN_METHODS)
def test_heavy_tailed_graph_where_hubs_touch_leaves(method):
    n = 3000
    G = nx.Graph()
    G.add_edges_from(chung_lu(n, 2.1, 3.0, 7).tolist())
    G.remove_edges_from(nx.selfloop_edges(G))
    nodes = sorted(G)
    G = nx.relabel_nodes(G, {v: i for i, v in enumerate(nodes)})
    n = len(nodes)
    edges = np.array(list(G.edges()), dtype=np.int64)
    indptr, indices = symmetric_adjacency(n, edges)
    assert np.diff(indptr).max() > 200 and np.sum(np.diff(indptr) == 1) > 100
    results = [_from_graph.compute_forman(edges, indptr, indices, method, num_threads=t)["curvatures"]
               for t in (1, 2, 7)]
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])
    np.testing.assert_allclose(results[0], references(G, edges, method), rtol=1e-13, atol=1e-13)
    flipped = edges[::-1, ::-1].copy()
    np.testing.assert_array_equal(
        _from_graph.compute_forman(flipped, indptr, indices, method, num_threads=2)["curvatures"], results[0][::-1])


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="forman-ricci"), "^method must be one of forman, augmented-forman, balanced-forman"),
    (dict(edges=[[0, 0]]), "^edges must be edges of the graph"),
    (dict(edges=[[0, 2]]), "^edges must be edges of the graph"),
    (dict(indptr=[0, 2, 5, 6], indices=[1, 1, 0, 0, 2, 1]), "^adjacency must hold each edge once"),
    (dict(method="balanced-forman", weights=[1.0, 1.0, 1.0, 1.0]), "^adjacency_weights apply to method 'forman'"),
    (dict(weights=[1.0, 2.0, 1.0, 1.0]), "^adjacency_weights must be the same in both rows of an edge"),
    (dict(weights=[1.0, 0.0, 0.0, 1.0]), "^adjacency_weights must be finite and positive"),
])
def test_binding_errors(kwargs, message):
    # The path 0 - 1 - 2.
    args = dict(edges=[[0, 1]], indptr=[0, 1, 3, 4], indices=[1, 0, 2, 1], method="forman", weights=None)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        _from_graph.compute_forman(np.array(args["edges"]), np.array(args["indptr"]), np.array(args["indices"]),
                                   args["method"], None if args["weights"] is None else np.array(args["weights"]))


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="augmented-forman", weight="weight"), "weight applies to method='forman' only"),
    (dict(method="balanced-forman", walk="uniform"), "walk applies to the methods of random walks"),
    (dict(method="forman", length="weight"), "length .* applies to method='exact' only"),
])
def test_front_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        quennet.curvature(nx.path_graph(4), **kwargs)


class Tensorish:
    """What a deep-learning framework's tensor offers: .numpy(), no __array__."""

    def __init__(self, array):
        self._array = array

    def numpy(self):
        return self._array


@pytest.mark.parametrize("method", ["exact", "residual-shell", "balanced-forman"])
def test_edge_index_one_value_per_column(method):
    # Both directions, a repeat, a self-loop, and node 6 isolated.
    edge_index = np.array([[0, 1, 1, 2, 2, 0, 3, 2, 3, 4, 4, 5, 3, 5],
                           [1, 0, 2, 1, 0, 2, 2, 3, 3, 5, 3, 4, 4, 3]])
    result = quennet.curvature(edge_index=Tensorish(edge_index), method=method, num_nodes=7)
    by_pair = result.as_dict()
    expected = [math.nan if u == v else by_pair[(u, v)] for u, v in edge_index.T.tolist()]
    np.testing.assert_array_equal(result.edge_index_curvatures, expected)
    assert len(result.nodes) == 7 and len(result.edges) == 7
    # The same graph given as an edge array gives the same curvatures.
    edges = quennet.curvature(np.array([[0, 1], [1, 2], [2, 0], [3, 2], [4, 5], [4, 3], [5, 3]]), method,
                              num_nodes=7)
    assert edges.as_dict() == pytest.approx(dict(by_pair), abs=0, rel=0)


def test_edge_index_errors():
    with pytest.raises(ValueError, match=r"edge_index must be a \(2, E\) array"):
        quennet.curvature(edge_index=np.zeros((3, 4), dtype=np.int64))
    with pytest.raises(TypeError, match="edge_index must hold integers"):
        quennet.curvature(edge_index=np.zeros((2, 4)))
    with pytest.raises(ValueError, match="not both"):
        quennet.curvature(np.array([[0, 1]]), edge_index=np.array([[0], [1]]))
    with pytest.raises(ValueError, match="edge_index takes no weight"):
        quennet.curvature(edge_index=np.array([[0], [1]]), weight=[1.0])


def test_a_batch_of_small_graphs_as_one_union():
    """Graphs batched as one disjoint union (as graph-learning loaders do)
    get the curvatures each has alone."""
    graphs = [nx.gnm_random_graph(int(n), 3 * int(n), seed=int(n)) for n in (20, 25, 31, 40)]
    offset, columns = 0, []
    for G in graphs:
        e = np.array(list(G.edges())).T + offset
        columns.append(np.concatenate([e, e[::-1]], axis=1))
        offset += G.number_of_nodes()
    union = quennet.curvature(edge_index=np.concatenate(columns, axis=1), method="exact", num_nodes=offset)
    start = 0
    for G, block in zip(graphs, columns, strict=True):
        alone = quennet.curvature(G, "exact").as_dict()
        got = union.edge_index_curvatures[start:start + block.shape[1]]
        expected = [alone[(u - (block.min()), v - block.min())] for u, v in block.T.tolist()]
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
        start += block.shape[1]


@pytest.mark.parametrize("method", ["exact", "balanced-forman"])
def test_node_curvatures_and_profiles_against_numpy(method):
    G = nx.barabasi_albert_graph(80, 2, seed=9)
    G.add_node(80)  # isolated
    result = quennet.curvature(G, method)
    profile = result.local_curvature_profile()
    assert profile.shape == (81, 5)
    for j, node in enumerate(result.nodes):
        values = [k for (u, v), k in zip(result.edge_labels(), result.curvatures, strict=True) if node in (u, v)]
        expected = ([np.min(values), np.max(values), np.mean(values), np.std(values), np.median(values)]
                    if values else [0.0] * 5)
        np.testing.assert_allclose(profile[j], expected, rtol=1e-12, atol=1e-14)
    for column, stat in enumerate(["min", "max", "mean", "std", "median"]):
        np.testing.assert_allclose(result.node_curvatures(stat), profile[:, column], rtol=1e-12, atol=1e-14)
    with pytest.raises(ValueError, match="stat must be one of"):
        result.node_curvatures("mode")


def test_command_line_methods_and_node_output(tmp_path):
    path = tmp_path / "g.txt"
    path.write_text("a b\nb c\nc a\nc d\n")
    run = [sys.executable, "-m", "quennet", str(path), "--no-progress"]
    proc = subprocess.run([*run, "--method", "augmented-forman"], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    rows = list(csv.reader(io.StringIO(proc.stdout.decode())))
    # 4 - deg(x) - deg(y) + 3 triangles.
    assert [row[:2] + [float(row[2])] for row in rows[1:]] == [["a", "b", 3.0], ["b", "c", 2.0], ["c", "a", 2.0],
                                                               ["c", "d", 0.0]]
    assert rows[0] == ["source", "target", "curvature"]
    proc = subprocess.run([*run, "--method", "forman", "--node"], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    rows = list(csv.reader(io.StringIO(proc.stdout.decode())))
    assert rows[0] == ["node", "curvature"]
    # Forman: a-b 0, b-c -1, c-a -1, c-d 0; each node's mean.
    assert {node: float(value) for node, value in rows[1:]} == {"a": -0.5, "b": -0.5, "c": -2 / 3, "d": 0.0}


def test_node_attributes_on_a_networkx_graph():
    G = nx.relabel_nodes(nx.karate_club_graph(), lambda v: f"n{v}")
    G.add_node("alone")
    result = quennet.set_node_curvatures(G, "lcp_max", stat="max", method="augmented-forman")
    assert G.nodes["alone"]["lcp_max"] == 0.0
    by_edge = result.as_dict()
    for node in ("n0", "n33", "n11"):
        assert G.nodes[node]["lcp_max"] == max(by_edge[(node, other)] for other in G[node])


def spoilt_adjacencies():
    from quennet._graph import as_simple_graph

    g = as_simple_graph(np.random.default_rng(2).integers(0, 300, (3000, 2)), None, 300)
    indptr, indices = (np.array(a) for a in g.adjacency.int64)
    edges = g.edges_in_locality_order()
    weights = np.ones(len(indices))
    cases = {}
    asymmetric = indices.copy()
    asymmetric[indptr[5]] = (asymmetric[indptr[5]] + 1) % 300
    cases["asymmetric"] = (edges, indptr, asymmetric, None)
    unsorted = indices.copy()
    unsorted[indptr[7]], unsorted[indptr[7] + 1] = unsorted[indptr[7] + 1], unsorted[indptr[7]]
    cases["unsorted row"] = (edges, indptr, unsorted, None)
    looped = indices.copy()
    looped[indptr[9]] = 9
    cases["self-loop"] = (edges, indptr, looped, None)
    heavy = weights.copy()
    heavy[indptr[3]] = 2.0
    cases["weights differ"] = (edges, indptr, indices, heavy)
    stray = edges.copy()
    stray[-1] = [0, 0]
    cases["edge not in the graph"] = (stray, indptr, indices, None)
    return cases


@pytest.mark.parametrize("case", list(spoilt_adjacencies()))
def test_checks_on_many_threads_name_the_first_fault_as_on_one(case):
    edges, indptr, indices, weights = spoilt_adjacencies()[case]
    messages = []
    for threads in (1, 8):
        with pytest.raises(ValueError) as raised:
            _from_graph.compute_forman(edges, indptr, indices, "forman", weights, num_threads=threads)
        messages.append(str(raised.value))
    assert messages[0] == messages[1]
