"""quennet._from_graph.simple_graph and lazy_walks, straight through their
bindings: the simple graph of an edge list (loops dropped, repeats merged in
either orientation, first-met order and orientation, weights added in the
order met), its locality order and sorted symmetric adjacency, and the
lazy-walk measures; against references built with dicts and sorting, and
the same on every thread count."""

from __future__ import annotations

import numpy as np
import pytest

from graphs import chung_lu
from quennet import _from_graph


def reference(edges, num_nodes, weights=None, lengths=None):
    """The simple graph by dicts: one pass in the order met."""
    first, merged, shortest, order = {}, {}, {}, []
    for i, (u, v) in enumerate(edges.tolist()):
        if u == v:
            continue
        key = (min(u, v), max(u, v))
        if key not in first:
            first[key] = (u, v)
            merged[key] = 0.0
            order.append(key)
        if weights is not None:
            merged[key] = merged[key] + float(weights[i])
        if lengths is not None:
            shortest[key] = min(shortest.get(key, np.inf), float(lengths[i]))
    simple = np.array([first[k] for k in order], dtype=np.int64).reshape(-1, 2)
    by_locality = sorted(range(len(order)), key=lambda j: order[j])
    neighbours = [[] for _ in range(num_nodes)]
    for key in order:
        neighbours[key[0]].append((key[1], merged[key], shortest.get(key)))
        neighbours[key[1]].append((key[0], merged[key], shortest.get(key)))
    indptr = np.cumsum([0] + [len(row) for row in neighbours])
    rows = [sorted(row, key=lambda entry: entry[0]) for row in neighbours]
    indices = np.array([u for row in rows for u, _, _ in row], dtype=np.int64)
    adjacency_weights = np.array([w for row in rows for _, w, _ in row])
    adjacency_lengths = np.array([length for row in rows for _, _, length in row])
    return {"edges": simple, "weights": None if weights is None else np.array([merged[k] for k in order]),
            "locality": np.array(by_locality, dtype=np.int64),
            "ordered_edges": simple[by_locality].reshape(-1, 2),
            "adjacency_indptr": indptr, "adjacency_indices": indices,
            "adjacency_weights": None if weights is None else adjacency_weights,
            "adjacency_lengths": None if lengths is None else adjacency_lengths,
            "self_loops": int(np.sum(edges[:, 0] == edges[:, 1])), "given": len(edges)}


def assert_graph(got, expected):
    assert list(got) == [key for key in expected if key != "given"]
    # The first-met edges: the input itself when nothing changed, else
    # put together from the locality order.
    first_met = got["edges"] if got["edges"] is not None else _from_graph.unpermute(got["ordered_edges"],
                                                                                     got["locality"])
    np.testing.assert_array_equal(first_met, expected["edges"])
    assert (got["edges"] is not None) == (len(expected["edges"]) == expected["given"])
    for key, value in expected.items():
        if key in ("edges", "given"):
            continue
        if value is None or isinstance(value, int):
            assert got[key] == value, key
        else:
            np.testing.assert_array_equal(got[key], value, err_msg=key)
            assert got[key].dtype == value.dtype or key in ("adjacency_indptr",), key


# (name, edges, num_nodes, weights): hand-checked cases.
SMALL = [
    ("empty", np.zeros((0, 2), np.int64), 0, None),
    ("isolated nodes", np.zeros((0, 2), np.int64), 3, None),
    ("one edge backwards", np.array([[1, 0]]), 2, None),
    ("loops only", np.array([[1, 1], [0, 0]]), 2, None),
    ("repeats both ways", np.array([[2, 0], [0, 2], [1, 2], [2, 0], [2, 1]]), 4, np.array([1.0, 2.0, 4.0, 8.0, 16.0])),
    ("loop between repeats", np.array([[0, 1], [1, 1], [1, 0]]), 2, np.array([0.5, 3.0, 0.25])),
]


@pytest.mark.parametrize("edges, num_nodes, weights", [c[1:] for c in SMALL], ids=[c[0] for c in SMALL])
def test_small_graphs(edges, num_nodes, weights):
    assert_graph(_from_graph.simple_graph(edges, num_nodes, weights), reference(edges, num_nodes, weights))


def test_a_hand_checked_merge():
    got = _from_graph.simple_graph(np.array([[3, 1], [1, 3], [0, 3], [2, 2], [3, 0]]), 4,
                                   np.array([1.0, 2.0, 4.0, 8.0, 16.0]))
    assert got["edges"] is None
    assert _from_graph.unpermute(got["ordered_edges"], got["locality"]).tolist() == [[3, 1], [0, 3]]
    assert got["weights"].tolist() == [3.0, 20.0]
    assert got["locality"].tolist() == [1, 0]  # (0, 3) before (1, 3)
    assert got["ordered_edges"].tolist() == [[0, 3], [3, 1]]
    assert got["adjacency_indptr"].tolist() == [0, 1, 2, 2, 4]
    assert got["adjacency_indices"].tolist() == [3, 3, 0, 1]
    assert got["adjacency_weights"].tolist() == [20.0, 3.0, 20.0, 3.0]
    assert got["self_loops"] == 1


def random_edge_list(rng, n, m, repeats):
    edges = rng.integers(0, n, (m, 2))
    if repeats:
        again = edges[rng.integers(0, m, m // 3)]
        flip = rng.random(len(again)) < 0.5
        edges = rng.permutation(np.concatenate([edges, np.where(flip[:, None], again[:, ::-1], again)]))
    return edges


@pytest.mark.parametrize("threads", [1, 2, 7])
@pytest.mark.parametrize("kind", ["random with repeats", "random", "heavy-tailed with repeats"])
def test_against_the_reference(kind, threads):
    rng = np.random.default_rng(len(kind) + threads)
    if kind.startswith("heavy"):
        n = 2000
        edges = chung_lu(n, 2.1, 4.0, 3)
        edges = np.concatenate([edges, edges[rng.integers(0, len(edges), 500)][:, ::-1]])
    else:
        n = 300
        edges = random_edge_list(rng, n, 2000, kind.endswith("repeats"))
    weights = rng.random(len(edges)) + 0.01
    lengths = rng.integers(1, 9, len(edges)) / 4.0  # ties among repeated pairs
    for w, length in ((None, None), (weights, None), (None, lengths), (weights, lengths)):
        got = _from_graph.simple_graph(edges, n + 5, w, length, num_threads=threads)
        assert_graph(got, reference(edges, n + 5, w, length))


def test_nothing_to_merge_keeps_the_input_arrays():
    edges = np.array([[0, 1], [2, 1], [0, 2]], dtype=np.int64)
    weights = np.array([1.0, 2.0, 3.0])
    copies = edges.copy(), weights.copy()
    got = _from_graph.simple_graph(edges, 3, weights)
    assert got["edges"] is edges and got["weights"] is weights
    assert _from_graph.simple_graph(np.concatenate([edges, edges]), 3)["edges"] is None
    np.testing.assert_array_equal(edges, copies[0])
    np.testing.assert_array_equal(weights, copies[1])


REJECTED = [
    ("edges 1-D", dict(edges=np.array([0, 1])), "edges must have shape (num_edges, 2)"),
    ("node out of range", dict(edges=np.array([[0, 3]])), "edges contains an out-of-range node index"),
    ("negative node", dict(edges=np.array([[0, -1]])), "edges contains an out-of-range node index"),
    ("negative count", dict(num_nodes=-1), "num_nodes must lie in [0, 2**31 - 1]"),
    ("too many nodes", dict(num_nodes=2**31), "num_nodes must lie in [0, 2**31 - 1]"),
    ("weights short", dict(weights=np.ones(1)), "weights must hold one value per edge"),
    ("weight zero", dict(weights=np.array([1.0, 0.0])), "weights must be finite and positive"),
    ("weight NaN", dict(weights=np.array([np.nan, 1.0])), "weights must be finite and positive"),
    ("lengths short", dict(lengths=np.ones(3)), "lengths must hold one value per edge"),
    ("length negative", dict(lengths=np.array([1.0, -2.0])), "lengths must be finite and positive"),
    ("length infinite", dict(lengths=np.array([np.inf, 1.0])), "lengths must be finite and positive"),
]


@pytest.mark.parametrize("over, message", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected(over, message):
    args = dict(edges=np.array([[0, 1], [1, 2]]), num_nodes=3, weights=None, lengths=None)
    args.update(over)
    with pytest.raises(ValueError) as info:
        _from_graph.simple_graph(**args)
    assert str(info.value) == message


def walks_reference(indptr, indices, weights, alpha):
    """Row by row in Python floats, the operations in the same order."""
    out_ptr, out_idx, out_val = [0], [], []
    for v in range(len(indptr) - 1):
        row = indices[indptr[v]:indptr[v + 1]].tolist()
        w = None if weights is None else weights[indptr[v]:indptr[v + 1]].tolist()
        if alpha > 0 or not row:
            out_idx.append(v)
            out_val.append(1.0 if not row else alpha)
        if w is None:
            out_val += [(1.0 - alpha) / len(row) for _ in row]
        else:
            strength = 0.0
            for x in w:
                strength += x
            out_val += [(1.0 - alpha) * x / strength for x in w]
        out_idx += row
        out_ptr.append(len(out_idx))
    return np.array(out_ptr), np.array(out_idx, dtype=np.int64), np.array(out_val)


@pytest.mark.parametrize("alpha", [0.0, 0.5, 1.0, 0.3])
@pytest.mark.parametrize("weighted", [False, True])
def test_lazy_walks_against_the_reference(alpha, weighted):
    rng = np.random.default_rng(5)
    edges = random_edge_list(rng, 150, 500, True)
    g = _from_graph.simple_graph(edges, 160, rng.random(len(edges)) + 0.1 if weighted else None)
    expected = walks_reference(g["adjacency_indptr"], g["adjacency_indices"], g["adjacency_weights"], alpha)
    for threads in (1, 3):
        got = _from_graph.lazy_walks(g["adjacency_indptr"], g["adjacency_indices"], g["adjacency_weights"], alpha,
                                     threads)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_unpermute(threads):
    rng = np.random.default_rng(threads)
    order = rng.permutation(1000)
    values = rng.random(1000)
    rows = rng.integers(0, 99, (1000, 2))
    expected_values, expected_rows = np.empty_like(values), np.empty_like(rows)
    expected_values[order], expected_rows[order] = values, rows
    np.testing.assert_array_equal(_from_graph.unpermute(values, order, threads), expected_values)
    np.testing.assert_array_equal(_from_graph.unpermute(rows, order, threads), expected_rows)


@pytest.mark.parametrize(
    "values, order, message",
    [
        (np.ones(3), np.array([0, 1]), "order must hold one index per row of values"),
        (np.ones(3), np.array([0, 1, 3]), "order must be a permutation of the rows of values"),
        (np.ones(3), np.array([0, 1, -1]), "order must be a permutation of the rows of values"),
        (np.ones(3), np.array([0, 1, 1]), "order must be a permutation of the rows of values"),
        (np.ones((2, 2, 2)), np.array([0, 1]), "values must be a 1-D float64 or a 2-D int64 array"),
    ],
)
def test_unpermute_rejected(values, order, message):
    with pytest.raises(ValueError) as info:
        _from_graph.unpermute(values, order)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.array([0, 1]), np.array([1]), None, 1.5), "alpha must lie in [0, 1]"),
        ((np.array([0, 1]), np.array([1]), None, np.nan), "alpha must lie in [0, 1]"),
        ((np.array([1, 1]), np.array([1]), None, 0.5), "adjacency_indptr must start at 0 and end at "
                                                        "len(adjacency_indices)"),
        ((np.array([0, 1, 2]), np.array([1]), None, 0.5), "adjacency_indptr must start at 0 and end at "
                                                           "len(adjacency_indices)"),
        ((np.array([0, 2, 1, 2]), np.array([1, 2]), None, 0.5), "adjacency_indptr must be non-decreasing"),
        ((np.array([0, 1]), np.array([1]), np.ones(2), 0.5),
         "adjacency_weights must hold one value per entry of adjacency_indices"),
    ],
)
def test_lazy_walks_rejected(args, message):
    with pytest.raises(ValueError) as info:
        _from_graph.lazy_walks(*args)
    assert str(info.value) == message
