"""Plain-Python references for the kernels and their input checks.

Each is written from the method's definition, in a shape of its own, so that
a mistake in the compiled code is not copied into its oracle:

- the checks are a list of rules tried in order, the row checks vectorised
  over all nodes at once;
- fast Algorithm 1 works on whole measures as dicts, the common support as a
  set and the overlap sums as array arithmetic;
- the residual shell keeps one list of pairs per shell, as the method is
  described, where the compiled code scans a matrix of shell codes.

The residual-shell reference uses float64 in the method's order of
operations, so its results compare bit for bit; fast Algorithm 1's sums are
taken in another order, so its results agree to the last bits only.
"""

from __future__ import annotations

import math
from collections import defaultdict

import numpy as np

# ---------------------------------------------------------------- checks

def _as_arrays(edges, indptr, indices, values):
    return (np.asarray(edges, dtype=np.int64), np.asarray(indptr, dtype=np.int64),
            np.asarray(indices, dtype=np.int64), np.asarray(values, dtype=np.float64))


def _rule(failed, message):
    return lambda: message if failed() else None


def _dimension_rules(edges, indptr, indices, values):
    return [
        _rule(lambda: edges.ndim != 2 or edges.shape[1] != 2, "edges must have shape (num_edges, 2)"),
        _rule(lambda: indptr.ndim != 1, "measure_indptr must be a 1-D array"),
        _rule(lambda: indices.ndim != 1, "measure_indices must be a 1-D array"),
        _rule(lambda: values.ndim != 1, "measure_values must be a 1-D array"),
    ]


def _first_failure(rules):
    """Rules are tried in order; each returns a message or None."""
    for rule in rules:
        message = rule()
        if message:
            return message
    return None


def row_failure(indptr, indices, values, n, tol):
    """The message of the first bad row entry in node order, or None.

    All nodes at once: a node fails on its row pointers, or at its first
    position whose index or mass is bad (the index is looked at first); the
    first failing node decides.
    """
    if n == 0:
        return None
    nnz = len(indices)
    start, end = indptr[:n], indptr[1:n + 1]
    bad_pointer = (start < 0) | (end < start) | (end > nnz)
    lengths = np.where(bad_pointer, 0, end - start)
    owner = np.repeat(np.arange(n), lengths)
    offsets = np.arange(len(owner)) - np.repeat(np.cumsum(lengths) - lengths, lengths)
    positions = start[owner] + offsets
    failing = ((indices[positions] < 0) | (indices[positions] >= n) | ~np.isfinite(values[positions])
               | (values[positions] < -tol))
    none = np.iinfo(np.int64).max
    first_bad = np.full(n, none)  # offset in the row of the node's first bad entry
    np.minimum.at(first_bad, owner[failing], offsets[failing])
    failed_nodes = np.flatnonzero(bad_pointer | (first_bad != none))
    if failed_nodes.size == 0:
        return None
    x = failed_nodes[0]
    if bad_pointer[x]:
        return "measure_indptr must be monotone and within nnz"
    k = start[x] + first_bad[x]
    if not 0 <= indices[k] < n:
        return "measure_indices contains an out-of-range node index"
    return "measure_values must be finite and non-negative"


def _edge_failure(edges, n, last_rule):
    for x, y in edges.tolist():
        if not (0 <= x < n and 0 <= y < n):
            return "edges contains an out-of-range node index"
        message = last_rule(x, y)
        if message:
            return message
    return None


def check_residual_shell(edges, indptr, indices, values, distances, l_shell, rbar_mode, tol):
    """Returns the message of the first failing check, or None."""
    edges, indptr, indices, values = _as_arrays(edges, indptr, indices, values)
    distances = np.asarray(distances, dtype=np.float64)
    n = distances.shape[0] if distances.ndim == 2 else -1

    def bad_edge_distance(x, y):
        d = distances[x, y]
        return None if math.isfinite(d) and d > 0 else "distances[x, y] must be finite and positive for every edge"

    return _first_failure(_dimension_rules(edges, indptr, indices, values) + [
        _rule(lambda: distances.ndim != 2 or distances.shape[0] != distances.shape[1],
              "distances must be a square 2-D array"),
        _rule(lambda: len(indices) != len(values), "measure_indices and measure_values must have same length"),
        _rule(lambda: l_shell < 0, "l_shell must be non-negative"),
        _rule(lambda: rbar_mode not in ("local-max", "global-diam"), "rbar_mode must be 'local-max' or 'global-diam'"),
        _rule(lambda: not tol >= 0, "tol must be non-negative"),
        _rule(lambda: len(indptr) != n + 1, "measure_indptr length must be distances.shape[0] + 1"),
        lambda: row_failure(indptr, indices, values, n, tol),
        lambda: _edge_failure(edges, n, bad_edge_distance),
    ])


def check_fast_algo1(edges, indptr, indices, values, tol):
    edges, indptr, indices, values = _as_arrays(edges, indptr, indices, values)
    n = len(indptr) - 1 if indptr.ndim == 1 else -1

    def loop(x, y):
        return "fast Algorithm 1 requires edges with distinct endpoints" if x == y else None

    return _first_failure(_dimension_rules(edges, indptr, indices, values) + [
        _rule(lambda: len(indices) != len(values), "measure_indices and measure_values must have same length"),
        _rule(lambda: n < 1, "measure_indptr must contain at least two entries"),
        _rule(lambda: not tol >= 0, "tol must be non-negative"),
        _rule(lambda: indptr[0] != 0 or indptr[-1] != len(indices), "measure_indptr must start at 0 and end at nnz"),
        lambda: row_failure(indptr, indices, values, n, tol),
        lambda: _edge_failure(edges, n, loop),
    ])


# ---------------------------------------------------------- residual shell


def global_diameter(distances) -> float:
    finite = np.asarray(distances, dtype=np.float64)
    return float(finite[np.isfinite(finite)].max(initial=0.0))


def residual_shell_edge(indptr, indices, values, distances, x, y, l_shell, rbar_mode, tol, gdiam):
    px, nx = int(indptr[x]), int(indptr[x + 1]) - int(indptr[x])
    py, ny = int(indptr[y]), int(indptr[y + 1]) - int(indptr[y])
    xs = [int(indices[px + i]) for i in range(nx)]
    ys = [int(indices[py + j]) for j in range(ny)]

    def d(i, j):
        return float(distances[xs[i], ys[j]])

    x_left = [float(values[px + i]) if float(values[px + i]) > 0 else 0.0 for i in range(nx)]
    y_left = [float(values[py + j]) if float(values[py + j]) > 0 else 0.0 for j in range(ny)]

    shells = defaultdict(list)
    for i in range(nx):
        for j in range(ny):
            dist = d(i, j)
            if not math.isfinite(dist):
                continue
            if dist > float(l_shell) + tol:
                continue
            k = math.trunc(dist)
            if k < 0 or k > l_shell:
                continue
            shells[k].append((i, j))

    s = 0.0
    for k in sorted(shells):
        for i, j in shells[k]:
            c = y_left[j] if x_left[i] > y_left[j] else x_left[i]
            if c > tol:
                x_left[i] = x_left[i] - c
                y_left[j] = y_left[j] - c
                s = s + float(k) * c

    r = 0.0
    x_live = []
    for i in range(nx):
        if x_left[i] > tol:
            x_live.append(i)
        r = r + x_left[i]
    y_live = [j for j in range(ny) if y_left[j] > tol]

    rbar = 0.0
    if r > tol:
        if rbar_mode == "local-max":
            for i in x_live:
                for j in y_live:
                    v = d(i, j)
                    if math.isfinite(v) and v > rbar:
                        rbar = v
        else:
            rbar = gdiam
    return rbar * r + s


def residual_shell(edges, indptr, indices, values, distances, l_shell=2, rbar_mode="local-max", tol=1e-12):
    distances = np.asarray(distances, dtype=np.float64)
    gdiam = global_diameter(distances) if rbar_mode == "global-diam" else 0.0
    w1, curv = [], []
    for x, y in np.asarray(edges, dtype=np.int64).reshape(-1, 2).tolist():
        w = residual_shell_edge(indptr, indices, values, distances, x, y, l_shell, rbar_mode, tol, gdiam)
        w1.append(w)
        curv.append(1.0 - w / float(distances[x, y]))
    return np.array(w1, dtype=np.float64), np.array(curv, dtype=np.float64)


# ------------------------------------------------------- fast Algorithm 1


def measure(indptr, indices, values, v) -> dict[int, float]:
    """Node v's measure as {node: total mass}; a node named with mass 0 is present."""
    m: dict[int, float] = defaultdict(float)
    for node, mass in zip(indices[indptr[v]:indptr[v + 1]].tolist(), values[indptr[v]:indptr[v + 1]].tolist()):
        m[node] += mass
    return m


def fast_algo1_bound(mx: dict[int, float], my: dict[int, float], x: int, y: int, tol: float) -> float:
    """The corrected fast Algorithm 1 bound for the unweighted edge (x, y),
    from the two measures as dicts: the shared idle mass h is kept, the rest
    is rescaled to a probability measure and bounded by one unit of overlap
    deficit plus the two positive parts of the residual."""
    h = min(mx.get(x, 0.0), my.get(y, 0.0))
    active = 1.0 - h
    if not active > tol:
        return h
    scale = 1.0 / active
    common = sorted((mx.keys() & my.keys()) - {x, y})
    a = scale * np.array([mx[k] for k in common], dtype=np.float64)
    b = scale * np.array([my[k] for k in common], dtype=np.float64)
    a[(a > -tol) & (a < 0)] = 0.0
    b[(b > -tol) & (b < 0)] = 0.0
    overlap_min = float(np.minimum(a, b).sum())
    overlap_max = float(np.maximum(a, b).sum())
    residual = 1.0 - scale * mx.get(y, 0.0) - scale * my.get(x, 0.0)
    rescaled = (1.0 - overlap_min) + max(0.0, residual - overlap_max) + max(0.0, residual - overlap_min)
    bound = active * rescaled + h
    return bound if bound > 0 else 0.0


def fast_algo1(edges, indptr, indices, values, tol=1e-12):
    indptr, indices, values = np.asarray(indptr), np.asarray(indices), np.asarray(values, dtype=np.float64)
    w1 = np.array([fast_algo1_bound(measure(indptr, indices, values, x), measure(indptr, indices, values, y), x, y,
                                    tol)
                   for x, y in np.asarray(edges, dtype=np.int64).reshape(-1, 2).tolist()], dtype=np.float64)
    return w1, 1.0 - w1
