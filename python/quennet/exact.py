"""Exact W1 by optimal transport (POT), edge by edge: the reference that the
bounds are measured against."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from quennet._graph import FloatArray, IntArray
from quennet._progress import Bar
from quennet.measures import Measures


def exact_w1(edges: IntArray, measures: Measures, distances: npt.NDArray[np.float64], bar: Bar) -> FloatArray:
    """W1 between the measures of the two ends of each edge, the cost of a
    unit of mass being the hop distance."""
    try:
        import ot
    except ImportError:
        raise ImportError("method='exact' needs POT: pip install 'quennet[exact]'") from None
    indptr, indices, values = measures
    w1 = np.empty(len(edges))
    for i, (x, y) in enumerate(edges.tolist()):
        sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
        cost = distances[np.ix_(indices[sx], indices[sy])]
        w1[i] = ot.emd2(values[sx], values[sy], cost)
        if i % 256 == 255:
            bar.update(256)
    bar.update(len(edges) % 256)
    return w1
