"""quennet.ricci_flow: against a flow written here from the definition
(networkx for the shortest paths and the components, POT for W1), its
invariants, its closed cases, thread counts, surgery and its errors."""

from __future__ import annotations

import math
import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pytest

import quennet

ot = pytest.importorskip("ot")


def reference_flow(graph: nx.Graph, lengths: dict, iterations: int, alpha=0.5, step=1.0, power=2.0, base=math.e):
    """Every iteration's (lengths, curvatures) by edge, from the method's
    definition: Dijkstra on the current lengths, walks with idle mass alpha
    and the rest in proportion to base ** -(length ** power), W1 by POT,
    the update, then each component's lengths scaled to its edge count."""
    edges = list(lengths)
    history = []
    for i in range(iterations + 1):
        g = nx.Graph()
        g.add_nodes_from(graph)
        g.add_weighted_edges_from((u, v, lengths[(u, v)]) for u, v in edges)
        dist = dict(nx.all_pairs_dijkstra_path_length(g))

        def walk(x):
            nbrs = list(g[x])
            w = np.array([base ** -(g[x][y]["weight"] ** power) for y in nbrs])
            return [x, *nbrs], np.concatenate([[alpha], (1 - alpha) * w / w.sum()])

        kappa = {}
        for x, y in edges:
            (sx, a), (sy, b) = walk(x), walk(y)
            cost = np.array([[dist[p][q] for q in sy] for p in sx])
            kappa[(x, y)] = 1 - ot.emd2(a, b, cost) / dist[x][y]
        history.append((dict(lengths), kappa))
        if i == iterations:
            break
        updated = {e: lengths[e] - step * kappa[e] * lengths[e] for e in edges}
        for part in nx.connected_components(g):
            inside = [e for e in edges if e[0] in part]
            total = sum(updated[e] for e in inside)
            for e in inside:
                updated[e] *= len(inside) / total
        lengths = updated
    return history


def planted_graph(seed, with_piece):
    """Two dense groups of eight with a few edges between them, random
    lengths; and, when asked, a disconnected piece (a triangle with a
    tail) and an isolated node."""
    rng = np.random.default_rng(seed)
    g = nx.planted_partition_graph(2, 8, 0.7, 0.08, seed=seed)
    if with_piece:
        g.add_edges_from([(20, 21), (21, 22), (22, 20), (22, 23)])
        g.add_node(30)
    lengths = {(min(u, v), max(u, v)): float(rng.uniform(0.5, 2.0)) for u, v in g.edges()}
    return g, lengths


@pytest.mark.parametrize("weighted", [False, True], ids=["unit lengths", "random lengths"])
@pytest.mark.parametrize("with_piece", [False, True], ids=["connected", "with a disconnected piece"])
def test_equal_to_a_flow_written_from_the_definition(weighted, with_piece):
    g, lengths = planted_graph(5 + with_piece, with_piece)
    if not weighted:
        lengths = dict.fromkeys(lengths, 1.0)
    edges = np.array(list(lengths), dtype=np.int64)
    start = np.array(list(lengths.values()))
    result = quennet.ricci_flow(edges, 4, length=start, num_nodes=max(g) + 1, keep_history=True, delta=0)
    expected = reference_flow(g, lengths, 4)
    assert result.iterations == 4 and not result.converged
    for i, (want_lengths, want_kappa) in enumerate(expected):
        np.testing.assert_allclose(result.length_history[i], [want_lengths[e] for e in lengths], rtol=1e-9, atol=0)
        np.testing.assert_allclose(result.curvature_history[i], [want_kappa[e] for e in lengths], rtol=0, atol=1e-9)
    np.testing.assert_array_equal(result.lengths, result.length_history[-1])
    np.testing.assert_array_equal(result.curvatures, result.curvature_history[-1])
    np.testing.assert_array_equal(result.initial_lengths, start)


def test_invariants_and_the_first_curvatures():
    """Each component's lengths sum to its edge count after every
    iteration; iteration 0 is curvature(..., "exact", walk="exp") bit for
    bit; the per-iteration figures are those of the history."""
    g, lengths = planted_graph(11, with_piece=True)
    edges = np.array(list(lengths), dtype=np.int64)
    start = np.array(list(lengths.values()))
    result = quennet.ricci_flow(edges, 6, length=start, keep_history=True, delta=0)
    first = quennet.curvature(edges, "exact", length=start, walk="exp")
    np.testing.assert_array_equal(result.curvature_history[0], first.curvatures)
    parts = [[i for i, (u, _) in enumerate(lengths) if u in part] for part in nx.connected_components(g)]
    for step_lengths in result.length_history[1:]:
        for part in parts:
            if part:
                assert step_lengths[part].sum() == pytest.approx(len(part), rel=1e-12)
    k = result.curvature_history
    np.testing.assert_array_equal(result.min_curvature, k.min(axis=1))
    np.testing.assert_array_equal(result.max_curvature, k.max(axis=1))
    np.testing.assert_allclose(result.mean_curvature, k.mean(axis=1), rtol=1e-15)
    assert len(result.seconds) == 7 and np.all(result.seconds >= 0)


@pytest.mark.parametrize("graph", [nx.cycle_graph(9), nx.complete_graph(6), nx.petersen_graph()],
                         ids=["cycle", "complete", "petersen"])
def test_edge_transitive_graphs_keep_every_length_equal(graph):
    result = quennet.ricci_flow(graph, 5, keep_history=True, delta=0)
    for step_lengths in result.length_history:
        np.testing.assert_allclose(step_lengths, 1.0, rtol=1e-12)
    assert np.ptp(result.curvature_history, axis=1).max() < 1e-12


def test_converges_on_a_graph_of_equal_curvatures():
    """On a cycle every curvature is the same: the flow stops before its
    first update and says so."""
    result = quennet.ricci_flow(nx.cycle_graph(12), 20)
    assert result.converged and result.iterations == 0
    assert len(result.min_curvature) == 1


def two_cliques():
    g = nx.disjoint_union(nx.complete_graph(7), nx.complete_graph(7))
    g.add_edge(0, 7)
    return g


def test_two_cliques_joined_by_one_edge():
    """The bridge ends the longest edge, and cutting at the cutoff of
    greatest modularity leaves the two cliques."""
    g = two_cliques()
    result = quennet.ricci_flow(g, 10)
    bridge = result.edge_labels().index((0, 7))
    assert np.argmax(result.lengths) == bridge
    assert result.lengths[bridge] > 10 * np.delete(result.lengths, bridge).max()
    found = quennet.communities(result)
    assert sorted(map(sorted, found.sets())) == [list(range(7)), list(range(7, 14))]
    assert found.modularity == pytest.approx(nx.community.modularity(g, found.sets()), abs=1e-12)


def test_the_same_bits_on_any_thread_count():
    rng = np.random.default_rng(8)
    g = nx.powerlaw_cluster_graph(300, 4, 0.3, seed=8)
    edges = np.array(g.edges(), dtype=np.int64)
    start = rng.uniform(0.5, 2.0, len(edges))
    runs = [quennet.ricci_flow(edges, 3, length=start, num_threads=t, keep_history=True, delta=0)
            for t in (1, 2, 7)]
    for other in runs[1:]:
        np.testing.assert_array_equal(other.length_history, runs[0].length_history)
        np.testing.assert_array_equal(other.curvature_history, runs[0].curvature_history)


def test_labels_attributes_and_tables():
    g = nx.relabel_nodes(two_cliques(), {v: f"n{v}" for v in range(14)})
    nx.set_edge_attributes(g, 2.0, "len")
    result = quennet.ricci_flow(g, 3, length="len")
    np.testing.assert_array_equal(result.initial_lengths, 2.0)
    result.set_edge_attributes(g, length="flowed", curvature="kappa")
    for (u, v), length, kappa in zip(result.edge_labels(), result.lengths, result.curvatures, strict=True):
        assert g.edges[u, v]["flowed"] == length and g.edges[u, v]["kappa"] == kappa
    assert result.as_dict()[("n7", "n0")] == g.edges["n0", "n7"]["flowed"]
    frame = result.to_pandas()
    assert list(frame.columns) == ["source", "target", "length", "curvature"]
    assert frame["source"].iloc[0] == "n0"


def test_surgery_every_k_iterations_gets_the_state_and_sets_the_lengths():
    g = two_cliques()
    calls = []

    def surgery(state):
        calls.append((state.iteration, state.lengths.copy(), state.curvatures.copy()))
        out = state.lengths.copy()
        out[state.edge_labels().index((0, 1))] *= 3
        return out

    result = quennet.ricci_flow(g, 6, surgery=surgery, surgery_every=2, keep_history=True, delta=0)
    assert [c[0] for c in calls] == [2, 4, 6]
    for iteration, lengths, kappa in calls:
        np.testing.assert_array_equal(kappa, result.curvature_history[iteration - 1])
        expected = lengths.copy()
        expected[result.edge_labels().index((0, 1))] *= 3
        np.testing.assert_array_equal(result.length_history[iteration], expected)
    # The curvatures after a surgery are those of the lengths it returned.
    after = quennet.curvature(result.edges, "exact", length=result.length_history[2], walk="exp")
    np.testing.assert_array_equal(result.curvature_history[2], after.curvatures)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(step=10.0), ValueError, r"^ricci_flow: iteration 1: the update would give edge \(\d+, \d+\) length "
                                      r"-[\d.e+-]+ \(its length 1\.0, curvature [\d.e+-]+, step 10\.0\); lengths must "
                                      r"stay finite and positive: take a smaller step$"),
        (dict(step=0.0), ValueError, "^step must be finite and above 0, not 0.0$"),
        (dict(step=math.nan), ValueError, "^step must be finite and above 0"),
        (dict(delta=-1.0), ValueError, "^delta must be finite and at least 0, not -1.0$"),
        (dict(iterations=-1), ValueError, r"^iterations must lie in \[0, 2147483647\], not -1$"),
        (dict(surgery_every=0), ValueError, r"^surgery_every must lie in \[1, 2147483647\], not 0$"),
        (dict(surgery=3), TypeError, "^surgery must be callable, not int$"),
        (dict(surgery=lambda s: s.lengths[:-1]), ValueError, r"^ricci_flow: iteration 1: surgery must return one "
                                                             r"length per edge \(21\), not shape \(20,\)$"),
        (dict(surgery=lambda s: -s.lengths), ValueError, r"^ricci_flow: iteration 1: surgery gave edge \(0, 1\) "
                                                         r"length -[\d.]+; lengths must be finite and positive$"),
        (dict(walk="weight"), ValueError, "^walk='weight' needs weight=$"),
        (dict(length=np.zeros(21)), ValueError, "^edge lengths must be finite and positive$"),
    ],
)
def test_errors(kwargs, error, message):
    edges = np.array(nx.barbell_graph(5, 0).edges(), dtype=np.int64)
    with pytest.raises(error, match=message):
        quennet.ricci_flow(edges, **{"iterations": 3, **kwargs})


def test_empty_graph_and_isolated_nodes():
    result = quennet.ricci_flow(np.zeros((0, 2), dtype=np.int64), num_nodes=3)
    assert result.iterations == 0 and result.converged and len(result.lengths) == 0
    assert len(result.nodes) == 3
    # Self-loops and isolated nodes are dropped, as curvature() drops them.
    edges = np.array([[0, 1], [1, 1], [1, 2], [2, 0]])
    result = quennet.ricci_flow(edges, 2, num_nodes=5)
    assert len(result.edges) == 3 and result.converged


def test_ctrl_c_stops_the_flow(tmp_path):
    """SIGINT during a flow ends it with KeyboardInterrupt within a few
    seconds, whichever iteration it is in."""
    script = textwrap.dedent("""
        import faulthandler, os, signal, sys, threading, time
        # Should it ever hang, the stacks say where.
        faulthandler.dump_traceback_later(100, exit=True)
        # Ctrl-C raises, as in an interactive interpreter, whatever the test
        # run inherited (a shell's background job starts with SIGINT ignored,
        # and Python keeps an ignored SIGINT ignored).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np
        import quennet
        rng = np.random.default_rng(0)
        n = 20000
        edges = rng.integers(0, n, (200000, 2))
        threading.Timer(2.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        started = time.perf_counter()
        try:
            quennet.ricci_flow(edges, 50, num_nodes=n)
        except KeyboardInterrupt:
            print(f"interrupted {time.perf_counter() - started:.1f}", flush=True)
            sys.exit(0)
        print("finished")
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    words = proc.stdout.decode().split()
    assert words[0] == "interrupted" and float(words[1]) < 10
