"""The flow on the graphs real edge lists hold (lone edges, pendant trees,
twins, long bridges, stars), its messages in the caller's labels, and the
arrays its results and surgeries own."""

from __future__ import annotations

import math
import re
import warnings

import networkx as nx
import numpy as np
import pytest

import quennet
from test_cli import run_cli

ot = pytest.importorskip("ot")

FLOOR = 1e-10


def reference_curvatures(edges, lengths, alpha: float = 0.5) -> list[float]:
    """Each edge's curvature from the definition: Dijkstra on the lengths,
    walks in proportion to exp(-length^2) taken as a softmax of -length^2
    (the node's largest term subtracted, so no term underflows), W1 by
    POT."""
    g = nx.Graph()
    g.add_weighted_edges_from((u, v, w) for (u, v), w in zip(edges, lengths, strict=True))
    dist = dict(nx.all_pairs_dijkstra_path_length(g))

    def walk(x):
        nbrs = list(g[x])
        logs = np.array([-(g[x][y]["weight"] ** 2) for y in nbrs])
        w = np.exp(logs - logs.max())
        return [x, *nbrs], np.concatenate([[alpha], (1 - alpha) * w / w.sum()])

    out = []
    for x, y in edges:
        (sx, a), (sy, b) = walk(x), walk(y)
        cost = np.array([[dist[p][q] for q in sy] for p in sx])
        out.append(1 - ot.emd2(a, b, cost) / dist[x][y])
    return out


def reference_update(graph, edges, lengths, kappa, step: float, floor: float = FLOOR) -> list[float]:
    """The update, every length below floor x its component's mean held
    there (a component that would lose all of them keeps its lengths), and
    each component scaled to its edge count."""
    length = dict(zip(edges, lengths, strict=True))
    curvature = dict(zip(edges, kappa, strict=True))
    updated = {}
    for part in nx.connected_components(graph):
        inside = [e for e in edges if e[0] in part]
        mean = sum(length[e] for e in inside) / len(inside)
        new = {e: length[e] - step * curvature[e] * length[e] for e in inside}
        if all(new[e] <= floor * mean for e in inside):
            new = {e: length[e] for e in inside}
        new = {e: max(value, floor * mean) for e, value in new.items()}
        total = sum(new.values())
        updated.update({e: value * len(inside) / total for e, value in new.items()})
    return [updated[e] for e in edges]


def karate_and_a_lone_edge():
    return nx.disjoint_union(nx.karate_club_graph(), nx.path_graph(2))


GRAPHS = {
    "karate club and a lone edge": karate_and_a_lone_edge,
    "lollipop 10, 5 (a pendant path)": lambda: nx.lollipop_graph(10, 5),
    "barbell 10, 1 (long bridges)": lambda: nx.barbell_graph(10, 1),
    "star of 8 and a triangle": lambda: nx.disjoint_union(nx.star_graph(8), nx.cycle_graph(3)),
    "twins: K(2, 5) with a tail": lambda: nx.compose(nx.complete_bipartite_graph(2, 5), nx.path_graph([6, 7, 8])),
    "binary tree of depth 3 on a clique": lambda: nx.compose(nx.complete_graph(5),
                                                            nx.relabel_nodes(nx.balanced_tree(2, 3), lambda v: v + 4)),
}


@pytest.mark.parametrize("step", [1.0, 0.5])
@pytest.mark.parametrize("name", list(GRAPHS))
def test_runs_to_the_end_and_every_iteration_equals_the_reference(name, step):
    """Iteration by iteration from the flow's own lengths: on symmetric
    graphs (the barbell's two bridges) the flow amplifies rounding, so two
    runs that differ only in the order of their sums part after a few
    iterations, and the comparison is of every step, not of 20 at once."""
    graph = GRAPHS[name]()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = quennet.ricci_flow(graph, 20, step=step, delta=0, keep_history=True)
    assert result.iterations == 20
    edges = result.edge_labels()
    lengths, kappa = result.length_history, result.curvature_history
    assert np.all(np.isfinite(lengths)) and np.all(lengths > 0) and np.all(np.isfinite(kappa))
    for i in range(21):
        # (POT's simplex loses masses below about 1e-13, which on an edge of
        # length 1e-8 moves the curvature by 1e-8; HiGHS agrees with the
        # flow there to 1e-12.)
        np.testing.assert_allclose(kappa[i], reference_curvatures(edges, lengths[i]), rtol=1e-9, atol=1e-7)
        if i < 20:
            np.testing.assert_allclose(lengths[i + 1], reference_update(graph, edges, lengths[i], kappa[i], step),
                                       rtol=1e-12, atol=0)


def test_lengths_held_at_the_floor_are_counted_with_one_warning():
    graph = nx.lollipop_graph(10, 5)
    with pytest.warns(RuntimeWarning, match=r"^ricci_flow: 1 edge lengths fell below length_floor \(1e-10 times "
                                            r"their component's mean length\) and were held there, from iteration "
                                            r"4 on") as caught:
        result = quennet.ricci_flow(graph, 20, delta=0)
    assert len(caught) == 1
    assert result.held.tolist() == [0, 0, 0, 0] + [1] * 17
    assert result.lengths.min() == pytest.approx(FLOOR * 1.0, rel=1e-3)
    # Each component still sums to its edge count.
    assert result.lengths.sum() == pytest.approx(graph.number_of_edges(), rel=1e-12)
    # A lone edge keeps its length (curvature 1 is all there is to it): no warning, nothing held.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lone = quennet.ricci_flow(karate_and_a_lone_edge(), 5, delta=0)
    assert lone.held.tolist() == [0] * 6
    assert lone.as_dict()[(34, 35)] == 1.0


def test_a_floor_of_zero_lets_a_length_reach_zero_and_refuses_it():
    with pytest.raises(ValueError, match=r"^ricci_flow: iteration 4: the update would give edge \(13, 14\) "
                                         r"length 0\.0 \(its length [\d.e-]+, curvature 1\.0, step 1\.0\)"):
        quennet.ricci_flow(nx.lollipop_graph(10, 5), 20, delta=0, length_floor=0)


def test_communities_of_graphs_with_small_components():
    graph = karate_and_a_lone_edge()
    found = quennet.communities(graph)
    assert found.flow is not None and found.flow.iterations == 20
    again = quennet.communities(quennet.ricci_flow(graph))
    np.testing.assert_array_equal(found.labels, again.labels)
    assert {34, 35} in found.sets()


LABELS = {
    "strings": lambda v: f"node {v}",
    "tuples": lambda v: (v, "x"),
    "large integers": lambda v: 2**70 + v,
}


@pytest.mark.parametrize("kind", list(LABELS))
def test_errors_name_edges_by_the_callers_labels(kind):
    relabel = LABELS[kind]
    graph = nx.relabel_nodes(nx.barbell_graph(4, 0), relabel)
    first = next(iter(graph.edges()))
    with pytest.raises(ValueError, match=re.escape(f"ricci_flow: iteration 1: the update would give edge "
                                                   f"({first[0]!r}, {first[1]!r}) length")):
        quennet.ricci_flow(graph, 3, step=10.0)
    with pytest.raises(ValueError, match=re.escape(f"ricci_flow: iteration 2: surgery gave edge ({first[0]!r}, "
                                                   f"{first[1]!r}) length -")):
        quennet.ricci_flow(graph, 3, surgery=lambda s: -s.lengths, surgery_every=2)


@pytest.mark.parametrize("labels, named", [(["alice bob", "bob carol", "carol alice", "x y"], "'alice', 'bob'"),
                                           (["10 20", "20 30", "30 10", "40 50"], "10, 20")])
def test_command_line_messages_and_output_in_the_files_labels(tmp_path, labels, named):
    path = tmp_path / "g.txt"
    path.write_text("\n".join(labels) + "\n")
    proc = run_cli("flow", str(path), "--step", "3")
    assert proc.returncode == 2 and proc.stdout == b""
    message = proc.stderr.decode()
    assert message.startswith(f"quennet: error: {path}: ricci_flow: iteration 1: the update would give edge "
                              f"({named}) length"), message
    # A lone edge no longer stops either command.
    for command in ("flow", "communities"):
        proc = run_cli(command, str(path))
        assert proc.returncode == 0, proc.stderr


def test_the_flows_own_output_reads_back_to_go_on_or_to_cut(tmp_path):
    path = tmp_path / "g.txt"
    path.write_text("".join(f"{a}{i} {a}{j}\n" for a in "ab" for i in range(5) for j in range(i + 1, 5)) + "a0 b0\n")
    first = run_cli("flow", str(path), "--iterations", "2", "-o", str(tmp_path / "f.csv"))
    assert first.returncode == 0, first.stderr
    resumed = run_cli("flow", str(tmp_path / "f.csv"), "--length", "--iterations", "2")
    assert resumed.returncode == 0, resumed.stderr
    whole = run_cli("flow", str(path), "--iterations", "4")
    assert resumed.stdout.splitlines()[0] == b"source,target,length,curvature"
    got = [line.split(b",") for line in resumed.stdout.splitlines()[1:]]
    want = [line.split(b",") for line in whole.stdout.splitlines()[1:]]
    assert [row[:2] for row in got] == [row[:2] for row in want]
    # (The file holds 17 significant digits: the same flow to rounding.)
    np.testing.assert_allclose([float(r[2]) for r in got], [float(r[2]) for r in want], rtol=1e-12)
    cut = run_cli("communities", str(tmp_path / "f.csv"), "--length")
    assert cut.returncode == 0, cut.stderr


def test_options_are_checked_before_the_input_is_read(tmp_path):
    proc = run_cli("flow", str(tmp_path / "missing.txt"), "--exp-base", "1")
    assert proc.returncode == 2
    assert proc.stderr.decode().strip() == "quennet: error: --exp-base must be finite and above 1, not 1.0"


def test_result_and_surgery_arrays_are_their_own():
    edges = np.array(nx.barbell_graph(4, 0).edges(), dtype=np.int64)
    given_edges, lengths = edges.copy(), np.linspace(0.5, 1.5, len(edges))
    given_lengths = lengths.copy()

    def vandal(state):
        out = state.lengths.copy()
        state.edges[:] = 0
        state.lengths[:] = -1.0
        state.curvatures[:] = 7.0
        return out

    result = quennet.ricci_flow(edges, 3, length=lengths, surgery=vandal, delta=0, keep_history=True)
    plain = quennet.ricci_flow(edges, 3, length=lengths, delta=0)
    np.testing.assert_array_equal(edges, given_edges)
    np.testing.assert_array_equal(lengths, given_lengths)
    np.testing.assert_array_equal(result.edges, given_edges)
    np.testing.assert_array_equal(result.lengths, plain.lengths)
    for name in ("edges", "lengths", "curvatures", "initial_lengths", "length_history", "curvature_history",
                 "held", "seconds"):
        array = getattr(result, name)
        assert not array.flags.writeable, name
        assert not np.may_share_memory(array, edges) and not np.may_share_memory(array, lengths), name
    # Editing the input after a call changes no result.
    found = quennet.curvature(edges, "exact")
    before = found.edge_labels()
    edges[0] = [6, 7]
    assert found.edge_labels() == before and not found.edges.flags.writeable


def test_flow_weights_for_the_modularity():
    graph = nx.barbell_graph(5, 1)
    for u, v in graph.edges():
        graph[u][v]["weight"] = 1.0 + (u + v) % 3
    flow = quennet.ricci_flow(graph, 5, weight="weight")
    by_name = quennet.communities(flow, weight="weight")
    by_values = quennet.communities(flow, weight=[graph[u][v]["weight"] for u, v in flow.edge_labels()])
    np.testing.assert_array_equal(by_name.curve.modularity, by_values.curve.modularity)


def test_small_front_mistakes_are_caught_first():
    with pytest.raises(ValueError, match="^stat must be one of"):
        quennet.set_node_curvatures(nx.path_graph(3), stat="sum", method="no such method")
    for bad in (np.array([[0, 2**63]], dtype=np.uint64), np.array([[2**64 - 1, 0]], dtype=np.uint64)):
        with pytest.raises(ValueError, match=f"^the edges name node {int(bad.max())}: nodes are numbered 0..n-1"):
            quennet.curvature(bad, "forman")
        with pytest.raises(ValueError, match=f"^edge_index names node {int(bad.max())}"):
            quennet.curvature(edge_index=bad.T, method="forman")


def test_exp_walks_of_long_edges_are_relative_to_the_nearest_neighbour():
    """On the path 0-1-2 with lengths 27.25 and 1, exp(-27.25^2) underflows
    below the normal range: node 0's walk still sums to 1, node 1's puts
    next to nothing on 0, and the curvature is the transport's."""
    edges = np.array([[0, 1], [1, 2]])
    indptr, indices, values = quennet.lazy_walk_measures(edges, length=[27.25, 1.0], walk="exp")
    np.testing.assert_allclose(np.add.reduceat(values, indptr[:-1]), 1.0, rtol=1e-15)
    assert values[:2].tolist() == [0.5, 0.5]
    result = quennet.curvature(edges, "exact", length=[27.25, 1.0], walk="exp")
    # mu_0 = (0: 1/2, 1: 1/2), mu_1 = (1: 1/2, 2: 1/2 (and ~1e-323 on 0)): W1 = 1/2 x d(0, 2) = 14.125.
    assert result.w1[0] == pytest.approx(14.125, rel=1e-12)
    # Lengths so long that length^2 overflows: only the shortest at a node keeps mass.
    far = quennet.lazy_walk_measures(np.array([[0, 1], [0, 2]]), length=[1e200, 2e200], walk="exp")
    assert far[2][:3].tolist() == [0.5, 0.5, 0.0]
    assert math.isfinite(quennet.curvature(edges, "exact", length=[1e200, 1e199], walk="exp").curvatures[0])


@pytest.mark.parametrize("call", ["curvature, lengths", "curvature, hops", "ricci_flow"])
def test_a_kernels_memory_error_names_the_edge_by_label(monkeypatch, call):
    """The kernels name an edge by node indices (after renumbering, with
    lengths); the caller reads its own labels."""
    from quennet import methods

    graph = nx.relabel_nodes(nx.barbell_graph(4, 2), lambda v: f"n{v}")
    real = methods._from_graph.compute_exact

    def short_of_memory(edges, *args, **kwargs):
        u, v = (int(x) for x in edges[0])
        raise MemoryError(f"not enough memory for the edge ({u}, {v}), between nodes of 3 and 4 neighbours")

    monkeypatch.setattr(methods._from_graph, "compute_exact", short_of_memory)
    with pytest.raises(MemoryError) as caught:
        if call == "ricci_flow":
            quennet.ricci_flow(graph, 2)
        elif call == "curvature, lengths":
            for k, (u, v) in enumerate(graph.edges()):
                graph[u][v]["len"] = 1.0 + k / 10
            quennet.curvature(graph, "exact", length="len")
        else:
            quennet.curvature(graph, "exact")
    found = re.fullmatch(r"not enough memory for the edge \('(n\d+)', '(n\d+)'\), between nodes of 3 and 4 "
                         r"neighbours", str(caught.value))
    assert found is not None, str(caught.value)
    assert graph.has_edge(found[1], found[2])
    monkeypatch.setattr(methods._from_graph, "compute_exact", real)
