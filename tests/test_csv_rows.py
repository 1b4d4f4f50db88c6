"""quennet._from_graph.csv_rows, the compiled CSV formatter of integer
labels and doubles: every double reads back to itself, on any thread
count."""

from __future__ import annotations

import csv
import io
import math

import numpy as np
import pytest

from quennet import _from_graph


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_values_read_back_to_themselves(threads):
    rng = np.random.default_rng(threads)
    special = [0.0, -0.0, 1.0, 1e-05, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, math.inf, -math.inf, math.nan]
    values = np.concatenate([special, rng.standard_normal(3000) * 10.0 ** rng.integers(-30, 30, 3000)])
    sources = rng.integers(-(2**62), 2**62, len(values))
    targets = np.arange(len(values)) - 5
    text = _from_graph.csv_rows(sources, targets, values, values[::-1].copy(), threads).decode()
    rows = list(csv.reader(io.StringIO(text)))
    assert len(rows) == len(values)
    assert [int(r[0]) for r in rows] == sources.tolist()
    assert [int(r[1]) for r in rows] == targets.tolist()
    for column, expected in ((2, values), (3, values[::-1])):
        got = np.array([float(r[column]) for r in rows])
        np.testing.assert_array_equal(got, expected)
        assert np.array_equal(np.signbit(got), np.signbit(expected))


def test_no_rows_and_mismatched_columns():
    empty = np.zeros(0)
    assert _from_graph.csv_rows(empty.astype(np.int64), empty.astype(np.int64), empty, empty) == b""
    with pytest.raises(ValueError, match="^the four columns must be 1-D arrays of one length$"):
        _from_graph.csv_rows(np.arange(3), np.arange(2), np.ones(3), np.ones(3))
