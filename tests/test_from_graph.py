"""quennet._from_graph: the residual shell computed from the graph itself.

Its results must be those of _quennet.compute_residual_shell given the
graph's dense hop-distance matrix, bit for bit, for any measures, edges,
shells, radius mode, tolerance and thread count; and no matrix may exist."""

from __future__ import annotations

import math
import os
import subprocess
import sys
import textwrap

import _quennet
import networkx as nx
import numpy as np
import pytest

from graphs import (
    disconnected_pieces,
    erdos_renyi,
    grid,
    hop_distances,
    lazy_walk_measures,
    preferential_attachment,
    query_edges,
    random_edges,
    symmetric_adjacency,
    two_step_walks,
)
from quennet import _from_graph


def stars(rng):
    # Two hubs (nodes 0 and 31) joined through a path, each with many leaves.
    g = nx.disjoint_union(nx.star_graph(30), nx.star_graph(25))
    g.add_edges_from([(0, 57), (57, 58), (58, 31)])
    return g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)


FAMILIES = {f.__name__: f for f in (erdos_renyi, preferential_attachment, grid, disconnected_pieces, stars)}


def arbitrary_rows(n, rng):
    """Rows naming any nodes, some twice, with zeros, tiny negatives and
    masses that do not sum to one."""
    lengths = rng.integers(0, 8, n)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = rng.integers(0, n, indptr[-1])
    values = rng.choice([0.0, -4e-13, 1e-13, 0.1, 0.25, 0.5, 1.0], indptr[-1]) * rng.choice([1.0, rng.random()],
                                                                                          indptr[-1])
    return indptr, indices, values


MEASURES = {
    "lazy walk, idle 0.5": lambda n, edges, rng: lazy_walk_measures(n, edges, 0.5),
    "lazy walk, idle 0": lambda n, edges, rng: lazy_walk_measures(n, edges, 0.0),
    "lazy walk, random idle": lambda n, edges, rng: lazy_walk_measures(n, edges, rng.random(n) * 0.8),
    "two-step walk": lambda n, edges, rng: two_step_walks(n, edges),
    "arbitrary rows": lambda n, edges, rng: arbitrary_rows(n, rng),
}

# (l_shell, rbar_mode, tol)
SETTINGS = [(2, "local-max", 1e-12), (2, "global-diam", 1e-12), (0, "local-max", 1e-12), (1, "global-diam", 0.0),
            (1, "local-max", 0.0), (3, "local-max", 0.05), (70, "global-diam", 1e-12),
            (2**31 - 1, "local-max", 1e-12), (2, "local-max", 1.5)]


@pytest.mark.parametrize("kind", list(MEASURES))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_equal_to_the_dense_kernel_on_the_hop_matrix(family, kind):
    rng = np.random.default_rng(sum(map(ord, family + kind)))
    n, edges = FAMILIES[family](rng)
    distances = hop_distances(n, edges)
    adjacency = symmetric_adjacency(n, edges)
    measures = MEASURES[kind](n, edges, rng)
    queried = query_edges(n, edges, distances, rng, kind)
    for l_shell, rbar_mode, tol in SETTINGS:
        try:
            dense = _quennet.compute_residual_shell(queried, *measures, distances, l_shell=l_shell,
                                                    rbar_mode=rbar_mode, tol=tol)
        except ValueError as refused:  # masses below -tol: refused alike
            with pytest.raises(ValueError, match=f"^{refused}$"):
                _from_graph.compute_residual_shell(queried, *measures, *adjacency, l_shell=l_shell, tol=tol)
            continue
        for threads in (1, 2, 7):
            got = _from_graph.compute_residual_shell(queried, *measures, *adjacency, l_shell=l_shell,
                                                     rbar_mode=rbar_mode, tol=tol, num_threads=threads)
            assert list(got) == list(dense)
            np.testing.assert_array_equal(got["w1_upper_bounds"], dense["w1_upper_bounds"])
            np.testing.assert_array_equal(got["curvatures"], dense["curvatures"])
            assert got["num_threads"] == threads


def test_edges_given_in_locality_order_or_shuffled_agree():
    # Labels kept from one edge for the next must never leak into it.
    rng = np.random.default_rng(4)
    n, edges = preferential_attachment(rng)
    measures = lazy_walk_measures(n, edges, 0.5)
    adjacency = symmetric_adjacency(n, edges)
    ordered = edges[np.lexsort((edges[:, 1], edges[:, 0]))]
    shuffled = rng.permutation(np.concatenate([ordered, ordered[:, ::-1]]))
    a = _from_graph.compute_residual_shell(ordered, *measures, *adjacency, num_threads=1)
    b = _from_graph.compute_residual_shell(shuffled, *measures, *adjacency, num_threads=3)
    lookup = {tuple(e): w for e, w in zip(shuffled.tolist(), b["w1_upper_bounds"])}
    np.testing.assert_array_equal(a["w1_upper_bounds"], [lookup[tuple(e)] for e in ordered.tolist()])


# Hand-checked: the path 0 - 1 - 2 - 3 - 4 with lazy walks (idle 0.5).
PATH = nx.path_graph(5)


@pytest.mark.parametrize(
    "l_shell, rbar_mode, w1",
    [
        # Edge (1, 2): shell 0 moves 0.25 + 0.25, shell 1 moves 0.25 at 1 and
        # the last 0.25 (node 0 to node 3) is three hops: shell 3 or residual.
        (3, "local-max", 0.25 + 0.75), (2, "local-max", 0.25 + 0.75), (2, "global-diam", 0.25 + 4 * 0.25),
    ],
)
def test_hand_checked_path_edge(l_shell, rbar_mode, w1):
    edges = np.array([[1, 2]])
    measures = lazy_walk_measures(5, np.array(PATH.edges()), 0.5)
    got = _from_graph.compute_residual_shell(edges, *measures, *symmetric_adjacency(5, np.array(PATH.edges())),
                                             l_shell=l_shell, rbar_mode=rbar_mode)
    assert got["w1_upper_bounds"][0] == pytest.approx(w1, abs=1e-15)
    assert got["curvatures"][0] == 1.0 - got["w1_upper_bounds"][0]


@pytest.mark.parametrize("family", list(FAMILIES))
def test_largest_finite_distance_is_exact(family):
    n, edges = FAMILIES[family](np.random.default_rng(3))
    distances = hop_distances(n, edges)
    distance, searches = _from_graph.largest_finite_distance(*symmetric_adjacency(n, edges), num_threads=2)
    assert distance == distances[np.isfinite(distances)].max()
    assert 0 < searches <= n + 6


@pytest.mark.parametrize(
    "graph, expected",
    [
        (nx.empty_graph(0), 0),
        (nx.empty_graph(4), 0),
        (nx.path_graph(2), 1),
        (nx.cycle_graph(101), 50),  # every node equally eccentric: the worst case
        (nx.disjoint_union(nx.path_graph(3), nx.path_graph(9)), 8),
        (nx.balanced_tree(3, 4), 8),
    ],
    ids=["no nodes", "no edges", "one edge", "long cycle", "two paths", "tree"],
)
def test_largest_finite_distance_of_hand_checked_graphs(graph, expected):
    n = graph.number_of_nodes()
    edges = np.array(graph.edges(), dtype=np.int64).reshape(-1, 2)
    distance, _ = _from_graph.largest_finite_distance(*symmetric_adjacency(n, edges))
    assert distance == expected


# A triangle 0-1-2 with a pendant 3, lazy walks; and its adjacency.
TRIANGLE_EDGES = np.array([[0, 1], [1, 2], [0, 2], [2, 3]])
TRIANGLE_MEASURES = lazy_walk_measures(4, TRIANGLE_EDGES, 0.5)
TRIANGLE_ADJACENCY = symmetric_adjacency(4, TRIANGLE_EDGES)


def call(**over):
    args = dict(edges=TRIANGLE_EDGES, measure_indptr=TRIANGLE_MEASURES[0], measure_indices=TRIANGLE_MEASURES[1],
                measure_values=TRIANGLE_MEASURES[2], adjacency_indptr=TRIANGLE_ADJACENCY[0],
                adjacency_indices=TRIANGLE_ADJACENCY[1])
    args.update(over)
    return _from_graph.compute_residual_shell(**args)


ASYMMETRIC = (np.array([0, 2, 4, 5, 6]), np.array([1, 2, 0, 2, 1, 2]))
UNSORTED = (np.array([0, 2, 4, 7, 8]), np.array([2, 1, 0, 2, 1, 0, 3, 2]))

# (name, arguments, message): the order follows the dense kernel's where the two share a check.
REJECTED = [
    ("edges 1-D", dict(edges=np.array([0, 1])), "edges must have shape (num_edges, 2)"),
    ("measure_values 2-D", dict(measure_values=np.ones((2, 6))), "measure_values must be a 1-D array"),
    ("adjacency_indptr 2-D", dict(adjacency_indptr=np.zeros((1, 5), np.int64)),
     "adjacency_indptr must be a 1-D array"),
    ("adjacency_indices 0-D", dict(adjacency_indices=np.int64(3)), "adjacency_indices must be a 1-D array"),
    ("lengths differ", dict(measure_values=TRIANGLE_MEASURES[2][:-1]),
     "measure_indices and measure_values must have same length"),
    ("l_shell negative", dict(l_shell=-1), "l_shell must be non-negative"),
    ("rbar_mode unknown", dict(rbar_mode="global"), "rbar_mode must be 'local-max' or 'global-diam'"),
    ("tol NaN", dict(tol=math.nan), "tol must be non-negative"),
    ("tol before the adjacency", dict(tol=-1.0, adjacency_indptr=np.array([1, 2])), "tol must be non-negative"),
    ("adjacency_indptr empty", dict(adjacency_indptr=np.zeros(0, np.int64)),
     "adjacency_indptr must start at 0 and end at len(adjacency_indices)"),
    ("adjacency_indptr short of the indices", dict(adjacency_indptr=TRIANGLE_ADJACENCY[0] - np.array([0, 0, 0, 0, 1])),
     "adjacency_indptr must start at 0 and end at len(adjacency_indices)"),
    ("adjacency_indptr decreasing", dict(adjacency_indptr=np.array([0, 5, 4, 7, 8])),
     "adjacency_indptr must be non-decreasing"),
    ("neighbour out of range", dict(adjacency_indices=np.where(TRIANGLE_ADJACENCY[1] == 3, 4, TRIANGLE_ADJACENCY[1])),
     "adjacency_indices contains an out-of-range node index"),
    ("row unsorted", dict(adjacency_indptr=UNSORTED[0], adjacency_indices=UNSORTED[1]),
     "adjacency_indices must be sorted within each row"),
    ("asymmetric", dict(adjacency_indptr=ASYMMETRIC[0], adjacency_indices=ASYMMETRIC[1]),
     "adjacency must be symmetric (every edge in both rows)"),
    ("measures for another node count", dict(measure_indptr=TRIANGLE_MEASURES[0][:-1]),
     "measure_indptr and adjacency_indptr must have the same length"),
    ("mass below -tol", dict(measure_values=np.where(np.arange(12) == 3, -1.0, TRIANGLE_MEASURES[2])),
     "measure_values must be finite and non-negative"),
    ("edge out of range", dict(edges=np.array([[0, 4]])), "edges contains an out-of-range node index"),
    ("loop edge", dict(edges=np.array([[1, 1]])), "edges must join two distinct nodes of one connected component"),
    ("edge between components", dict(adjacency_indptr=np.array([0, 1, 2, 3, 4]),
                                     adjacency_indices=np.array([1, 0, 3, 2]), edges=np.array([[0, 1], [1, 2]])),
     "edges must join two distinct nodes of one connected component"),
]


@pytest.mark.parametrize("over, message", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_inputs(over, message):
    with pytest.raises(ValueError) as info:
        call(**over)
    assert str(info.value) == message


def test_the_largest_distance_checks_its_adjacency_too():
    with pytest.raises(ValueError, match=r"^adjacency must be symmetric"):
        _from_graph.largest_finite_distance(*ASYMMETRIC)


def test_inputs_are_read_in_place_and_never_changed():
    arrays = [TRIANGLE_EDGES.copy(), *[a.copy() for a in TRIANGLE_MEASURES], *[a.copy() for a in TRIANGLE_ADJACENCY]]
    for a in arrays:
        a.flags.writeable = False
    copies = [a.copy() for a in arrays]
    _from_graph.compute_residual_shell(*arrays, rbar_mode="global-diam", num_threads=2)
    _from_graph.largest_finite_distance(*arrays[4:])
    for a, c in zip(arrays, copies):
        np.testing.assert_array_equal(a, c)


def test_no_edges_and_empty_graph():
    empty = call(edges=np.zeros((0, 2), np.int64))
    assert [len(empty[k]) for k in ("w1_upper_bounds", "curvatures", "edge_time_seconds")] == [0, 0, 0]
    none = _from_graph.compute_residual_shell(np.zeros((0, 2), np.int64), [0], [], [], [0], [],
                                              rbar_mode="global-diam")
    assert none["w1_upper_bounds"].shape == (0,)


def test_progress_callback_sees_counts_up_to_the_total():
    seen = []
    n = 400
    edges = random_edges(n, 0.05, np.random.default_rng(1))
    result = _from_graph.compute_residual_shell(edges, *lazy_walk_measures(n, edges, 0.5),
                                                *symmetric_adjacency(n, edges),
                                                progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (len(edges), len(edges))
    assert all(total == len(edges) for _, total in seen)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)
    assert result["w1_upper_bounds"].shape == (len(edges),)


def test_progress_lines_go_to_standard_error(capfd):
    capfd.readouterr()
    call(progress=2, num_threads=1)
    out, err = capfd.readouterr()
    assert out == ""
    assert err.splitlines() == [f"  residual_shell: {c}/4 edges" for c in (2, 4)]


def test_an_exception_in_the_progress_callback_stops_the_call():
    def fail(done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        call(progress=fail)


@pytest.mark.parametrize("progress", ["every 2", 2.5, object()])
def test_progress_of_the_wrong_kind_is_a_type_error(progress):
    with pytest.raises(TypeError, match="progress must be None, a number of edges or a callable"):
        call(progress=progress)


INTERRUPTED_CHILD = """
import signal, sys, threading, time
import networkx as nx, numpy as np
from quennet import _from_graph
sys.path.insert(0, {tests!r})
from graphs import lazy_walk_measures, symmetric_adjacency

what = sys.argv[1]
if what == "edges":
    g = nx.barabasi_albert_graph(3000, 8, seed=1)
    edges = np.array(g.edges(), dtype=np.int64)
    edges = np.concatenate([edges] * 200)  # minutes of work
    mode = "local-max"
else:  # the largest distance of a long cycle: one search per node
    g = nx.cycle_graph(60000)
    edges = np.array(g.edges(), dtype=np.int64)[:5]
    mode = "global-diam"
n = g.number_of_nodes()
args = (edges, *lazy_walk_measures(n, np.array(g.edges()), 0.5), *symmetric_adjacency(n, np.array(g.edges())))
# Ctrl-C raises whatever the test run inherited (a shell's background job
# starts with SIGINT ignored, and Python keeps an ignored SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)
threading.Timer(1.0, signal.raise_signal, (signal.SIGINT,)).start()
start = time.perf_counter()
try:
    _from_graph.compute_residual_shell(*args, rbar_mode=mode, num_threads=2)
    print("finished")
except KeyboardInterrupt:
    print(f"interrupted after {{time.perf_counter() - start:.1f}}")
again = _from_graph.compute_residual_shell(args[0][:5], *args[1:], num_threads=2)
print("usable", len(again["w1_upper_bounds"]))
"""


@pytest.mark.parametrize("what", ["edges", "largest distance"])
def test_ctrl_c_stops_a_long_call_and_leaves_the_process_usable(tmp_path, what):
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED_CHILD.format(tests=os.path.dirname(__file__)))
    proc = subprocess.run([sys.executable, str(script), what.split()[0]], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[0].startswith("interrupted after "), proc.stdout
    assert float(lines[0].split()[-1]) < 3.0, "the call went on long after Ctrl-C"
    assert lines[1] == "usable 5"


def test_a_million_nodes_need_no_matrix():
    # A path of 10**6 nodes: its hop matrix would take 8 TB. With the address
    # space capped, the call still runs, "global-diam" included.
    sanitized = os.environ.get("QUENNET_SANITIZED") == "1"
    cap = "pass" if sanitized else "resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, resource.RLIM_INFINITY))"
    code = textwrap.dedent(f"""
        import resource, numpy as np
        from quennet import _from_graph
        n = 10**6
        nodes = np.arange(n)
        indptr = np.concatenate([[0], np.cumsum(np.where((nodes == 0) | (nodes == n - 1), 1, 2))])
        neighbours = np.stack([nodes - 1, nodes + 1], axis=1).ravel()[1:-1]
        measures = (np.arange(n + 1), nodes, np.ones(n))
        {cap}
        edges = np.array([[0, 1], [5, 6], [n - 1, n - 2]])
        r = _from_graph.compute_residual_shell(edges, *measures, indptr, neighbours, rbar_mode="global-diam",
                                               l_shell=1)
        print(r["w1_upper_bounds"].tolist(), _from_graph.largest_finite_distance(indptr, neighbours)[0])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[1.0,", "1.0,", "1.0]", str(10**6 - 1)]
