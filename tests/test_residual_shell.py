"""compute_residual_shell: the method on hand-checked cases, bit-for-bit
agreement with the plain-Python reference on random input, and progress lines."""

from __future__ import annotations

import math

import _quennet
import numpy as np
import pytest

import reference
from graphs import csr_from_rows, hop_distances, lazy_walk_measures, random_edges

INF, NAN = math.inf, math.nan


def path_distances(n):
    return np.abs(np.subtract.outer(np.arange(n), np.arange(n))).astype(np.float64)


def one_edge(x_row, y_row, distances, **kwargs):
    """Edge (0, 1) with the given rows; other nodes only carry distances."""
    n = len(distances)
    rows = [x_row, y_row] + [[]] * (n - 2)
    result = _quennet.compute_residual_shell(
        np.array([[0, 1]]), *csr_from_rows(rows), np.asarray(distances, dtype=np.float64), **kwargs)
    return result["w1_upper_bounds"][0], result["curvatures"][0]


def pair_distances(d_ab, diam=3.0):
    """Nodes 0 = x, 1 = y, 2 = a, 3 = b; d(x, y) = 1 and d(a, b) = d_ab,
    with one far entry so that the global diameter is `diam`."""
    d = np.ones((4, 4)) - np.eye(4)
    d[2, 3] = d_ab
    d[3, 0] = diam
    return d


# (name, x row, y row, distances, keyword arguments, W1)
CASES = [
    ("path, shells 0 and 2, local-max", [(0, .5), (1, .5)], [(1, .5), (2, .5)], path_distances(3), {}, 1.0),
    ("path, shells 0 and 2, global-diam", [(0, .5), (1, .5)], [(1, .5), (2, .5)], path_distances(3),
     dict(rbar_mode="global-diam"), 1.0),
    ("truncated at l_shell 1, local-max radius", [(0, .5), (1, .5)], [(1, .5), (2, .5)], path_distances(4),
     dict(l_shell=1), 1.0),
    ("truncated at l_shell 1, global diameter 3", [(0, .5), (1, .5)], [(1, .5), (2, .5)], path_distances(4),
     dict(l_shell=1, rbar_mode="global-diam"), 1.5),
    ("l_shell 0 charges only the residual", [(0, .5), (1, .5)], [(1, .5), (2, .5)], path_distances(4),
     dict(l_shell=0), 1.0),
    ("identical rows move in shell 0", [(2, .3), (3, .7)], [(2, .3), (3, .7)], path_distances(4), {}, 0.0),
    ("1.9999 is charged as shell 1", [(2, 1.0)], [(3, 1.0)], pair_distances(1.9999), {}, 1.0),
    ("2 + 1e-13 joins shell 2", [(2, 1.0)], [(3, 1.0)], pair_distances(2 + 1e-13), {}, 2.0),
    ("2.5 joins no shell, local-max charges it", [(2, 1.0)], [(3, 1.0)], pair_distances(2.5), {}, 2.5),
    ("2.5 joins no shell, global diameter", [(2, 1.0)], [(3, 1.0)], pair_distances(2.5),
     dict(rbar_mode="global-diam"), 3.0),
    ("infinite distance: no shell, no radius", [(2, 1.0)], [(3, 1.0)], pair_distances(INF), {}, 0.0),
    ("NaN distance ignored by the diameter", [(2, 1.0)], [(3, 1.0)], pair_distances(NAN),
     dict(rbar_mode="global-diam"), 3.0),
    ("-0.5 lands in shell 0 for free", [(2, 1.0)], [(3, 1.0)], pair_distances(-0.5),
     dict(rbar_mode="global-diam"), 0.0),
    ("-1.0 joins no shell", [(2, 1.0)], [(3, 1.0)], pair_distances(-1.0), dict(rbar_mode="global-diam"), 3.0),
    ("x's row empty", [], [(3, 1.0)], pair_distances(1.0), dict(rbar_mode="global-diam"), 0.0),
    ("y's row empty, local-max", [(2, 0.75)], [], pair_distances(1.0), {}, 0.0),
    ("y's row empty, global-diam", [(2, 0.75)], [], pair_distances(1.0), dict(rbar_mode="global-diam"), 2.25),
    ("y runs out of mass, local-max", [(2, 1.0)], [(2, 0.5)], pair_distances(1.0), {}, 0.0),
    ("y runs out of mass, global-diam", [(2, 1.0)], [(2, 0.5)], pair_distances(1.0),
     dict(rbar_mode="global-diam"), 1.5),
    ("x lighter than y", [(2, 0.5)], [(2, 1.0)], pair_distances(1.0), dict(rbar_mode="global-diam"), 0.0),
    ("amounts up to tol never move, yet count in R", [(2, .3), (2, .3), (3, .4)], [(2, .6), (3, .4)],
     pair_distances(1.0), dict(tol=0.35, rbar_mode="global-diam"), 1.8),
    ("residual up to tol is dropped", [(2, 0.05), (3, 0.95)], [(3, 1.0)], pair_distances(1.0),
     dict(tol=0.1, rbar_mode="global-diam"), 0.0),
    ("duplicate positions move separately", [(2, .25), (2, .25), (3, .5)], [(3, .5), (2, .5)],
     pair_distances(2.0), {}, 0.0),
    ("tiny negative mass is clipped", [(2, 1.0), (3, -5e-13)], [(3, 1.0)], pair_distances(2.0), {}, 2.0),
]


@pytest.mark.parametrize("x_row, y_row, distances, kwargs, w1", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_hand_checked_edges(x_row, y_row, distances, kwargs, w1):
    got_w1, got_curvature = one_edge(x_row, y_row, distances, **kwargs)
    assert got_w1 == pytest.approx(w1, abs=1e-15)
    assert got_curvature == 1.0 - got_w1 / distances[0, 1]


def test_bound_is_not_symmetric_in_the_endpoints():
    rows = [[(2, 1.0)], [(2, 0.5)]]
    result = _quennet.compute_residual_shell(np.array([[0, 1], [1, 0]]), *csr_from_rows(rows + [[]] * 2),
                                             pair_distances(1.0), rbar_mode="global-diam")
    np.testing.assert_array_equal(result["w1_upper_bounds"], [1.5, 0.0])


def awkward_batch(rng: np.random.Generator, tol: float):
    """Random measures with repeated nodes, zeros, tiny negatives, empty rows
    and rows inside a larger entry array; distances that are mostly hop-like
    but also fractional, negative, infinite and NaN away from the edges."""
    n = int(rng.integers(2, 9))
    lead, trail = int(rng.integers(0, 3)), int(rng.integers(0, 3))
    lengths = rng.integers(0, 6, n) * (rng.random(n) > 0.15)
    nnz = lead + int(lengths.sum()) + trail
    indptr = (lead + np.concatenate([[0], np.cumsum(lengths)])).astype(np.int64)
    indices = rng.integers(0, n, nnz)
    values = rng.choice([0.0, -0.5 * tol, -0.0, 1e-13, 0.1, 0.25, 0.5, 1.0], nnz) * rng.choice([1.0, rng.random()], nnz)
    values[:lead] = NAN
    values[nnz - trail:] = -7.0
    distances = rng.choice([0.0, 1.0, 2.0, 3.0, 1.9999, 2.0 + 1e-13, 2.5, 0.7, -0.5, -1.0, 5.0, INF, NAN],
                           (n, n), p=[.1, .2, .2, .1, .05, .05, .05, .05, .05, .05, .04, .03, .03])
    edges = rng.integers(0, n, (int(rng.integers(1, 12)), 2))
    for x, y in edges:
        if not (math.isfinite(distances[x, y]) and distances[x, y] > 0):
            distances[x, y] = float(rng.choice([1.0, 2.0, 0.5]))
    return edges, indptr, indices, values, distances


@pytest.mark.parametrize("rbar_mode", ["local-max", "global-diam"])
@pytest.mark.parametrize("l_shell, tol", [(0, 1e-12), (1, 1e-12), (2, 1e-12), (3, 0.0), (2, 0.05), (2**31 - 1, 1e-12)])
def test_awkward_random_inputs_match_reference_bit_for_bit(rbar_mode, l_shell, tol):
    rng = np.random.default_rng(1000 * l_shell % 997 + int(tol * 100) + len(rbar_mode))
    for _ in range(60):
        args = awkward_batch(rng, tol)
        result = _quennet.compute_residual_shell(*args, l_shell=l_shell, rbar_mode=rbar_mode, tol=tol,
                                                 num_threads=2)
        w1, curvature = reference.residual_shell(*args, l_shell=l_shell, rbar_mode=rbar_mode, tol=tol)
        np.testing.assert_array_equal(result["w1_upper_bounds"], w1)
        np.testing.assert_array_equal(result["curvatures"], curvature)


def test_large_shell_indices_match_reference():
    # Scaled hop distances reach shells far above any dense bucket range.
    rng = np.random.default_rng(7)
    n = 40
    edges = random_edges(n, 0.12, rng)
    measures = lazy_walk_measures(n, edges, rng.random(n) * 0.6)
    distances = hop_distances(n, edges) * 37.5
    for l_shell in (100, 1000, 2**31 - 1):
        result = _quennet.compute_residual_shell(edges, *measures, distances, l_shell=l_shell)
        w1, curvature = reference.residual_shell(edges, *measures, distances, l_shell=l_shell)
        np.testing.assert_array_equal(result["w1_upper_bounds"], w1)
        np.testing.assert_array_equal(result["curvatures"], curvature)


@pytest.fixture(scope="module")
def medium_graph():
    rng = np.random.default_rng(42)
    n = 300
    edges = random_edges(n, 0.04, rng)
    measures = lazy_walk_measures(n, edges, rng.choice([0.0, 0.5, 0.3], n))
    return edges, measures, hop_distances(n, edges)


@pytest.mark.parametrize("rbar_mode", ["local-max", "global-diam"])
def test_random_graph_matches_reference_and_is_identical_across_thread_counts(medium_graph, rbar_mode):
    edges, measures, distances = medium_graph
    runs = [_quennet.compute_residual_shell(edges, *measures, distances, l_shell=1, rbar_mode=rbar_mode,
                                            num_threads=t) for t in (1, 2, 7)]
    for run in runs[1:]:
        np.testing.assert_array_equal(run["w1_upper_bounds"], runs[0]["w1_upper_bounds"])
        np.testing.assert_array_equal(run["curvatures"], runs[0]["curvatures"])
    sample = np.random.default_rng(0).choice(len(edges), 150, replace=False)
    w1, curvature = reference.residual_shell(edges[sample], *measures, distances, l_shell=1, rbar_mode=rbar_mode)
    np.testing.assert_array_equal(runs[0]["w1_upper_bounds"][sample], w1)
    np.testing.assert_array_equal(runs[0]["curvatures"][sample], curvature)


def progress_lines(capfd, num_edges, interval, num_threads=2):
    n = max(num_edges, 2)
    edges = np.stack([np.arange(num_edges) % n, (np.arange(num_edges) + 1) % n], axis=1)
    indptr = np.arange(n + 1)
    distances = path_distances(n) + np.eye(n)
    capfd.readouterr()
    _quennet.compute_residual_shell(edges, indptr, np.arange(n), np.ones(n), distances,
                                    num_threads=num_threads, progress_interval=interval)
    return capfd.readouterr().out.splitlines()


@pytest.mark.parametrize(
    "num_edges, interval, counts",
    [
        (10, 4, [4, 8, 10]),
        (8, 4, [4, 8]),
        (5, 1, [1, 2, 3, 4, 5]),
        (5, 100, [5]),
        (5, 0, []),
        (5, -3, []),
        (0, 1, []),
    ],
)
def test_progress_lines(capfd, num_edges, interval, counts):
    lines = progress_lines(capfd, num_edges, interval)
    assert sorted(lines, key=lambda s: int(s.split()[1].split("/")[0])) == [
        f"  residual_shell: {c}/{num_edges} edges" for c in counts]


def test_progress_lines_count_each_edge_once_under_many_threads(capfd):
    lines = progress_lines(capfd, 1000, 7, num_threads=7)
    counts = sorted(int(line.split()[1].split("/")[0]) for line in lines)
    assert counts == list(range(7, 1000, 7)) + [1000]
    assert all(line.endswith("/1000 edges") and line.startswith("  residual_shell: ") for line in lines)


def test_fast_algo1_prints_nothing(capfd):
    capfd.readouterr()
    _quennet.compute_fast_algo1(np.array([[0, 1]] * 50), [0, 1, 2], [1, 0], [1.0, 1.0])
    assert capfd.readouterr().out == ""
