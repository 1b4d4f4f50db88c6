"""Curvature of the arcs of directed graphs, against networkx's directed
distances and POT's exact transport; Forman's directed form by brute
force; the compiled kernel straight through its binding."""

import networkx as nx
import numpy as np
import ot
import pytest

import quennet
from quennet import _from_graph
from quennet.directed import as_arcs


def reference(G, x, y, alpha, length=None, weight=None):
    """1 - W1 / d(x -> y): the walk at x over its predecessors, at y over its
    successors (all mass at home without any), by POT on networkx's
    directed distances."""

    def walk(z, others, arc):
        others = list(others)
        if not others:
            return [z], np.array([1.0])
        mass = np.array([G.edges[arc(v)][weight] if weight else 1.0 for v in others])
        return [z, *others], np.concatenate([[alpha], (1 - alpha) * mass / mass.sum()])

    rows, supply = walk(x, G.predecessors(x), lambda u: (u, x))
    cols, demand = walk(y, G.successors(y), lambda v: (y, v))
    distance = {u: (nx.single_source_dijkstra_path_length(G, u, weight=length) if length
                    else nx.single_source_shortest_path_length(G, u)) for u in rows}
    cost = np.array([[distance[u][v] for v in cols] for u in rows], dtype=float)
    return 1 - ot.emd2(supply, demand, cost) / distance[x][y]


def families():
    rng = np.random.default_rng(8)
    yield "directed cycle", nx.cycle_graph(7, create_using=nx.DiGraph)
    dag = nx.DiGraph([(u, v) for u, v in nx.gnp_random_graph(40, 0.12, seed=1).edges if u < v])
    yield "dag (sources and sinks)", dag
    yield "tournament", nx.tournament.random_tournament(9, seed=2)
    both = nx.gnp_random_graph(50, 0.08, seed=3, directed=True)
    both.add_edges_from([(v, u) for u, v in list(both.edges)[::3]])
    yield "random, some arcs both ways", both
    hub = nx.DiGraph()
    hub.add_edges_from((0, v) for v in range(1, 80))
    hub.add_edges_from((v, 0) for v in range(60, 130))
    hub.add_edges_from((v, v + 1) for v in range(1, 129, 7))
    yield "hub among leaves", hub
    for G in (dag, both):
        for u, v in G.edges:
            G.edges[u, v]["len"] = float(rng.uniform(0.3, 2.0))
            G.edges[u, v]["w"] = float(rng.uniform(0.1, 3.0))


FAMILIES = list(families())


@pytest.mark.parametrize(("name", "G"), FAMILIES, ids=[f[0] for f in FAMILIES])
@pytest.mark.parametrize("alpha", [0.0, 0.5])
def test_against_the_transport_on_directed_distances(name, G, alpha):
    options = [{}]
    if nx.get_edge_attributes(G, "len"):
        options += [{"length": "len"}, {"weight": "w"}, {"length": "len", "weight": "w", "walk": "weight"}]
    for kw in options:
        result = quennet.curvature(G, alpha=alpha, directed=True, **kw)
        assert result.directed and len(result.edges) == G.number_of_edges()
        got = result.as_dict()
        walk_weight = kw.get("weight") if kw.get("walk", "weight" if "weight" in kw else None) == "weight" else None
        for x, y in G.edges:
            assert got[x, y] == pytest.approx(reference(G, x, y, alpha, kw.get("length"), walk_weight), abs=1e-12)
        assert np.all(np.isfinite(result.curvatures))


def test_both_directions_are_two_arcs_and_symmetric_arcs_are_the_undirected_graph():
    G = nx.powerlaw_cluster_graph(80, 3, 0.3, seed=4)
    undirected = quennet.curvature(G).as_dict()
    result = quennet.curvature(G, directed=True)
    assert len(result.edges) == 2 * G.number_of_edges()
    got = result.as_dict()
    for u, v in G.edges:
        assert got[u, v] == pytest.approx(undirected[u, v], abs=1e-12)
        assert got[v, u] == pytest.approx(undirected[u, v], abs=1e-12)
    one_way = quennet.curvature(nx.DiGraph([(0, 1), (1, 2)]), directed=True).as_dict()
    assert (1, 0) not in one_way
    with pytest.raises(KeyError):
        one_way[1, 0]


def test_the_same_bits_on_any_thread_count_and_arc_order():
    rng = np.random.default_rng(5)
    arcs = rng.integers(0, 400, (4000, 2))
    lengths = rng.uniform(0.5, 1.5, len(arcs))
    for kw in ({}, {"length": lengths}):
        base = quennet.curvature(arcs, directed=True, num_threads=1, **kw)
        for threads in (2, 7):
            again = quennet.curvature(arcs, directed=True, num_threads=threads, **kw)
            assert np.array_equal(again.curvatures, base.curvatures)
    # One arc per call, reversed and shuffled: each arc's own bits.
    a = as_arcs(arcs, None, None, None)
    walks_in = _from_graph.lazy_walks(a.in_indptr, a.in_indices, None, 0.5)
    walks_out = _from_graph.lazy_walks(a.out_indptr, a.out_indices, None, 0.5)
    graph = (a.out_indptr, a.out_indices, None, a.in_indptr, a.in_indices, None, *walks_in, *walks_out)
    whole = _from_graph.compute_directed(a.arcs, *graph)["curvatures"]
    order = rng.permutation(len(a.arcs))
    shuffled = _from_graph.compute_directed(a.arcs[order], *graph)["curvatures"]
    assert np.array_equal(shuffled, whole[order])
    for i in range(0, len(a.arcs), 97):
        assert _from_graph.compute_directed(a.arcs[i:i + 1], *graph)["curvatures"][0] == whole[i]


def test_forman_of_arcs_by_brute_force():
    G = nx.gnp_random_graph(40, 0.15, seed=6, directed=True)
    rng = np.random.default_rng(6)
    for u, v in G.edges:
        G.edges[u, v]["w"] = float(rng.uniform(0.2, 4.0))
    plain = quennet.curvature(G, "forman", directed=True).as_dict()
    weighted = quennet.curvature(G, "forman", weight="w", directed=True).as_dict()
    for x, y in G.edges:
        assert plain[x, y] == 2 - G.in_degree(x) - G.out_degree(y)
        w = G.edges[x, y]["w"]
        others = [G.edges[u, x]["w"] for u in G.predecessors(x)] + [G.edges[y, v]["w"] for v in G.successors(y)]
        assert weighted[x, y] == pytest.approx(w * (2 / w - sum(1 / np.sqrt(w * o) for o in others)), rel=1e-12)


def test_repeated_arcs_merge_and_edge_index_columns_are_arcs():
    arcs = np.array([[0, 1], [1, 0], [0, 1], [1, 2], [2, 2], [2, 0]])
    result = quennet.curvature(arcs, directed=True, weight=[1.0, 2.0, 3.0, 1.0, 1.0, 1.0], walk="weight")
    assert result.edges.tolist() == [[0, 1], [1, 0], [1, 2], [2, 0]]
    by_index = quennet.curvature(edge_index=arcs.T, directed=True)
    plain = quennet.curvature(arcs, directed=True).as_dict()
    expected = [plain[tuple(c)] if c[0] != c[1] else np.nan for c in arcs.tolist()]
    np.testing.assert_array_equal(by_index.edge_index_curvatures, expected)


@pytest.mark.parametrize("method", ["residual-shell", "fast-algo1", "augmented-forman", "balanced-forman", "lly"])
def test_methods_without_a_directed_form_refuse(method):
    with pytest.raises(ValueError, match=f"directed=True applies to method='exact' and 'forman' only.*{method}"):
        quennet.curvature(nx.DiGraph([(0, 1), (1, 2)]), method, directed=True)


def bad_inputs():
    a = as_arcs(np.array([[0, 1], [1, 2], [2, 0], [0, 2]]), None, None, None)
    walks_in = _from_graph.lazy_walks(a.in_indptr, a.in_indices, None, 0.5)
    walks_out = _from_graph.lazy_walks(a.out_indptr, a.out_indices, None, 0.5)
    good = dict(arcs=a.arcs, out_indptr=a.out_indptr, out_indices=a.out_indices, out_lengths=None,
                in_indptr=a.in_indptr, in_indices=a.in_indices, in_lengths=None, in_walk_indptr=walks_in[0],
                in_walk_indices=walks_in[1], in_walk_values=walks_in[2], out_walk_indptr=walks_out[0],
                out_walk_indices=walks_out[1], out_walk_values=walks_out[2])
    yield good, {"arcs": np.array([[1, 0]])}, "arcs must be arcs of the graph"
    yield good, {"in_indices": np.array([1, 0, 0, 1])}, "in must be the transpose of out"
    yield good, {"out_indices": np.array([0, 2, 2, 0])}, "out_indices holds a self-loop"
    yield good, {"out_indices": np.array([2, 1, 2, 0])}, "out_indices must be sorted within each row"
    yield good, {"out_lengths": np.ones(4)}, "out_lengths and in_lengths come together"
    yield good, {"out_lengths": np.ones(4), "in_lengths": -np.ones(4)}, "in_lengths must be finite and positive"
    swapped = dict(in_walk_indptr=walks_out[0], in_walk_indices=walks_out[1], in_walk_values=walks_out[2])
    yield good, swapped, "in_walks: a walk's row may hold only its node"
    yield good, {"arcs": np.array([[0, 7]])}, "out-of-range node index"


@pytest.mark.parametrize(("good", "change", "message"), list(bad_inputs()))
def test_the_binding_refuses_bad_inputs(good, change, message):
    with pytest.raises(ValueError, match=message):
        _from_graph.compute_directed(**{**good, **change})


def through_the_binding(arcs_array, lengths=None):
    """Every arc of the simple digraph straight through compute_directed:
    all at once, reversed, shuffled and one per call, which must agree."""
    a = as_arcs(arcs_array, None, lengths, None)
    walks_in = _from_graph.lazy_walks(a.in_indptr, a.in_indices, None, 0.5)
    walks_out = _from_graph.lazy_walks(a.out_indptr, a.out_indices, None, 0.5)
    out_l = None if a.lengths is None else np.ascontiguousarray(a.lengths[a.out_arc])
    in_l = None if a.lengths is None else np.ascontiguousarray(a.lengths[a.in_arc])
    graph = (a.out_indptr, a.out_indices, out_l, a.in_indptr, a.in_indices, in_l, *walks_in, *walks_out)
    whole = _from_graph.compute_directed(a.arcs, *graph, num_threads=2)["curvatures"]
    backwards = _from_graph.compute_directed(a.arcs[::-1].copy(), *graph, num_threads=7)["curvatures"]
    assert np.array_equal(backwards[::-1], whole)
    order = np.random.default_rng(len(a.arcs)).permutation(len(a.arcs))
    assert np.array_equal(_from_graph.compute_directed(a.arcs[order], *graph, num_threads=1)["curvatures"],
                          whole[order])
    for i in order[:40]:
        assert _from_graph.compute_directed(a.arcs[i:i + 1], *graph)["curvatures"][0] == whole[i]
    return a, whole


@pytest.mark.parametrize("degree", [63, 64, 65, 127, 128, 129, 2500])
@pytest.mark.parametrize("where", ["into x", "out of y"])
def test_hubs_at_word_boundaries_through_the_binding(degree, where):
    """Around the arc 0 -> 1: `degree` leaves with an arc into 0, or that 1
    has an arc to, a few of them leading on; against the transport."""
    rng = np.random.default_rng(degree)
    leaves = np.arange(3, degree + 3)
    arcs = [(0, 1), (1, 2), (2, 0)]
    arcs += [(int(v), 0) for v in leaves] if where == "into x" else [(1, int(v)) for v in leaves]
    arcs += [(int(u), int(v)) for u, v in rng.choice(leaves, (8, 2)) if u != v]
    arcs += [(int(v), 1) for v in rng.choice(leaves, 4)]
    a, whole = through_the_binding(np.array(arcs))
    G = nx.DiGraph(a.arcs.tolist())
    first = {tuple(e): k for e, k in zip(a.arcs.tolist(), whole.tolist(), strict=True)}
    for arc in [(0, 1), (1, 2), (2, 0)]:
        assert first[arc] == pytest.approx(reference(G, *arc, 0.5), abs=1e-12)


def test_a_heavy_tailed_digraph_through_the_binding():
    from graphs import chung_lu

    rng = np.random.default_rng(11)
    edges = chung_lu(1500, 2.1, 4.0, seed=5)
    flip = rng.random(len(edges)) < 0.5
    arcs = np.where(flip[:, None], edges[:, ::-1], edges)
    arcs = np.concatenate([arcs, arcs[rng.random(len(arcs)) < 0.2][:, ::-1]])
    degree = np.bincount(arcs.ravel())
    assert degree.max() > 200 and np.mean(degree[degree > 0] == 1) > 0.25
    lengths = rng.uniform(0.5, 2.0, len(arcs))
    for given in (None, lengths):
        a, whole = through_the_binding(arcs, given)
        G = nx.DiGraph()
        for (u, v), length in zip(a.arcs.tolist(), (a.lengths if a.lengths is not None else np.ones(len(a.arcs))),
                                  strict=True):
            G.add_edge(u, v, len=float(length))
        for i in np.random.default_rng(1).choice(len(a.arcs), 12, replace=False):
            x, y = a.arcs[i]
            assert whole[i] == pytest.approx(reference(G, x, y, 0.5, "len" if given is not None else None), abs=1e-12)
