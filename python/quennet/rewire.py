"""Curvature-based rewiring against over-squashing, for graph learning.

``sdrf``: Stochastic Discrete Ricci Flow (Topping, Di Giovanni, Chamberlain,
Dong and Bronstein, "Understanding over-squashing and bottlenecks on graphs
via curvature", ICLR 2022, Algorithm 1), on their balanced Forman curvature.
Each iteration takes the edge (i, j) of least curvature; every pair (k, m)
with k in N[i] and m in N[j] (the nodes themselves included) that is not an
edge is a candidate, scored by how much adding it would raise the
curvature of (i, j); one is drawn with probability softmax(tau x score)
and added. Then the edge of greatest curvature is removed if its curvature
is above ``removal_bound``. The run stops early when an iteration can
neither add nor remove.

The curvature of (i, j) depends only on the graph among N[i] and N[j], so
every candidate is scored in one call of the compiled kernel: one copy of
that small graph per candidate, each with its candidate added, the edge
(i, j) of each copy queried. Scores and curvatures are the compiled
kernel's, bit for bit, so the same seed gives the same graph on any number
of threads.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, as_simple_graph
from quennet.curvature import check_edge_index, check_int32, label_pairs
from quennet.flow import check_positive_number

METHODS = ("sdrf",)


@dataclass(frozen=True)
class RewireResult:
    """A rewired graph and how it came about.

    ``edges`` are the rewired graph's edges as node indices (``nodes[j]``
    is node j's label): the input's edges that stayed, in their order, then
    the added ones in the order they were added. ``added`` and ``removed``
    are ``(k, 2)`` arrays of node indices, with ``added_at`` and
    ``removed_at`` the iteration (from 1) of each. ``targets`` holds, per
    iteration, the edge whose curvature the addition was to raise, with
    ``target_before`` and ``target_after`` its curvature before and after
    the addition (the same where nothing was added). ``initial_curvatures``
    are those of the input's edges, ``curvatures`` those of ``edges``.
    """

    edges: IntArray
    nodes: Sequence[Hashable]
    added: IntArray
    added_at: IntArray
    removed: IntArray
    removed_at: IntArray
    targets: IntArray
    target_before: FloatArray
    target_after: FloatArray
    initial_curvatures: FloatArray
    curvatures: FloatArray
    iterations: int

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)

    def edge_index(self) -> IntArray:
        """The rewired graph as a ``(2, 2E)`` edge_index, each edge in both
        directions (as graph-learning libraries take undirected graphs)."""
        both = np.concatenate([self.edges, self.edges[:, ::-1]])
        out: IntArray = np.ascontiguousarray(both.T)
        return out


def rewire(graph: Any = None, method: str = "sdrf", *, iterations: int = 10, tau: float = 1.0,
           removal_bound: float = 0.5, seed: Any = None, num_nodes: int | None = None,
           edge_index: Any = None, num_threads: int = 0) -> RewireResult:
    """Rewires ``graph`` (anything :func:`quennet.curvature` takes, made
    simple and undirected the same way; or ``edge_index``, a ``(2, E)``
    array or tensor of node indices, as graph-learning libraries hold
    graphs) by ``method``.

    ``"sdrf"`` (Topping et al., ICLR 2022): at most ``iterations``
    iterations, each adding one edge drawn with probability softmax(``tau``
    x the rise it gives the curvature of the edge of least curvature), then
    removing the edge of greatest curvature if it is above
    ``removal_bound``; the defaults are those of the authors' code
    (10 iterations, tau 1, bound 0.5). ``seed`` seeds the draws
    (``numpy.random.default_rng``): the same seed gives the same graph.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    iterations = check_int32("iterations", iterations, 0)
    tau = check_positive_number("tau", tau)
    try:
        bound = float(removal_bound)
    except (TypeError, ValueError):
        raise TypeError(f"removal_bound must be a number, not {removal_bound!r}") from None
    if np.isnan(bound):
        raise ValueError("removal_bound must be a number or inf, not nan")
    num_threads = check_int32("num_threads", num_threads, -(2**31))
    if edge_index is not None:
        if graph is not None:
            raise ValueError("give the graph or edge_index, not both")
        graph = check_edge_index(edge_index).T
    elif graph is None:
        raise TypeError("rewire() needs a graph, or edge_index=")
    g = as_simple_graph(graph, None, num_nodes, num_threads)
    rng = np.random.default_rng(seed)
    state = _Graph(g.num_nodes, g.edges, num_threads)
    initial = state.curvatures().copy()
    added: list[tuple[int, int, int]] = []
    removed: list[tuple[int, int, int]] = []
    targets: list[tuple[int, int, float, float]] = []
    done = 0
    for step in range(1, iterations + 1):
        if not state.num_edges:
            break
        done = step
        at = state.least()
        i, j = (int(v) for v in state.ends[at])
        before = float(state.curv[at])
        after = before
        candidates = state.candidates(i, j)
        if candidates:
            scores = state.scores(i, j, candidates) - before
            weights = np.exp(tau * (scores - scores.max()))
            pick = int(rng.choice(len(candidates), p=weights / weights.sum()))
            k, m = candidates[pick]
            state.add(k, m)
            added.append((step, k, m))
            after = float(state.curv[at])
        targets.append((i, j, before, after))
        top = state.largest()
        if state.curv[top] > bound:
            u, v = (int(x) for x in state.ends[top])
            state.remove(top)
            removed.append((step, u, v))
        elif not candidates:
            break
    return RewireResult(
        state.alive_edges(), g.node_labels(),
        np.array([(k, m) for _, k, m in added], dtype=np.int64).reshape(-1, 2),
        np.array([s for s, _, _ in added], dtype=np.int64),
        np.array([(u, v) for _, u, v in removed], dtype=np.int64).reshape(-1, 2),
        np.array([s for s, _, _ in removed], dtype=np.int64),
        np.array([(i, j) for i, j, _, _ in targets], dtype=np.int64).reshape(-1, 2),
        np.array([b for _, _, b, _ in targets]), np.array([a for _, _, _, a in targets]),
        initial, state.curvatures().copy(), done)


# Below this many edges a kernel call runs on one thread: a team costs more
# to start than the call (and the results do not depend on the team).
SMALL_CALL = 1 << 15


class _Graph:
    """The graph as it is rewired: its edges in slots (the input's in order,
    then each added one in a new slot; a removed edge's slot is dead, so
    the live slots in order are the edges in order), each node's
    neighbours, and every live edge's balanced Forman curvature.

    A change of the pair (a, b) changes the curvature of an edge (u, v)
    only if a and b are both among N[u] and N[v] (the curvature of (u, v)
    depends on the graph among those alone), so only the edges with an end
    in N[a] or N[b] are computed again."""

    def __init__(self, num_nodes: int, edges: IntArray, num_threads: int) -> None:
        self.n = num_nodes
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
        once, in order of k then m."""
        out = []
        seen = set()
        for k in sorted(self.near[i] | {i}):
            for m in sorted(self.near[j] | {j}):
                if k == m or m in self.near[k] or (min(k, m), max(k, m)) in seen:
                    continue
                seen.add((min(k, m), max(k, m)))
                out.append((k, m))
        return out

    def scores(self, i: int, j: int, candidates: list[tuple[int, int]]) -> FloatArray:
        """The curvature of (i, j) with each candidate added, from one copy
        per candidate of the graph among N[i] and N[j]."""
        local = sorted(self.near[i] | self.near[j] | {i, j})
        index = {v: a for a, v in enumerate(local)}
        # What the curvature of (i, j) reads: the degrees of i and j, their
        # common neighbours and the 4-cycles i-k-w-j, so the edges at i or
        # j and those between N(i) and N(j); the edges among N(i) alone or
        # N(j) alone change nothing and are left out.
        near_i, near_j = self.near[i], self.near[j]
        inside = [(index[u], index[v]) for u in local for v in self.near[u] if v in index and u < v and (
            u in (i, j) or v in (i, j) or (u in near_i and v in near_j) or (u in near_j and v in near_i))]
        size = len(local)
        count = len(candidates)
        offsets = np.arange(count, dtype=np.int64)[:, None, None] * size
        base = np.array(inside, dtype=np.int64).reshape(1, -1, 2)
        extra = np.array([(index[k], index[m]) for k, m in candidates], dtype=np.int64).reshape(-1, 1, 2)
        union = np.concatenate([np.broadcast_to(base, (count, *base.shape[1:])), extra], axis=1) + offsets
        threads = self.threads(union.shape[0] * union.shape[1])
        g = as_simple_graph(union.reshape(-1, 2), None, count * size, threads)
        query = np.array([index[i], index[j]], dtype=np.int64)[None, :] + offsets[:, 0, :]
        result = _from_graph.compute_forman(np.ascontiguousarray(query), *g.adjacency.int64, "balanced-forman", None,
                                            num_threads=threads)
        out: FloatArray = result["curvatures"]
        return out

    def refresh(self, slots: IntArray) -> None:
        """The curvatures of the live edges in these slots, on the graph as
        it is."""
        slots = slots[self.alive[slots]]
        if not len(slots):
            return
        threads = self.threads(len(slots))
        result = _from_graph.compute_forman(np.ascontiguousarray(self.ends[slots]), self.indptr, self.indices,
                                            "balanced-forman", None, num_threads=threads)
        self.curv[slots] = result["curvatures"]

    def around(self, a: int, b: int) -> IntArray:
        """The slots of the live edges with an end in N[a] or N[b]."""
        reach = self.near[a] | self.near[b] | {a, b}
        slots = {self.slot[(min(u, v), max(u, v))] for u in reach for v in self.near[u]}
        return np.array(sorted(slots), dtype=np.int64)

    def add(self, u: int, v: int) -> None:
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
        self.link(u, v, True)
        self.num_edges += 1
        self.refresh(self.around(u, v))

    def remove(self, at: int) -> None:
        u, v = (int(x) for x in self.ends[at])
        slots = self.around(u, v)
        self.alive[at] = False
        del self.slot[(min(u, v), max(u, v))]
        self.near[u].discard(v)
        self.near[v].discard(u)
        self.link(u, v, False)
        self.num_edges -= 1
        self.refresh(slots)

    def link(self, u: int, v: int, present: bool) -> None:
        """The pair (u, v) put into (or taken out of) both rows of the
        adjacency, in sorted place."""
        for a, b in ((u, v), (v, u)):
            row = self.indices[self.indptr[a]:self.indptr[a + 1]]
            at = int(self.indptr[a] + np.searchsorted(row, b))
            if present:
                self.indices = np.insert(self.indices, at, b)
                self.indptr[a + 1:] += 1
            else:
                self.indices = np.delete(self.indices, at)
                self.indptr[a + 1:] -= 1


class SDRF:
    """SDRF as a transform of graph-learning data: called with an object
    that has ``edge_index`` (``(2, E)``, numpy or a tensor) and
    ``num_nodes``, returns a shallow copy whose ``edge_index`` is the
    rewired graph's (both directions of each edge, of the input's type);
    the input is left as it was. Edge attributes cannot follow new edges:
    data with an ``edge_attr`` is refused."""

    def __init__(self, iterations: int = 10, tau: float = 1.0, removal_bound: float = 0.5, seed: Any = None,
                 num_threads: int = 0) -> None:
        self.options = dict(iterations=iterations, tau=tau, removal_bound=removal_bound, seed=seed,
                            num_threads=num_threads)

    def __call__(self, data: Any) -> Any:
        import copy

        if getattr(data, "edge_attr", None) is not None:
            raise ValueError("SDRF: the data has edge_attr, which new edges would not have")
        index = data.edge_index
        result = rewire(edge_index=index, num_nodes=int(data.num_nodes), **self.options)
        out = copy.copy(data)
        rewired = result.edge_index()
        out.edge_index = index.new_tensor(rewired) if hasattr(index, "new_tensor") else rewired
        return out

    def __repr__(self) -> str:
        return f"SDRF({', '.join(f'{k}={v!r}' for k, v in self.options.items())})"
