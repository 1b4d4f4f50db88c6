"""The optimal transport plans behind exact curvature, with the dual
potentials that prove them optimal, for the edges asked for.

For an edge (x, y), the lazy walks m_x and m_y (idle mass ``alpha``, the
rest spread evenly over the neighbours) and the hop distances between
their supports make a small linear program; HiGHS (through scipy) solves
it, and its plan and duals come back per edge as compact arrays, CSR over
the edges. The curvatures themselves come faster from
``curvature(..., "exact")``; this is for the methods that read the plan
(BORF rewiring) and for checking: W1 = sum of plan x distance = sum of
potentials x masses.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from quennet._graph import FloatArray, IntArray, SimpleGraph, as_simple_graph
from quennet.curvature import label_pairs
from quennet.measures import check_alpha


@dataclass(frozen=True)
class TransportPlans:
    """Per edge i (``edges[i]``, node indices; ``nodes[j]`` is node j's
    label): ``w1[i]``; its plan, the entries ``plan_indptr[i]`` to
    ``plan_indptr[i + 1]`` of ``plan_sources``, ``plan_targets`` (nodes)
    and ``plan_mass`` (the mass moved), with ``plan_distance`` the hop
    distance of each; and its potentials, entries ``potential_indptr[i]``
    to ``potential_indptr[i + 1]`` of ``potential_nodes`` and
    ``potential_values``, the first ``source_counts[i]`` of them on the
    support of m_x (the source side), the rest on that of m_y, with
    a(u) + b(v) <= d(u, v) for every pair and equality where the plan
    moves mass."""

    edges: IntArray
    nodes: Sequence[Hashable]
    w1: FloatArray
    plan_indptr: IntArray
    plan_sources: IntArray
    plan_targets: IntArray
    plan_mass: FloatArray
    plan_distance: FloatArray
    potential_indptr: IntArray
    potential_nodes: IntArray
    potential_values: FloatArray
    source_counts: IntArray

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)


def transport_plans(graph: Any, edges: Any = None, *, alpha: float = 0.5,
                    num_nodes: int | None = None) -> TransportPlans:
    """The optimal plans and potentials of exact curvature with hop counts,
    for ``edges`` (pairs of node labels, each an edge of the graph; every
    edge by default) of ``graph`` (anything :func:`quennet.curvature`
    takes), walks keeping ``alpha`` on their node."""
    alpha = check_alpha(alpha)
    g = as_simple_graph(graph, None, num_nodes)
    if edges is None:
        chosen = g.edges
    else:
        index = {label: v for v, label in enumerate(g.node_labels())}
        pairs = []
        for u, v in edges:
            if u not in index or v not in index:
                raise ValueError(f"({u!r}, {v!r}) is not an edge of the graph")
            pairs.append((index[u], index[v]))
        chosen = np.array(pairs, dtype=np.int64).reshape(-1, 2)
    return plans_of(g, chosen, alpha)


def plans_of(g: SimpleGraph, chosen: IntArray, alpha: float) -> TransportPlans:
    from scipy import sparse
    from scipy.optimize import linprog
    from scipy.sparse.csgraph import dijkstra

    indptr, indices = g.adjacency.indptr, g.adjacency.indices
    matrix = g.adjacency.matrix().tocsr()
    w1 = np.zeros(len(chosen))
    plan: list[tuple[int, int, float, float]] = []
    plan_indptr = [0]
    potentials: list[tuple[int, float]] = []
    potential_indptr = [0]
    source_counts = []
    for i, (x, y) in enumerate(chosen.tolist()):
        row = indices[indptr[x]:indptr[x + 1]]
        at = int(np.searchsorted(row, y))
        if at == len(row) or row[at] != y:
            raise ValueError(f"({g.node_labels()[x]!r}, {g.node_labels()[y]!r}) is not an edge of the graph")
        rows, a = walk(indptr, indices, x, alpha)
        cols, b = walk(indptr, indices, y, alpha)
        cost = dijkstra(matrix, indices=rows, unweighted=True, limit=3.5)[:, cols]
        na, nb = len(rows), len(cols)
        equalities = sparse.vstack([sparse.kron(sparse.eye(na), np.ones((1, nb))),
                                    sparse.kron(np.ones((1, na)), sparse.eye(nb))]).tocsr()
        solved = linprog(cost.ravel(), A_eq=equalities, b_eq=np.concatenate([a, b]), bounds=(0, None),
                         method="highs")
        if solved.status != 0:
            raise RuntimeError(f"the transport of edge {i} was not solved: {solved.message}")
        flow = solved.x.reshape(na, nb)
        w1[i] = float(np.sum(flow * cost))
        for r, c in zip(*np.nonzero(flow > 0), strict=True):
            plan.append((int(rows[r]), int(cols[c]), float(flow[r, c]), float(cost[r, c])))
        plan_indptr.append(len(plan))
        duals = solved.eqlin.marginals
        potentials.extend(zip(rows.tolist(), duals[:na].tolist(), strict=True))
        potentials.extend(zip(cols.tolist(), duals[na:].tolist(), strict=True))
        potential_indptr.append(len(potentials))
        source_counts.append(na)
    columns = list(zip(*plan, strict=True)) if plan else [(), (), (), ()]
    return TransportPlans(
        np.ascontiguousarray(chosen), g.node_labels(), w1, np.array(plan_indptr, dtype=np.int64),
        np.array(columns[0], dtype=np.int64), np.array(columns[1], dtype=np.int64), np.array(columns[2]),
        np.array(columns[3]), np.array(potential_indptr, dtype=np.int64),
        np.array([v for v, _ in potentials], dtype=np.int64), np.array([p for _, p in potentials]),
        np.array(source_counts, dtype=np.int64))


def walk(indptr: IntArray, indices: IntArray, v: int, alpha: float) -> tuple[IntArray, FloatArray]:
    """The lazy walk's support and masses at v (v itself left out when
    alpha is 0)."""
    near = indices[indptr[v]:indptr[v + 1]]
    spread = np.full(len(near), (1.0 - alpha) / len(near))
    if alpha > 0:
        return np.concatenate([[v], near]).astype(np.int64), np.concatenate([[alpha], spread])
    return near.astype(np.int64), spread
