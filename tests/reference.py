"""Slow plain-Python versions of both kernels and of the input checks.

Written straight from the method's description, one step per line, in float64
with the same order of operations, so the compiled results can be compared
bit for bit (residual shell) or to the last bits (fast Algorithm 1).
"""

from __future__ import annotations

import math

import numpy as np


def _finite(v: float) -> bool:
    return math.isfinite(v)


# ---------------------------------------------------------------- checks


def check_residual_shell(edges, indptr, indices, values, distances, l_shell, rbar_mode, tol):
    """Returns the message of the first failing check, or None."""
    edges, indptr, indices = (np.asarray(a, dtype=np.int64) for a in (edges, indptr, indices))
    values, distances = (np.asarray(a, dtype=np.float64) for a in (values, distances))
    message = _check_dimensions(edges, indptr, indices, values)
    if message:
        return message
    if distances.ndim != 2 or distances.shape[0] != distances.shape[1]:
        return "distances must be a square 2-D array"
    if len(indices) != len(values):
        return "measure_indices and measure_values must have same length"
    if l_shell < 0:
        return "l_shell must be non-negative"
    if rbar_mode not in ("local-max", "global-diam"):
        return "rbar_mode must be 'local-max' or 'global-diam'"
    if tol < 0:
        return "tol must be non-negative"
    n = distances.shape[0]
    if len(indptr) != n + 1:
        return "measure_indptr length must be distances.shape[0] + 1"

    def positive_distance(x, y):
        d = float(distances[x, y])
        if not _finite(d) or d <= 0:
            return "distances[x, y] must be finite and positive for every edge"
        return None

    return _check_rows(indptr, indices, values, n, tol) or _check_edges(edges, n, positive_distance)


def check_fast_algo1(edges, indptr, indices, values, tol):
    edges, indptr, indices = (np.asarray(a, dtype=np.int64) for a in (edges, indptr, indices))
    values = np.asarray(values, dtype=np.float64)
    message = _check_dimensions(edges, indptr, indices, values)
    if message:
        return message
    if len(indices) != len(values):
        return "measure_indices and measure_values must have same length"
    if len(indptr) < 2:
        return "measure_indptr must contain at least two entries"
    if tol < 0:
        return "tol must be non-negative"
    n = len(indptr) - 1
    if indptr[0] != 0 or indptr[n] != len(indices):
        return "measure_indptr must start at 0 and end at nnz"

    def distinct(x, y):
        return "fast Algorithm 1 requires edges with distinct endpoints" if x == y else None

    return _check_rows(indptr, indices, values, n, tol) or _check_edges(edges, n, distinct)


def _check_dimensions(edges, indptr, indices, values):
    if edges.ndim != 2 or edges.shape[1] != 2:
        return "edges must have shape (num_edges, 2)"
    for name, a in (("measure_indptr", indptr), ("measure_indices", indices), ("measure_values", values)):
        if a.ndim != 1:
            return f"{name} must be a 1-D array"
    return None


def _check_edges(edges, n, last_check):
    for x, y in edges.tolist():
        if not 0 <= x < n or not 0 <= y < n:
            return "edges contains an out-of-range node index"
        message = last_check(x, y)
        if message:
            return message
    return None


def _check_rows(indptr, indices, values, n, tol):
    nnz = len(indices)
    for x in range(n):
        s, e = int(indptr[x]), int(indptr[x + 1])
        if s < 0 or e < s or e > nnz:
            return "measure_indptr must be monotone and within nnz"
        for k in range(s, e):
            if not 0 <= indices[k] < n:
                return "measure_indices contains an out-of-range node index"
            v = float(values[k])
            if not _finite(v) or v < -tol:
                return "measure_values must be finite and non-negative"
    return None


# ---------------------------------------------------------- residual shell


def global_diameter(distances) -> float:
    g = 0.0
    for v in np.asarray(distances, dtype=np.float64).ravel().tolist():
        if _finite(v) and v > g:
            g = v
    return g


def residual_shell_edge(indptr, indices, values, distances, x, y, l_shell, rbar_mode, tol, gdiam):
    px, nx = int(indptr[x]), int(indptr[x + 1]) - int(indptr[x])
    py, ny = int(indptr[y]), int(indptr[y + 1]) - int(indptr[y])
    xs = [int(indices[px + i]) for i in range(nx)]
    ys = [int(indices[py + j]) for j in range(ny)]

    def d(i, j):
        return float(distances[xs[i], ys[j]])

    x_left = [float(values[px + i]) if float(values[px + i]) > 0 else 0.0 for i in range(nx)]
    y_left = [float(values[py + j]) if float(values[py + j]) > 0 else 0.0 for j in range(ny)]

    shells = [[] for _ in range(l_shell + 1)] if l_shell < 10_000 else {}
    for i in range(nx):
        for j in range(ny):
            dist = d(i, j)
            if not _finite(dist):
                continue
            if dist > float(l_shell) + tol:
                continue
            k = math.trunc(dist)
            if k < 0 or k > l_shell:
                continue
            if isinstance(shells, dict):
                shells.setdefault(k, []).append((i, j))
            else:
                shells[k].append((i, j))

    s = 0.0
    order = sorted(shells) if isinstance(shells, dict) else range(l_shell + 1)
    for k in order:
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
                    if _finite(v) and v > rbar:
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


def fast_algo1_edge(indptr, indices, values, x, y, tol):
    def row(v):
        m = {}
        for k in range(int(indptr[v]), int(indptr[v + 1])):
            node = int(indices[k])
            m[node] = m.get(node, 0.0) + float(values[k])
        return m

    mx, my = row(x), row(y)
    h = my.get(y, 0.0) if my.get(y, 0.0) < mx.get(x, 0.0) else mx.get(x, 0.0)
    g = 1.0 - h
    if not g > tol:
        return h
    s = 1.0 / g
    p = mx.get(y, 0.0) * s
    q = my.get(x, 0.0) * s
    s_min = s_max = 0.0
    for k in mx:
        if k in (x, y) or k not in my:
            continue
        a, b = s * mx[k], s * my[k]
        if -tol < a < 0:
            a = 0.0
        if -tol < b < 0:
            b = 0.0
        s_max = s_max + max(a, b)
        s_min = s_min + min(a, b)
    r = (1.0 - p) - q
    w = 1.0 - s_min
    if r - s_max > 0:
        w = (r - s_max) + w
    if r - s_min > 0:
        w = w + (r - s_min)
    v = g * w + h
    return v if v > 0 else 0.0


def fast_algo1(edges, indptr, indices, values, tol=1e-12):
    w1 = [fast_algo1_edge(indptr, indices, values, x, y, tol)
          for x, y in np.asarray(edges, dtype=np.int64).reshape(-1, 2).tolist()]
    w1 = np.array(w1, dtype=np.float64)
    return w1, 1.0 - w1
