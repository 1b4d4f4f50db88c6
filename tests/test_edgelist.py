"""Reading edge lists: the fast reader (pyarrow) and the careful one (line by
line, which names bad lines) must agree on every file the fast one takes."""

from __future__ import annotations

import csv
import io

import numpy as np
import pytest

from quennet._edgelist import InputError, _careful, _fast, _layout, _Unusual, read_edge_list


def as_python(edge_list):
    labels = edge_list.labels
    labels = labels.tolist() if isinstance(labels, np.ndarray) else labels.to_pylist()
    weights = None if edge_list.weights is None else edge_list.weights.tolist()
    return labels, edge_list.edges.tolist(), weights, edge_list.header


def both_readers(data: bytes, weighted=False, header=None):
    layout = _layout(data, "f", header)
    return as_python(_fast(data, layout, weighted)), as_python(_careful(data, "f", layout, weighted))


# (name, file, weighted, header, labels, edges, weights, header fields)
FILES = [
    ("snap tabs", b"# Directed graph\n# FromNodeId\tToNodeId\n30\t1\n1\t7\n7\t30\n", False, None,
     [30, 1, 7], [[0, 1], [1, 2], [2, 0]], None, None),
    ("single spaces", b"a b\nb c\n", False, None, ["a", "b", "c"], [[0, 1], [1, 2]], None, None),
    ("runs of blanks", b"  a \t b  \n\n b\t\tc \n", False, None, ["a", "b", "c"], [[0, 1], [1, 2]], None, None),
    ("comma as a blank", b"a b\nb,c\n", False, None, ["a", "b", "c"], [[0, 1], [1, 2]], None, None),
    ("comments anywhere", b"a b # first\n# whole line\nb c#no space\n", False, None, ["a", "b", "c"],
     [[0, 1], [1, 2]], None, None),
    ("csv with header and weights", b"source,target,weight\nx,y,2.5\ny,z,1\n", True, None, ["x", "y", "z"],
     [[0, 1], [1, 2]], [2.5, 1.0], ["source", "target", "weight"]),
    ("csv quotes", b'"a,1",b\nb,"say ""hi"""\n', False, None, ["a,1", "b", 'say "hi"'], [[0, 1], [1, 2]], None,
     None),
    ("csv blanks after commas", b"a, b\nb ,c\n", False, None, ["a", "b", "c"], [[0, 1], [1, 2]], None, None),
    ("words over numbers", b"head tail\n5 6\n6 7\n", False, None, [5, 6, 7], [[0, 1], [1, 2]], None,
     ["head", "tail"]),
    ("forced header", b"1 2\n2 3\n", False, True, [2, 3], [[0, 1]], None, ["1", "2"]),
    ("forced no header", b"source target\ntarget end\n", False, False, ["source", "target", "end"],
     [[0, 1], [1, 2]], None, None),
    ("integers as written", b"10 -3\n-3 007\n0 -0\n", False, None, ["10", "-3", "007", "0", "-0"],
     [[0, 1], [1, 2], [3, 4]], None, None),
    ("sparse large ids", b"9000000000 1\n1 -5\n", False, None, [9000000000, 1, -5], [[0, 1], [1, 2]], None, None),
    ("third column ignored", b"1 2 x\n2 3 -1\n", False, None, [1, 2, 3], [[0, 1], [1, 2]], None, None),
    ("weights all missing", b"1 2\n2 3\n", True, None, [1, 2, 3], [[0, 1], [1, 2]], [1.0, 1.0], None),
    ("unicode labels", "ä ö\nö ü\n".encode(), False, None, ["ä", "ö", "ü"], [[0, 1], [1, 2]], None, None),
]


@pytest.mark.parametrize("data, weighted, header, labels, edges, weights, fields", [f[1:] for f in FILES],
                         ids=[f[0] for f in FILES])
def test_both_readers_give_the_hand_checked_result(data, weighted, header, labels, edges, weights, fields):
    fast, careful = both_readers(data, weighted, header)
    assert fast == careful == (labels, edges, weights, fields)


def test_both_readers_agree_on_large_random_files():
    rng = np.random.default_rng(0)
    ids = rng.integers(0, 10**6, (20000, 2)) * 7
    weights = rng.random(20000) + 0.5
    numeric = "".join(f"{u}\t{v}\t{w!r}\n" for (u, v), w in zip(ids.tolist(), weights.tolist())).encode()
    fast, careful = both_readers(numeric, weighted=True)
    assert fast == careful
    names = [f"node {i}, \"quoted\"" for i in range(500)]
    out = io.StringIO()
    csv.writer(out).writerows([names[u], names[v]] for u, v in rng.integers(0, 500, (20000, 2)).tolist())
    fast, careful = both_readers(out.getvalue().encode())
    assert fast == careful


@pytest.mark.parametrize(
    "data, weighted",
    [(b"a b\nc d e f\n", False), (b"a b 1\nb c x\n", True), (b"a,b\nc d\n", False), (b"a b\nb c\n\xff c\n", False),
     (b"a b -2\n", True), (b"a b\nb c 1\n", True)],
    ids=["four fields", "bad weight", "blanks in a csv file", "not utf-8", "negative weight", "ragged weights"],
)
def test_the_fast_reader_hands_over_what_it_does_not_take(data, weighted):
    with pytest.raises(_Unusual):
        _fast(data, _layout(data, "f", None), weighted)


def test_errors_name_the_line():
    with pytest.raises(InputError, match=r"^g\.txt:3: expected 'source target \[weight\]', got 1 fields$"):
        read_edge_list(b"# comment\na b\nc\n", "g.txt")
    with pytest.raises(InputError, match=r"^g\.txt:2: weight 'x' is not a number$"):
        read_edge_list(b"a b 1\nb c x\n", "g.txt", weighted=True)


def test_ragged_weights_are_read_line_by_line():
    result = read_edge_list(b"0,1,1\n1,2,3\n0,2,2\n2,3\n", "w.csv", weighted=True)
    assert as_python(result) == ([0, 1, 2, 3], [[0, 1], [1, 2], [0, 2], [2, 3]], [1.0, 3.0, 2.0, 1.0], None)
