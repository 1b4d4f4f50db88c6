"""Input checks: which input fails which check, with which message, and in
which order the checks run."""

from __future__ import annotations

import math

import _quennet
import numpy as np
import pytest

import reference

# Valid base inputs: 3 nodes, a triangle, uniform neighbour measures.
EDGES = np.array([[0, 1], [1, 2], [0, 2]], dtype=np.int64)
INDPTR = np.array([0, 2, 4, 6], dtype=np.int64)
INDICES = np.array([1, 2, 0, 2, 0, 1], dtype=np.int64)
VALUES = np.full(6, 0.5)
DIST = np.ones((3, 3)) - np.eye(3)

NO_EDGES = np.zeros((0, 2), dtype=np.int64)

MSG_EDGES_SHAPE = "edges must have shape (num_edges, 2)"
MSG_MONOTONE = "measure_indptr must be monotone and within nnz"
MSG_INDEX = "measure_indices contains an out-of-range node index"
MSG_VALUE = "measure_values must be finite and non-negative"
MSG_EDGE_NODE = "edges contains an out-of-range node index"
MSG_EDGE_DIST = "distances[x, y] must be finite and positive for every edge"
MSG_LOOP = "fast Algorithm 1 requires edges with distinct endpoints"


def shell_args(**over):
    args = dict(edges=EDGES, measure_indptr=INDPTR, measure_indices=INDICES, measure_values=VALUES,
                distances=DIST, l_shell=2, rbar_mode="local-max", tol=1e-12)
    args.update(over)
    return args


def algo1_args(**over):
    args = dict(edges=EDGES, measure_indptr=INDPTR, measure_indices=INDICES, measure_values=VALUES,
                tol=1e-12)
    args.update(over)
    return args


def with_value(k, v, base=VALUES):
    values = base.copy()
    values[k] = v
    return values


def with_distance(x, y, v):
    d = DIST.copy()
    d[x, y] = v
    return d


SHELL_CASES = [
    ("edges 1-D", dict(edges=np.array([0, 1])), MSG_EDGES_SHAPE),
    ("edges 3 columns", dict(edges=np.zeros((2, 3), dtype=np.int64)), MSG_EDGES_SHAPE),
    ("edges 3-D", dict(edges=np.zeros((1, 2, 1), dtype=np.int64)), MSG_EDGES_SHAPE),
    ("indptr 2-D", dict(measure_indptr=INDPTR.reshape(2, 2)), "measure_indptr must be a 1-D array"),
    ("indices 0-D", dict(measure_indices=np.int64(1)), "measure_indices must be a 1-D array"),
    ("values 2-D", dict(measure_values=VALUES.reshape(3, 2)), "measure_values must be a 1-D array"),
    ("distances 1-D", dict(distances=np.ones(9)), "distances must be a square 2-D array"),
    ("distances not square", dict(distances=np.ones((3, 4))), "distances must be a square 2-D array"),
    ("lengths differ", dict(measure_values=VALUES[:5]),
     "measure_indices and measure_values must have same length"),
    ("l_shell negative", dict(l_shell=-1), "l_shell must be non-negative"),
    ("rbar_mode case", dict(rbar_mode="Local-max"), "rbar_mode must be 'local-max' or 'global-diam'"),
    ("rbar_mode blank", dict(rbar_mode="global-diam "), "rbar_mode must be 'local-max' or 'global-diam'"),
    ("rbar_mode empty", dict(rbar_mode=""), "rbar_mode must be 'local-max' or 'global-diam'"),
    ("tol negative", dict(tol=-1e-300), "tol must be non-negative"),
    ("tol NaN", dict(tol=math.nan, measure_values=with_value(1, -1e300)), "tol must be non-negative"),
    ("NaN tol before indptr length", dict(tol=math.nan, measure_indptr=np.array([0, 6])),
     "tol must be non-negative"),
    ("indptr too long", dict(measure_indptr=np.array([0, 2, 4, 6, 6])),
     "measure_indptr length must be distances.shape[0] + 1"),
    ("indptr negative start", dict(measure_indptr=np.array([-1, 2, 4, 6])), MSG_MONOTONE),
    ("indptr backwards", dict(measure_indptr=np.array([0, 4, 2, 6])), MSG_MONOTONE),
    ("indptr past nnz", dict(measure_indptr=np.array([0, 2, 4, 7])), MSG_MONOTONE),
    ("index negative", dict(measure_indices=np.array([1, 2, -1, 2, 0, 1])), MSG_INDEX),
    ("index too large", dict(measure_indices=np.array([1, 2, 0, 2, 0, 3])), MSG_INDEX),
    ("value NaN", dict(measure_values=with_value(3, math.nan)), MSG_VALUE),
    ("value inf", dict(measure_values=with_value(3, math.inf)), MSG_VALUE),
    ("value below -tol", dict(measure_values=with_value(3, -2e-12)), MSG_VALUE),
    ("edge x negative", dict(edges=np.array([[-1, 1]])), MSG_EDGE_NODE),
    ("edge y too large", dict(edges=np.array([[0, 3]])), MSG_EDGE_NODE),
    ("edge distance zero", dict(distances=with_distance(1, 2, 0.0)), MSG_EDGE_DIST),
    ("edge distance negative", dict(distances=with_distance(0, 2, -1.0)), MSG_EDGE_DIST),
    ("edge distance NaN", dict(distances=with_distance(0, 1, math.nan)), MSG_EDGE_DIST),
    ("edge distance inf", dict(distances=with_distance(0, 1, math.inf)), MSG_EDGE_DIST),
    ("loop with zero self-distance", dict(edges=np.array([[1, 1]])), MSG_EDGE_DIST),
    # Orders: the first failing check in the documented order wins.
    ("edges before indptr", dict(edges=np.array([0, 1]), measure_indptr=INDPTR.reshape(2, 2)), MSG_EDGES_SHAPE),
    ("distances shape before lengths", dict(distances=np.ones((2, 3)), measure_values=VALUES[:5]),
     "distances must be a square 2-D array"),
    ("l_shell before rbar_mode before tol", dict(l_shell=-3, rbar_mode="x", tol=-1.0),
     "l_shell must be non-negative"),
    ("tol before indptr length", dict(tol=-1.0, measure_indptr=np.array([0, 6])), "tol must be non-negative"),
    ("node 0 index before node 1 pointer",
     dict(measure_indices=np.array([1, 9, 0, 2, 0, 1]), measure_indptr=np.array([0, 2, 1, 6])), MSG_INDEX),
    ("index before value in one position",
     dict(measure_indices=np.array([1, 2, 9, 2, 0, 1]), measure_values=with_value(2, math.nan)), MSG_INDEX),
    ("rows before edges", dict(measure_values=with_value(5, -1.0), edges=np.array([[0, 7]])), MSG_VALUE),
    ("x range before y range before distance", dict(edges=np.array([[0, 1], [5, 1]]),
                                                    distances=with_distance(0, 1, 0.0)), MSG_EDGE_DIST),
]

ALGO1_CASES = [
    ("edges 3 columns", dict(edges=np.zeros((2, 3), dtype=np.int64)), MSG_EDGES_SHAPE),
    ("indptr 0-D", dict(measure_indptr=np.int64(0)), "measure_indptr must be a 1-D array"),
    ("indices 2-D", dict(measure_indices=INDICES.reshape(2, 3)), "measure_indices must be a 1-D array"),
    ("values 0-D", dict(measure_values=np.float64(1)), "measure_values must be a 1-D array"),
    ("lengths differ", dict(measure_indices=INDICES[:5]),
     "measure_indices and measure_values must have same length"),
    ("indptr single entry", dict(measure_indptr=np.array([0]), edges=NO_EDGES),
     "measure_indptr must contain at least two entries"),
    ("indptr before tol", dict(measure_indptr=np.array([0]), tol=-1.0),
     "measure_indptr must contain at least two entries"),
    ("tol negative", dict(tol=-0.5), "tol must be non-negative"),
    ("tol NaN", dict(tol=math.nan, measure_values=with_value(0, -5.0)), "tol must be non-negative"),
    ("NaN tol before indptr ends", dict(tol=math.nan, measure_indptr=np.array([1, 2, 4, 6])),
     "tol must be non-negative"),
    ("indptr starts after 0", dict(measure_indptr=np.array([1, 2, 4, 6])),
     "measure_indptr must start at 0 and end at nnz"),
    ("indptr ends before nnz", dict(measure_indptr=np.array([0, 2, 4, 5])),
     "measure_indptr must start at 0 and end at nnz"),
    ("indptr backwards", dict(measure_indptr=np.array([0, 4, 2, 6])), MSG_MONOTONE),
    ("index too large", dict(measure_indices=np.array([1, 2, 0, 3, 0, 1])), MSG_INDEX),
    ("value below -tol", dict(measure_values=with_value(0, -1.0)), MSG_VALUE),
    ("value inf whatever tol", dict(measure_values=with_value(0, math.inf), tol=math.inf), MSG_VALUE),
    ("edge out of range", dict(edges=np.array([[0, 1], [2, 3]])), MSG_EDGE_NODE),
    ("loop edge", dict(edges=np.array([[0, 1], [2, 2]])), MSG_LOOP),
    ("range of x before loop", dict(edges=np.array([[3, 3]])), MSG_EDGE_NODE),
]


@pytest.mark.parametrize("over, message", [c[1:] for c in SHELL_CASES], ids=[c[0] for c in SHELL_CASES])
def test_residual_shell_rejects(over, message):
    with pytest.raises(ValueError) as info:
        _quennet.compute_residual_shell(**shell_args(**over))
    assert str(info.value) == message


@pytest.mark.parametrize("over, message", [c[1:] for c in ALGO1_CASES], ids=[c[0] for c in ALGO1_CASES])
def test_fast_algo1_rejects(over, message):
    with pytest.raises(ValueError) as info:
        _quennet.compute_fast_algo1(**algo1_args(**over))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: _quennet.compute_residual_shell(**shell_args(edges=NO_EDGES)), id="no edges"),
        pytest.param(lambda: _quennet.compute_residual_shell(
            NO_EDGES, np.array([123]), np.zeros(0, np.int64), np.zeros(0), np.zeros((0, 0))),
            id="empty graph, lone row pointer never read"),
        pytest.param(lambda: _quennet.compute_residual_shell(
            np.array([[0, 0]]), np.array([2, 3]), np.array([9, -4, 0, 9, 9]),
            np.array([math.nan, -5.0, 1.0, math.inf, -1.0]), np.array([[1.0]])),
            id="row inside nnz, outside entries never read, loop edge"),
        pytest.param(lambda: _quennet.compute_residual_shell(**shell_args(l_shell=0)), id="l_shell 0"),
        pytest.param(lambda: _quennet.compute_residual_shell(**shell_args(tol=-0.0)), id="tol -0.0"),
        pytest.param(lambda: _quennet.compute_residual_shell(**shell_args(
            measure_values=with_value(1, -5e-13), distances=with_distance(1, 0, math.nan))),
            id="mass within tol, bad reverse distance"),
        pytest.param(lambda: _quennet.compute_residual_shell(**shell_args(tol=0.0,
                     measure_values=with_value(1, -0.0))), id="-0.0 mass with tol 0"),
        pytest.param(lambda: _quennet.compute_fast_algo1(NO_EDGES, [0, 0], [], []), id="one node, empty row"),
        pytest.param(lambda: _quennet.compute_fast_algo1(**algo1_args(edges=NO_EDGES)), id="fast no edges"),
    ],
)
def test_accepted_edge_cases(call):
    result = call()
    assert len(result["w1_upper_bounds"]) == len(result["curvatures"])


def test_fast_algo1_rejects_what_residual_shell_accepts():
    args = dict(edges=np.array([[0, 0]]), measure_indptr=np.array([2, 3]),
                measure_indices=np.array([0, 0, 0, 0, 0]), measure_values=np.ones(5))
    _quennet.compute_residual_shell(**args, distances=np.array([[1.0]]))
    with pytest.raises(ValueError, match="^measure_indptr must start at 0 and end at nnz$"):
        _quennet.compute_fast_algo1(**args)


def _corrupt(rng: np.random.Generator):
    """A small random input, then a few random faults."""
    n = int(rng.integers(1, 6))
    e = int(rng.integers(0, 5))
    nnz = int(rng.integers(0, 12))
    indptr = np.sort(rng.integers(0, nnz + 1, n + 1))
    indptr[0], indptr[-1] = 0, nnz
    indices = rng.integers(0, n, nnz)
    values = rng.random(nnz)
    edges = rng.integers(0, n, (e, 2))
    dist = rng.integers(1, 4, (n, n)).astype(np.float64)
    tol, l_shell, mode = 1e-12, 2, "local-max"
    # Shape faults (8 and up) come last, so the content faults can still index.
    for fault in sorted(int(f) for f in rng.integers(0, 12, int(rng.integers(0, 4)))):
        if fault == 0 and nnz:
            indices[rng.integers(nnz)] = rng.choice([-1, n, n + 5])
        elif fault == 1 and nnz:
            values[rng.integers(nnz)] = rng.choice([math.nan, math.inf, -math.inf, -1e-12 * 2, -5e-13, -0.0])
        elif fault == 2:
            indptr[rng.integers(n + 1)] = rng.integers(-2, nnz + 3)
        elif fault == 3 and e:
            edges[rng.integers(e), rng.integers(2)] = rng.choice([-1, n, 2**40])
        elif fault == 4:
            dist[rng.integers(n), rng.integers(n)] = rng.choice([0.0, -1.0, math.nan, math.inf])
        elif fault == 5:
            tol = float(rng.choice([-1.0, 0.0, 1e-9, math.nan]))
        elif fault == 6:
            l_shell = int(rng.choice([-1, 0, 5]))
        elif fault == 7:
            mode = str(rng.choice(["global-diam", "Global-diam", "local-max\n"]))
        elif fault == 8:
            values = values[: max(nnz - 1, 0)]
        elif fault == 9:
            indptr = indptr[:-1]
        elif fault == 10:
            edges = edges.reshape(-1)
        elif fault == 11:
            dist = dist[:, :-1]
    return edges, indptr, indices, values, dist, l_shell, mode, tol


def _outcome(func, *args):
    try:
        func(*args)
    except ValueError as error:
        return str(error)
    return None


@pytest.mark.parametrize("seed", range(4))
def test_random_malformed_inputs_report_the_first_failing_check(seed):
    rng = np.random.default_rng(seed)
    for _ in range(300):
        edges, indptr, indices, values, dist, l_shell, mode, tol = _corrupt(rng)
        expected = reference.check_residual_shell(edges, indptr, indices, values, dist, l_shell, mode, tol)
        got = _outcome(_quennet.compute_residual_shell, edges, indptr, indices, values, dist, l_shell, mode, tol)
        assert got == expected, (edges, indptr, indices, values, dist, l_shell, mode, tol)
        expected = reference.check_fast_algo1(edges, indptr, indices, values, tol)
        got = _outcome(_quennet.compute_fast_algo1, edges, indptr, indices, values, tol)
        assert got == expected, (edges, indptr, indices, values, tol)
