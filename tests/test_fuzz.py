"""Property-based fuzzing of every argument of both functions of _quennet,
and of the graph module's exact and Forman kernels: each call returns a
complete result or raises ValueError with one of the fixed messages (a
one-line message for the graph module) or TypeError for arguments that do
not convert, and never changes its inputs."""

from __future__ import annotations

import _quennet
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quennet import _from_graph

# numpy warns when it casts NaN or huge floats to int64 on the way in.
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered in cast",
                                        "ignore:overflow encountered in cast")

MESSAGES = {
    "edges must have shape (num_edges, 2)",
    "measure_indptr must be a 1-D array",
    "measure_indices must be a 1-D array",
    "measure_values must be a 1-D array",
    "distances must be a square 2-D array",
    "measure_indices and measure_values must have same length",
    "l_shell must be non-negative",
    "rbar_mode must be 'local-max' or 'global-diam'",
    "tol must be non-negative",
    "measure_indptr length must be distances.shape[0] + 1",
    "measure_indptr must contain at least two entries",
    "measure_indptr must start at 0 and end at nnz",
    "measure_indptr must be monotone and within nnz",
    "measure_indices contains an out-of-range node index",
    "measure_values must be finite and non-negative",
    "edges contains an out-of-range node index",
    "distances[x, y] must be finite and positive for every edge",
    "fast Algorithm 1 requires edges with distinct endpoints",
}

DTYPES = st.sampled_from([np.int8, np.int32, np.int64, np.uint64, np.float32, np.float64, np.bool_])
SPECIAL_INTS = [-(2**63), -(2**31), -1, 0, 1, 2, 3, 7, 2**31, 2**62]
SPECIAL_FLOATS = [np.nan, np.inf, -np.inf, -1.0, -1e-13, -0.0, 0.0, 1e-300, 0.5, 1.0, 2.5, 1e300]


@st.composite
def arrays(draw, max_side=6):
    """Any dimension count from 0 to 3, any of several dtypes, contents that
    mix ordinary values with extremes."""
    dtype = draw(DTYPES)
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=max_side))
    if np.issubdtype(dtype, np.floating):
        elements = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(-10, 10))
        return draw(hnp.arrays(np.float64, shape, elements=elements)).astype(dtype)
    if dtype == np.bool_:
        return draw(hnp.arrays(np.bool_, shape))
    info = np.iinfo(dtype)
    specials = [v for v in SPECIAL_INTS if info.min <= v <= info.max]
    elements = st.one_of(st.sampled_from(specials), st.integers(max(info.min, -3), min(info.max, 12)))
    return draw(hnp.arrays(dtype, shape, elements=elements))


def spoilt(draw, arrays_):
    """Up to three entries of the arrays overwritten with extremes."""
    for _ in range(draw(st.integers(0, 3))):
        target = arrays_[draw(st.integers(0, len(arrays_) - 1))]
        if target.size:
            flat = target.reshape(-1)
            k = draw(st.integers(0, flat.size - 1))
            pool = SPECIAL_INTS if target.dtype == np.int64 else SPECIAL_FLOATS
            flat[k] = np.array(draw(st.sampled_from(pool))).astype(target.dtype)
    return arrays_


@st.composite
def nearly_valid(draw):
    """A well-formed batch, then a few entries overwritten with extremes, so
    that the checks deep in the rows and edges get exercised too."""
    n = draw(st.integers(1, 6))
    lengths = draw(st.lists(st.integers(0, 4), min_size=n, max_size=n))
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    nnz = int(indptr[-1])
    indices = np.array(draw(st.lists(st.integers(0, n - 1), min_size=nnz, max_size=nnz)), dtype=np.int64)
    values = np.array(draw(st.lists(st.floats(0, 1), min_size=nnz, max_size=nnz)), dtype=np.float64)
    num_edges = draw(st.integers(0, 6))
    edges = np.array(draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)),
                                   min_size=num_edges, max_size=num_edges)), dtype=np.int64).reshape(-1, 2)
    distances = np.array(draw(st.lists(st.sampled_from([0.0, 1.0, 2.0, 3.0, 0.5, -0.5, np.inf, np.nan]),
                                       min_size=n * n, max_size=n * n))).reshape(n, n)
    return spoilt(draw, [edges, indptr, indices, values, distances])


def call_and_check(func, args, kwargs, num_edges, message_ok=MESSAGES.__contains__,
                   keys=("w1_upper_bounds", "curvatures", "edge_time_seconds", "elapsed_seconds",
                         "sum_edge_time_seconds", "num_threads")):
    """A complete result (its keys in order, one value per edge in each
    array) or a ValueError whose message passes ``message_ok`` (or the
    binding's TypeError); the inputs unchanged."""
    copies = [np.array(a, copy=True) if isinstance(a, np.ndarray) else a for a in args]
    try:
        result = func(*args, **kwargs)
    except ValueError as error:
        assert message_ok(str(error)), str(error)
        result = None
    except TypeError as error:
        assert "incompatible function arguments" in str(error)
        result = None
    for a, c in zip(args, copies, strict=True):
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, c)
    if result is not None:
        assert list(result) == list(keys)
        for key in keys[:-3]:
            assert result[key].shape == (num_edges,)
    return result


scalars = dict(
    l_shell=st.one_of(st.integers(-3, 5), st.sampled_from([2**31 - 1, -(2**31)])),
    rbar_mode=st.sampled_from(["local-max", "global-diam", "", "Local-max", "global-diam ", "x"]),
    tol=st.one_of(st.sampled_from([0.0, -0.0, 1e-12, 0.5, 1.0, -1e-12, np.nan, np.inf]), st.floats(-1, 2)),
    num_threads=st.sampled_from([-1, 0, 1, 2, 3, 64]),
    progress_interval=st.sampled_from([-5, 0, 0, 0, 7]),
)


def _edges_of(a):
    return a.shape[0] if isinstance(a, np.ndarray) and a.ndim == 2 else 0


@given(edges=arrays(), indptr=arrays(), indices=arrays(), values=arrays(), distances=arrays(), **scalars)
def test_residual_shell_on_arbitrary_arrays(edges, indptr, indices, values, distances, l_shell, rbar_mode,
                                            tol, num_threads, progress_interval):
    call_and_check(_quennet.compute_residual_shell, [edges, indptr, indices, values, distances],
                   dict(l_shell=l_shell, rbar_mode=rbar_mode, tol=tol, num_threads=num_threads,
                        progress_interval=progress_interval), _edges_of(edges))


@given(edges=arrays(), indptr=arrays(), indices=arrays(), values=arrays(), tol=scalars["tol"],
       num_threads=scalars["num_threads"])
def test_fast_algo1_on_arbitrary_arrays(edges, indptr, indices, values, tol, num_threads):
    call_and_check(_quennet.compute_fast_algo1, [edges, indptr, indices, values],
                   dict(tol=tol, num_threads=num_threads), _edges_of(edges))


@given(batch=nearly_valid(), **scalars)
def test_residual_shell_on_nearly_valid_batches(batch, l_shell, rbar_mode, tol, num_threads, progress_interval):
    edges, indptr, indices, values, distances = batch
    result = call_and_check(_quennet.compute_residual_shell, batch,
                            dict(l_shell=l_shell, rbar_mode=rbar_mode, tol=tol, num_threads=num_threads),
                            len(edges))
    if result is not None and np.isfinite(tol):
        # Finite masses and a finite positive d(x, y): finite bounds.
        assert np.all(np.isfinite(result["w1_upper_bounds"]))
        assert np.all(np.isfinite(result["curvatures"]))


@given(batch=nearly_valid(), tol=scalars["tol"], num_threads=scalars["num_threads"])
def test_fast_algo1_on_nearly_valid_batches(batch, tol, num_threads):
    edges, indptr, indices, values, _ = batch
    result = call_and_check(_quennet.compute_fast_algo1, [edges, indptr, indices, values],
                            dict(tol=tol, num_threads=num_threads), len(edges))
    if result is not None:
        assert np.all(np.isfinite(result["w1_upper_bounds"]))


@given(edges=st.one_of(st.none(), st.just([[0, 1], [1]]), st.just("01"), st.just([[0, 1]]), st.just(3.5)),
       l_shell=st.one_of(st.none(), st.just(2.0), st.just("2"), st.just(2**31), st.just(2)))
def test_unconvertible_arguments_raise_type_error(edges, l_shell):
    args = [edges, [0, 1, 2], [1, 0], [1.0, 1.0], np.ones((2, 2))]
    call_and_check(_quennet.compute_residual_shell, args, dict(l_shell=l_shell), 1 if edges == [[0, 1]] else 0)


@st.composite
def nearly_valid_graph(draw):
    """A small simple graph as a sorted symmetric adjacency, its lazy walks,
    edges that are mostly its own and lengths per entry; then a few entries
    overwritten with extremes, for the graph module's checks."""
    n = draw(st.integers(1, 7))
    pairs = draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)), max_size=12))
    neighbours = [sorted({v for u, v in pairs if u == w and v != w} | {u for u, v in pairs if v == w and u != w})
                  for w in range(n)]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in neighbours])]).astype(np.int64)
    indices = np.array([v for r in neighbours for v in r], dtype=np.int64)
    walk_indptr = indptr + np.arange(n + 1)
    walk_indices = np.array([v for w in range(n) for v in [w, *neighbours[w]]], dtype=np.int64)
    # Mass 1/2 kept, the rest spread evenly; all of it kept without neighbours.
    walk_values = np.array([m for r in neighbours for m in ([0.5] + [0.5 / len(r)] * len(r) if r else [1.0])],
                           dtype=np.float64)
    own = [(u, v) for u in range(n) for v in neighbours[u] if u < v]
    edges = np.array(draw(st.lists(st.sampled_from(own), max_size=5)) if own else [], dtype=np.int64).reshape(-1, 2)
    lengths = np.ones(len(indices))
    return spoilt(draw, [edges, indptr, indices, walk_indptr, walk_indices, walk_values, lengths])


def one_line(message):
    return bool(message) and "\n" not in message and len(message) < 300


def call_graph_kernel(func, args, kwargs, num_edges):
    """As call_and_check, for the graph module: its messages one line each."""
    keys = ("w1",) if func is _from_graph.compute_exact else ()
    call_and_check(func, args, kwargs, num_edges, one_line,
                   (*keys, "curvatures", "edge_time_seconds", "elapsed_seconds", "sum_edge_time_seconds",
                    "num_threads"))


@given(batch=nearly_valid_graph(), method=st.sampled_from(["forman", "augmented-forman", "balanced-forman"]),
       weighted=st.booleans(), num_threads=scalars["num_threads"])
def test_forman_on_nearly_valid_graphs(batch, method, weighted, num_threads):
    edges, indptr, indices, _, _, _, lengths = batch
    call_graph_kernel(_from_graph.compute_forman, [edges, indptr, indices, method, lengths if weighted else None],
                      dict(num_threads=num_threads), len(edges))


@given(batch=nearly_valid_graph(), with_lengths=st.booleans(), node_balls=st.booleans(),
       num_threads=scalars["num_threads"])
def test_exact_on_nearly_valid_graphs(batch, with_lengths, node_balls, num_threads):
    edges, indptr, indices, walk_indptr, walk_indices, walk_values, lengths = batch
    call_graph_kernel(_from_graph.compute_exact,
                      [edges, walk_indptr, walk_indices, walk_values, indptr, indices,
                       lengths if with_lengths else None],
                      dict(num_threads=num_threads, node_balls=node_balls), len(edges))


@given(edges=arrays(), indptr=arrays(), indices=arrays(), num_threads=scalars["num_threads"])
def test_forman_on_arbitrary_arrays(edges, indptr, indices, num_threads):
    call_graph_kernel(_from_graph.compute_forman, [edges, indptr, indices, "balanced-forman"],
                      dict(num_threads=num_threads), _edges_of(edges))
