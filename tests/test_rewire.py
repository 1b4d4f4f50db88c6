"""SDRF rewiring against a loop written from the paper's Algorithm 1 that
computes every curvature again from the definition after every change."""

from __future__ import annotations

import networkx as nx
import numpy as np
import pytest

import quennet
from graphs import chung_lu
from test_forman import reference


def reference_sdrf(graph: nx.Graph, iterations: int, tau: float, bound: float, seed: int):
    """The edges in order after SDRF, every balanced Forman curvature from
    its definition (networkx sets) on the graph as it stands, the draws
    from the same generator in the same order of candidates."""
    g = nx.Graph(graph)
    rng = np.random.default_rng(seed)
    order = [tuple(e) for e in graph.edges()]

    def curvatures(h):
        return [reference(h, u, v, "balanced-forman") for u, v in order]

    for _ in range(iterations):
        if not order:
            break
        kappa = curvatures(g)
        at = int(np.argmin(kappa))
        i, j = order[at]
        candidates = []
        for k in sorted(set(g[i]) | {i}):
            for m in sorted(set(g[j]) | {j}):
                if k != m and not g.has_edge(k, m) and (m, k) not in candidates:
                    candidates.append((k, m))
        if candidates:
            rises = []
            for k, m in candidates:
                h = nx.Graph(g)
                h.add_edge(k, m)
                rises.append(reference(h, i, j, "balanced-forman") - kappa[at])
            p = np.exp(tau * (np.array(rises) - max(rises)))
            k, m = candidates[int(rng.choice(len(candidates), p=p / p.sum()))]
            g.add_edge(k, m)
            order.append((k, m))
        kappa = curvatures(g)
        top = int(np.argmax(kappa))
        if kappa[top] > bound:
            g.remove_edge(*order.pop(top))
        elif not candidates:
            break
    return order


def hub_beside_a_clique(hub_degree: int) -> nx.Graph:
    """A hub of `hub_degree` leaves, some of them joined in a path, beside a
    clique it touches: hubs next to leaves, degrees across the word
    boundaries of the kernel's marks."""
    g = nx.star_graph(hub_degree)
    nx.add_path(g, range(1, hub_degree // 2))
    clique = nx.complete_graph(range(hub_degree + 1, hub_degree + 7))
    g.add_edges_from(clique.edges())
    g.add_edge(0, hub_degree + 1)
    return g


def in_order(graph: nx.Graph) -> nx.Graph:
    """The graph with its nodes in increasing order, so that the candidates'
    order by node index is their order by label too."""
    out = nx.Graph()
    out.add_nodes_from(sorted(graph))
    out.add_edges_from(graph.edges())
    return out


GRAPHS = {
    "karate club": nx.karate_club_graph,
    "barbell 6, 2": lambda: nx.barbell_graph(6, 2),
    "les miserables": lambda: nx.convert_node_labels_to_integers(nx.les_miserables_graph()),
    "hub of 64 beside a clique": lambda: hub_beside_a_clique(64),
    "hub of 129 beside a clique": lambda: hub_beside_a_clique(129),
    "heavy-tailed": lambda: in_order(nx.Graph(chung_lu(300, 2.2, 4.0, 5).tolist())),
}


@pytest.mark.parametrize("tau, bound", [(1.0, 0.5), (40.0, 0.5), (1.0, np.inf)],
                         ids=["defaults", "nearly argmax", "no removals"])
@pytest.mark.parametrize("name", list(GRAPHS))
def test_equal_to_the_algorithm_recomputed_from_scratch(name, tau, bound):
    graph = GRAPHS[name]()
    nodes = list(graph)
    before = sorted(graph.edges())
    result = quennet.rewire(graph, iterations=12, tau=tau, removal_bound=bound, seed=7)
    want = reference_sdrf(graph, 12, tau, bound, 7)
    assert result.edge_labels() == want
    assert sorted(graph.edges()) == before and list(graph) == nodes
    # Every curvature the result holds is the one computed afresh, bit for bit.
    fresh = quennet.curvature(result.edges, "balanced-forman", num_nodes=len(nodes)).curvatures
    np.testing.assert_array_equal(result.curvatures, fresh)
    np.testing.assert_array_equal(result.initial_curvatures, quennet.curvature(graph, "balanced-forman").curvatures)
    assert len(result.added) == len(result.added_at) and len(result.removed) == len(result.removed_at)
    assert len(result.targets) == result.iterations


def test_the_same_graph_on_any_thread_count_and_for_the_same_seed(monkeypatch):
    # (Every call on the threads asked for, however small.)
    monkeypatch.setattr(quennet.dynamic, "SMALL_CALL", 0)
    graph = nx.Graph(chung_lu(800, 2.1, 6.0, 11).tolist())
    runs = [quennet.rewire(graph, iterations=30, seed=5, num_threads=t) for t in (1, 2, 7)]
    for other in runs[1:]:
        np.testing.assert_array_equal(other.edges, runs[0].edges)
        np.testing.assert_array_equal(other.curvatures, runs[0].curvatures)
    again = quennet.rewire(graph, iterations=30, seed=5)
    np.testing.assert_array_equal(again.edges, runs[0].edges)


def test_what_each_step_did():
    graph = nx.barbell_graph(5, 0)
    result = quennet.rewire(graph, iterations=3, removal_bound=np.inf, seed=1)
    # The bridge is the edge of least curvature; each addition raises it.
    assert result.edge_labels()[:graph.number_of_edges()] == list(graph.edges())
    assert tuple(result.targets[0]) in {(4, 5), (5, 4)}
    assert np.all(result.target_after > result.target_before)
    assert result.added_at.tolist() == [1, 2, 3] and len(result.removed) == 0
    index = result.edge_index()
    assert index.shape == (2, 2 * len(result.edges))
    assert set(map(tuple, index.T.tolist())) == {(u, v) for u, v in result.edges.tolist()} | {
        (v, u) for u, v in result.edges.tolist()}


def test_labels_and_a_graph_with_nothing_to_add():
    graph = nx.relabel_nodes(nx.path_graph(4), {0: "a", 1: "b", 2: "c", 3: "d"})
    result = quennet.rewire(graph, iterations=5, seed=0)
    assert all(isinstance(u, str) and isinstance(v, str) for u, v in result.edge_labels())
    # A complete graph: no candidate at first, every curvature equal and above the bound: a removal only.
    full = quennet.rewire(nx.complete_graph(5), iterations=3, seed=0)
    assert full.removed_at[0] == 1 and np.all(full.added_at >= 2)
    empty = quennet.rewire(np.zeros((0, 2), dtype=np.int64), num_nodes=3)
    assert len(empty.edges) == 0 and empty.iterations == 0


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(method="afr3"), ValueError, "^method must be one of sdrf, borf, not 'afr3'$"),
    (dict(iterations=-1), ValueError, r"^iterations must lie in \[0, 2147483647\], not -1$"),
    (dict(tau=0.0), ValueError, "^tau must be finite and above 0, not 0.0$"),
    (dict(removal_bound="x"), TypeError, "^removal_bound must be a number, not 'x'$"),
    (dict(removal_bound=np.nan), ValueError, "^removal_bound must be a number or inf, not nan$"),
])
def test_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        quennet.rewire(nx.karate_club_graph(), **kwargs)


class Data:
    """A stand-in for a graph-learning library's data object."""

    def __init__(self, edge_index, num_nodes, **extra):
        self.edge_index = edge_index
        self.num_nodes = num_nodes
        self.__dict__.update(extra)


def test_edge_index_in_and_the_transform():
    graph = nx.barbell_graph(6, 2)
    edges = np.array(graph.edges(), dtype=np.int64)
    index = np.concatenate([edges, edges[:, ::-1]]).T.copy()
    given = index.copy()
    by_graph = quennet.rewire(graph, iterations=8, seed=4)
    by_index = quennet.rewire(edge_index=index, num_nodes=graph.number_of_nodes(), iterations=8, seed=4)
    np.testing.assert_array_equal(by_index.edges, by_graph.edges)
    data = Data(index, graph.number_of_nodes(), x=np.ones((14, 3)))
    out = quennet.SDRF(iterations=8, seed=4)(data)
    np.testing.assert_array_equal(out.edge_index, by_graph.edge_index())
    assert out is not data and out.x is data.x
    np.testing.assert_array_equal(data.edge_index, given)
    with pytest.raises(ValueError, match="^SDRF: the data has edge_attr"):
        quennet.SDRF()(Data(index, 14, edge_attr=np.ones(len(index[0]))))
    with pytest.raises(ValueError, match="^give the graph or edge_index, not both$"):
        quennet.rewire(graph, edge_index=index)


def test_command_line_writes_the_library_result(tmp_path):
    from test_cli import karate_pairs, run_cli

    proc = run_cli("rewire", "--sample", "--iterations", "20", "--seed", "3", "-o", str(tmp_path / "r.csv"))
    assert proc.returncode == 0, proc.stderr
    rows = (tmp_path / "r.csv").read_text().splitlines()
    assert rows[0] == "source,target,curvature"
    index: dict[str, int] = {}
    for u, v in karate_pairs():
        index.setdefault(u, len(index))
        index.setdefault(v, len(index))
    edges = np.array([[index[u], index[v]] for u, v in karate_pairs()])
    result = quennet.rewire(edges, iterations=20, seed=3, num_nodes=len(index))
    labels = list(index)
    assert [tuple(r.split(",")[:2]) for r in rows[1:]] == [(labels[a], labels[b]) for a, b in result.edges.tolist()]
    assert [float(r.split(",")[2]) for r in rows[1:]] == result.curvatures.tolist()
    summary = proc.stderr.decode().strip()
    assert summary.startswith("quennet rewire: karate club (built-in sample): 78 edges, 34 nodes; sdrf: 20 "
                              f"iterations, {len(result.added)} added, {len(result.removed)} removed")
    bad = run_cli("rewire", "--sample", "--tau", "-1", "-o", str(tmp_path / "bad.csv"))
    assert bad.returncode == 2 and bad.stderr.decode().strip() == "quennet: error: --tau must be finite and above " \
                                                                  "0, not -1.0"
    assert not (tmp_path / "bad.csv").exists()


@pytest.mark.parametrize(("iterations", "bound"), [(1, 0.5), (6, np.inf), (30, 0.5), (30, -1.0)])
def test_a_batch_in_step_is_the_graphs_one_by_one_bit_for_bit(iterations, bound):
    """The batch runs its graphs in step; the reference rewires each on its
    own, from its own stream of the seed, and puts the results together in
    the batch's numbering. Graphs that stop early or have no edges, a hub of
    70, and nodes numbered across graphs in no order."""
    rng = np.random.default_rng(3)
    small = [nx.barbell_graph(4, 1), nx.karate_club_graph(), nx.cycle_graph(7), nx.path_graph(2), nx.empty_graph(3),
             nx.complete_graph(5), nx.star_graph(70)]
    small += [nx.gnp_random_graph(int(rng.integers(5, 30)), 0.2, seed=s) for s in range(30)]
    union = nx.disjoint_union_all(small)
    graph_of = np.concatenate([np.full(g.number_of_nodes(), k) for k, g in enumerate(small)])
    shuffle = rng.permutation(len(graph_of))
    new_of_old = np.argsort(shuffle)
    edges = new_of_old[np.array(union.edges(), dtype=np.int64)]
    batch = (3 * graph_of + 1)[shuffle]
    together = quennet.rewire(edges, num_nodes=len(batch), batch=batch, seed=9, iterations=iterations,
                              removal_bound=bound)
    streams = np.random.SeedSequence(9).spawn(len(small))
    parts = []
    for k, stream in enumerate(streams):
        # The graph's nodes in the batch's order, renumbered 0..; its edges in the union's order.
        members = np.flatnonzero(graph_of[shuffle] == k)
        local = np.full(len(batch), -1)
        local[members] = np.arange(len(members))
        inside = edges[graph_of[shuffle][edges[:, 0]] == k]
        alone = quennet.rewire(local[inside].reshape(-1, 2), num_nodes=len(members), iterations=iterations,
                               removal_bound=bound, seed=np.random.default_rng(stream))
        parts.append((members, alone))

    class Joined:
        pass

    alone = Joined()
    for field in ("edges", "added", "removed", "targets"):
        setattr(alone, field, np.concatenate([m[getattr(r, field)].reshape(-1, 2) for m, r in parts]))
    for field in ("added_at", "removed_at", "target_before", "target_after", "initial_curvatures", "curvatures"):
        setattr(alone, field, np.concatenate([getattr(r, field) for _, r in parts]))
    alone.iterations = max(r.iterations for _, r in parts)
    for field in ("edges", "added", "added_at", "removed", "removed_at", "targets", "target_before", "target_after",
                  "initial_curvatures", "curvatures"):
        assert np.array_equal(getattr(together, field), getattr(alone, field)), field
    assert together.iterations == alone.iterations
    assert len(together.added) > 0


@pytest.mark.parametrize("method", ["sdrf", "borf"])
def test_a_batch_of_small_graphs_is_rewired_graph_by_graph(method):
    small = [nx.barbell_graph(4, 1), nx.karate_club_graph(), nx.cycle_graph(7), nx.path_graph(2)]
    union = nx.disjoint_union_all(small)
    batch = np.concatenate([np.full(g.number_of_nodes(), k) for k, g in enumerate(small)])
    edges = np.array(union.edges(), dtype=np.int64)
    options = dict(iterations=6) if method == "sdrf" else dict(batches=2, add=3, remove=2)
    together = quennet.rewire(edges, method, num_nodes=len(batch), batch=batch, seed=9, **options)
    streams = np.random.SeedSequence(9).spawn(len(small))
    offset, want = 0, []
    for g, stream in zip(small, streams, strict=True):
        alone = quennet.rewire(g, method, seed=np.random.default_rng(stream), **options)
        want += (alone.edges + offset).tolist()
        offset += g.number_of_nodes()
    assert together.edges.tolist() == want
    # Nothing joins two graphs.
    assert np.all(batch[together.edges[:, 0]] == batch[together.edges[:, 1]])
    with pytest.raises(ValueError, match=r"^edge \(3, 4\) joins two graphs of the batch$"):
        quennet.rewire(np.array([[0, 1], [3, 4]]), batch=np.array([0, 0, 0, 0, 1]))
    with pytest.raises(ValueError, match=r"^batch must hold one integer per node \(5\)"):
        quennet.rewire(np.array([[0, 1], [3, 4]]), batch=np.array([0, 0]))


def copy_with_pair(indptr, indices, i, j, pair):
    """Reference: balanced Forman of (i, j) by compute_forman on a copy of
    the graph that holds the pair."""
    from quennet import _from_graph
    from quennet._graph import as_simple_graph

    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    edges = np.concatenate([np.stack([rows, indices], axis=1), [pair]])
    g = as_simple_graph(edges, None, n)
    return _from_graph.compute_forman(np.array([[i, j]]), *g.adjacency.int64, "balanced-forman")["curvatures"][0]


@pytest.mark.parametrize("degree", [63, 64, 65, 127, 128, 129, 2500])
def test_scores_read_without_a_copy_are_the_copys_bits(degree):
    """A hub of `degree` at one end of the edge, leaves and a few chords;
    every candidate's score through the binding against a copy holding it,
    pairs given shuffled, reversed and one per call."""
    from quennet import _from_graph
    from quennet._graph import as_simple_graph

    rng = np.random.default_rng(degree)
    n = degree + 40
    edges = [(0, v) for v in range(1, degree + 1)] + [(1, v) for v in range(degree + 1, n)]
    edges += [tuple(rng.integers(1, n, 2)) for _ in range(60)]
    g = as_simple_graph(np.array(edges), None, n)
    indptr, indices = g.adjacency.int64
    present = set(map(tuple, g.edges.tolist())) | {(v, u) for u, v in g.edges.tolist()}
    near = [set(indices[indptr[v]:indptr[v + 1]].tolist()) for v in range(n)]
    pairs = [(k, m) for k in sorted(near[0] | {0}) for m in sorted(near[1] | {1}) if k != m and (k, m) not in present]
    pairs = [pairs[i] for i in rng.permutation(len(pairs))[:150]]
    pairs += [(m, k) for k, m in pairs[:20]]
    got = _from_graph.balanced_forman_with_pairs(indptr, indices, np.array([[0, 1], [1, 0]]),
                                                 np.array([0, len(pairs), 2 * len(pairs)]), np.array(pairs * 2),
                                                 num_threads=3)
    want = [copy_with_pair(indptr, indices, 0, 1, p) for p in pairs]
    assert got.tolist() == want * 2
    for threads in (1, 2, 7):
        again = _from_graph.balanced_forman_with_pairs(indptr, indices, np.array([[1, 0]]), np.array([0, len(pairs)]),
                                                       np.array(pairs[::-1]), num_threads=threads)
        assert again.tolist() == want[::-1]
    for p, w in list(zip(pairs, want, strict=True))[::17]:
        one = _from_graph.balanced_forman_with_pairs(indptr, indices, np.array([[1, 0]]), np.array([0, 1]),
                                                     np.array([p]))
        assert one[0] == w


def test_scores_on_a_heavy_tailed_graph_where_hubs_touch_leaves():
    from graphs import chung_lu
    from quennet import _from_graph
    from quennet._graph import as_simple_graph

    g = as_simple_graph(chung_lu(800, 2.1, 4.0, seed=4), None, 800)
    indptr, indices = g.adjacency.int64
    degree = np.diff(indptr)
    rng = np.random.default_rng(4)
    near = [set(indices[indptr[v]:indptr[v + 1]].tolist()) for v in range(800)]
    # Edges at the largest hubs and at leaves beside them, with a few of their candidates each.
    hubs = np.argsort(degree)[-3:]
    targets = [(int(h), int(v)) for h in hubs
               for v in sorted(near[h])[:2] + sorted(near[h], key=lambda w: (degree[w], w))[:3]]
    assert min(degree[j] for _, j in targets) == 1
    jobs = []
    for i, j in targets:
        pairs = [(k, m) for k in sorted(near[i] | {i}) for m in sorted(near[j] | {j}) if k != m and m not in near[k]]
        jobs.append([pairs[t] for t in rng.permutation(len(pairs))[:12]])
    bounds = np.concatenate([[0], np.cumsum([len(p) for p in jobs])])
    got = _from_graph.balanced_forman_with_pairs(indptr, indices, np.array(targets), bounds,
                                                 np.array([p for ps in jobs for p in ps]), num_threads=2)
    want = [copy_with_pair(indptr, indices, i, j, p) for (i, j), ps in zip(targets, jobs, strict=True) for p in ps]
    assert got.tolist() == want


def test_scores_refuse_pairs_that_are_edges_and_bad_bounds():
    from quennet import _from_graph
    from quennet._graph import as_simple_graph

    g = as_simple_graph(np.array([[0, 1], [1, 2], [2, 3]]), None, 4)
    indptr, indices = g.adjacency.int64
    call = _from_graph.balanced_forman_with_pairs
    with pytest.raises(ValueError, match="pairs must be two distinct nodes that are not an edge"):
        call(indptr, indices, np.array([[1, 2]]), np.array([0, 1]), np.array([[0, 1]]))
    with pytest.raises(ValueError, match="pairs must be two distinct nodes that are not an edge"):
        call(indptr, indices, np.array([[1, 2]]), np.array([0, 1]), np.array([[3, 3]]))
    with pytest.raises(ValueError, match="pair_indptr must end at len"):
        call(indptr, indices, np.array([[1, 2]]), np.array([0, 2]), np.array([[0, 2]]))
    with pytest.raises(ValueError, match="edges must be edges of the graph"):
        call(indptr, indices, np.array([[0, 2]]), np.array([0, 1]), np.array([[0, 3]]))
    with pytest.raises(ValueError, match="out-of-range"):
        call(indptr, indices, np.array([[1, 2]]), np.array([0, 1]), np.array([[0, 9]]))
