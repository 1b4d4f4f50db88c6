"""Curvatures that follow a graph as its edges come and go.

The curvature of an edge (u, v) by these methods depends on a small part of
the graph around it, so a change of the pair (a, b) can change it only for
the edges near that pair:

- ``forman`` (4 - deg(u) - deg(v)) and ``augmented-forman`` (with 3 x the
  triangles on (u, v)): only the degrees of a and b change, and a triangle
  on (u, v) through (a, b) has (u, v) at a or b; so the edges at a or b.
- ``balanced-forman``: the curvature of (u, v) reads the degrees of u and
  v, their common neighbours and the 4-cycles u-k-w-v, all edges with both
  ends in N[u] and N[v]; so the edges (u, v) with both a and b in N[u] or
  N[v].
- ``exact`` with hop counts and the lazy walk: W1(u, v) reads the walks of
  u and v (which change only at a and b) and the distances between N[u]
  and N[v], at most 3 (through u and v); a path through (a, b) shorter
  than that, or one that (a, b) was on, has a or b in N[u] or N[v], so
  again the edges with an end in N[a] or N[b].

Each is computed again by the compiled kernel, which gives an edge the same
bits whatever else it is asked for: after any sequence of changes the
values are those of a fresh computation on the graph as it stands.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, as_simple_graph
from quennet.curvature import check_int32, label_pairs
from quennet.measures import check_alpha

# 0: the edges at a or b; 1: the edges (u, v) with a or b (balanced Forman:
# a and b) in N[u] or N[v].
REACH = {"forman": 0, "augmented-forman": 0, "balanced-forman": 1, "exact": 1}


# Below this many edges a kernel call runs on one thread: a team costs more
# to start than the call (and the results do not depend on the team).
SMALL_CALL = 1 << 15


class EdgeStore:
    """A graph as it changes: its edges in slots (the first ones in order,
    then each added one in a new slot; a removed edge's slot is dead, so
    the live slots in order are the edges in order), each node's
    neighbours, the adjacency as the kernels read it, and every live
    edge's curvature by ``method``, computed again after each change for
    the edges it can have changed (``REACH``)."""

    def __init__(self, num_nodes: int, edges: IntArray, method: str, num_threads: int, alpha: float = 0.5) -> None:
        self.n = num_nodes
        self.method = method
        self.alpha = alpha
        self.num_threads = num_threads
        self.size = len(edges)
        capacity = max(16, 2 * len(edges))
        self.ends = np.zeros((capacity, 2), dtype=np.int64)
        self.ends[:self.size] = edges
        self.alive = np.zeros(capacity, dtype=bool)
        self.alive[:self.size] = True
        self.curv = np.zeros(capacity)
        self.slot: dict[tuple[int, int], int] = {}
        self.near: list[set[int]] = [set() for _ in range(num_nodes)]
        for at, (u, v) in enumerate(edges.tolist()):
            self.slot[(min(u, v), max(u, v))] = at
            self.near[u].add(v)
            self.near[v].add(u)
        self.num_edges = self.size
        # The adjacency as the kernel reads it, rows sorted, kept up to date
        # by insertion and deletion (a move of the arrays' tails, far
        # cheaper than building it again for every change).
        g = as_simple_graph(edges, None, num_nodes, num_threads)
        self.indptr, self.indices = (np.array(a) for a in g.adjacency.int64)
        self.refresh(np.arange(self.size))

    def threads(self, work: int) -> int:
        return self.num_threads if work >= SMALL_CALL else 1

    def alive_edges(self) -> IntArray:
        out: IntArray = np.ascontiguousarray(self.ends[:self.size][self.alive[:self.size]])
        return out

    def curvatures(self) -> FloatArray:
        out: FloatArray = self.curv[:self.size][self.alive[:self.size]]
        return out

    def least(self) -> int:
        return int(np.argmin(np.where(self.alive[:self.size], self.curv[:self.size], np.inf)))

    def largest(self) -> int:
        return int(np.argmax(np.where(self.alive[:self.size], self.curv[:self.size], -np.inf)))

    def candidates(self, i: int, j: int) -> list[tuple[int, int]]:
        """The pairs (k, m), k in N[i], m in N[j], that are not edges, each
        once, in order of k then m (a pair with both nodes on both sides
        comes first with the smaller node as k)."""
        side_i = self.near[i] | {i}
        side_j = self.near[j] | {j}
        out = []
        for k in sorted(side_i):
            near_k = self.near[k]
            both = k in side_j
            for m in sorted(side_j):
                if k == m or m in near_k or (both and m < k and m in side_i):
                    continue
                out.append((k, m))
        return out

    def scores(self, i: int, j: int, candidates: list[tuple[int, int]]) -> FloatArray:
        """The curvature of (i, j) with each candidate added, read by the
        kernel on the graph as it is with the candidate as one edge more
        (no copy of the graph)."""
        return self.scores_many([(i, j, candidates)])[0]

    def scores_many(self, jobs: list[tuple[int, int, list[tuple[int, int]]]]) -> list[FloatArray]:
        """``scores`` of each (i, j, candidates) in one call of the kernel."""
        if not jobs:
            return []
        targets = np.array([(i, j) for i, j, _ in jobs], dtype=np.int64).reshape(-1, 2)
        counts = [len(candidates) for _, _, candidates in jobs]
        bounds = np.zeros(len(jobs) + 1, dtype=np.int64)
        np.cumsum(counts, out=bounds[1:])
        pairs = np.array([pair for _, _, candidates in jobs for pair in candidates], dtype=np.int64).reshape(-1, 2)
        values = _from_graph.balanced_forman_with_pairs(self.indptr, self.indices, targets, bounds, pairs,
                                                        num_threads=self.threads(len(pairs) * 64))
        return np.split(values, bounds[1:-1])

    def add_many(self, pairs: list[tuple[int, int]]) -> None:
        """The pairs made edges, each in a new slot, then the curvatures they
        can have changed computed again. Several at once only in disjoint
        parts of the graph (no two at a node, nor one pair changing another's
        curvatures): the adjacency moved once, one call of the kernel."""
        for u, v in pairs:
            if self.size == len(self.ends):
                self.ends = np.concatenate([self.ends, np.zeros_like(self.ends)])
                self.alive = np.concatenate([self.alive, np.zeros_like(self.alive)])
                self.curv = np.concatenate([self.curv, np.zeros_like(self.curv)])
            at = self.size
            self.size += 1
            self.ends[at] = (u, v)
            self.alive[at] = True
            self.slot[(min(u, v), max(u, v))] = at
            self.near[u].add(v)
            self.near[v].add(u)
            self.num_edges += 1
        self.link_many(pairs, True)
        self.refresh(self.around_many(pairs))

    def remove_many(self, slots: list[int]) -> None:
        """The edges in these slots removed, then the curvatures they can have
        changed computed again; several at once as ``add_many`` takes them."""
        pairs = [(int(self.ends[at][0]), int(self.ends[at][1])) for at in slots]
        reach = self.around_many(pairs)
        for at, (u, v) in zip(slots, pairs, strict=True):
            self.alive[at] = False
            del self.slot[(min(u, v), max(u, v))]
            self.near[u].discard(v)
            self.near[v].discard(u)
            self.num_edges -= 1
        self.link_many(pairs, False)
        self.refresh(reach)

    def around_many(self, pairs: list[tuple[int, int]]) -> IntArray:
        """The slots of the live edges whose curvature a change of these
        pairs can change (``REACH``), on the adjacency as it is: those with
        an end among the pairs' nodes (and, for a reach of one step, their
        neighbours), in slot order."""
        if not pairs:
            return np.zeros(0, dtype=np.int64)
        ends = np.array(pairs, dtype=np.int64).ravel()
        live = self.ends[:self.size]
        if not REACH[self.method]:
            marked = np.zeros(self.n, dtype=bool)
            marked[ends] = True
            edge_ends: IntArray = np.flatnonzero(self.alive[:self.size] & (marked[live[:, 0]] | marked[live[:, 1]]))
            return edge_ends

        def closed_neighbourhoods(nodes: IntArray) -> npt.NDArray[np.bool_]:
            # (Pairs lie in disjoint parts, so one mark per node serves them all.)
            marks = np.zeros(self.n, dtype=bool)
            marks[nodes] = True
            starts, stops = self.indptr[nodes], self.indptr[nodes + 1]
            counts = stops - starts
            at = np.repeat(starts - np.concatenate([[0], np.cumsum(counts)[:-1]]), counts) + np.arange(counts.sum())
            marks[self.indices[at]] = True
            return marks

        near_a, near_b = closed_neighbourhoods(ends[0::2]), closed_neighbourhoods(ends[1::2])
        touches_a = near_a[live[:, 0]] | near_a[live[:, 1]]
        touches_b = near_b[live[:, 0]] | near_b[live[:, 1]]
        # Exact W1 moves where a or b lies in N[u] or N[v] (a distance of at
        # most 3 between N[u] and N[v] through the pair); balanced Forman only
        # where both do (its degrees, triangles and 4-cycles lie there).
        both = self.method == "balanced-forman"
        out: IntArray = np.flatnonzero(self.alive[:self.size] & ((touches_a & touches_b) if both
                                                                  else (touches_a | touches_b)))
        return out

    def link_many(self, pairs: list[tuple[int, int]], present: bool) -> None:
        """The pairs put into (or taken out of) both rows of the adjacency, in
        sorted place, no two at a node: one move of its arrays for all."""
        if not pairs:
            return
        rows = np.array([a for u, v in pairs for a in (u, v)], dtype=np.int64)
        cols = np.array([b for u, v in pairs for b in (v, u)], dtype=np.int64)
        order = np.argsort(rows, kind="stable")
        rows, cols = rows[order], cols[order]
        at = np.array([int(self.indptr[a] + np.searchsorted(self.indices[self.indptr[a]:self.indptr[a + 1]], b))
                       for a, b in zip(rows.tolist(), cols.tolist(), strict=True)], dtype=np.int64)
        change = np.zeros(self.n + 1, dtype=np.int64)
        np.add.at(change, rows + 1, 1)
        if present:
            self.indices = np.insert(self.indices, at, cols)
            self.indptr += np.cumsum(change)
        else:
            self.indices = np.delete(self.indices, at)
            self.indptr -= np.cumsum(change)

    def refresh(self, slots: IntArray) -> None:
        """The curvatures of the live edges in these slots, on the graph as
        it is."""
        slots = slots[self.alive[slots]]
        if not len(slots):
            return
        query = np.ascontiguousarray(self.ends[slots])
        threads = self.threads(len(slots))
        if self.method == "exact":
            walks = _from_graph.lazy_walks(self.indptr, self.indices, None, self.alpha, self.threads(self.num_edges))
            result = _from_graph.compute_exact(query, *walks, self.indptr, self.indices, None, num_threads=threads)
        else:
            result = _from_graph.compute_forman(query, self.indptr, self.indices, self.method, None,
                                                num_threads=threads)
        self.curv[slots] = result["curvatures"]

    def add(self, u: int, v: int) -> None:
        self.add_many([(u, v)])

    def remove(self, at: int) -> None:
        self.remove_many([at])

class DynamicCurvature:
    """Every edge's curvature by ``method`` (``"forman"``,
    ``"augmented-forman"``, ``"balanced-forman"``, or ``"exact"`` with hop
    counts and lazy walks keeping ``alpha``), kept up to date as edges are
    added and removed: after each change only the edges whose value it can
    change are computed again (see the module's text), and the values are
    always those of :func:`quennet.curvature` on the graph as it stands,
    bit for bit.

    ``graph`` is anything :func:`quennet.curvature` takes; its nodes are
    the nodes for good (``nodes``, in its labels), its edges the first
    ones. ``edges`` lists the current edges as node indices, the first ones
    that stayed in their order and then the added ones; ``curvatures`` is
    aligned with them.
    """

    def __init__(self, graph: Any, method: str = "balanced-forman", *, alpha: float = 0.5,
                 num_nodes: int | None = None, num_threads: int = 0) -> None:
        if method not in REACH:
            raise ValueError(f"method must be one of {', '.join(REACH)}, not {method!r}")
        alpha = check_alpha(alpha)
        num_threads = check_int32("num_threads", num_threads, -(2**31))
        g = as_simple_graph(graph, None, num_nodes, num_threads)
        self.method = method
        self.nodes: Sequence[Hashable] = g.node_labels()
        self._index = {label: v for v, label in enumerate(self.nodes)}
        self._store = EdgeStore(g.num_nodes, g.edges, method, num_threads, alpha)

    @property
    def edges(self) -> IntArray:
        return self._store.alive_edges()

    @property
    def curvatures(self) -> FloatArray:
        return self._store.curvatures().copy()

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)

    def __len__(self) -> int:
        return self._store.num_edges

    def _pair(self, u: Hashable, v: Hashable) -> tuple[int, int]:
        for label in (u, v):
            if label not in self._index:
                raise ValueError(f"node {label!r} is not in the graph")
        a, b = self._index[u], self._index[v]
        if a == b:
            raise ValueError(f"({u!r}, {v!r}) is a self-loop")
        return a, b

    def has_edge(self, u: Hashable, v: Hashable) -> bool:
        a, b = self._pair(u, v)
        return (min(a, b), max(a, b)) in self._store.slot

    def curvature(self, u: Hashable, v: Hashable) -> float:
        a, b = self._pair(u, v)
        at = self._store.slot.get((min(a, b), max(a, b)))
        if at is None:
            raise ValueError(f"({u!r}, {v!r}) is not an edge")
        return float(self._store.curv[at])

    def add_edge(self, u: Hashable, v: Hashable) -> None:
        a, b = self._pair(u, v)
        if (min(a, b), max(a, b)) in self._store.slot:
            raise ValueError(f"({u!r}, {v!r}) is an edge already")
        self._store.add(a, b)

    def remove_edge(self, u: Hashable, v: Hashable) -> None:
        a, b = self._pair(u, v)
        at = self._store.slot.get((min(a, b), max(a, b)))
        if at is None:
            raise ValueError(f"({u!r}, {v!r}) is not an edge")
        self._store.remove(at)
