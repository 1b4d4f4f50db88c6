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

Every candidate is scored in one call of the compiled kernel, which reads
the graph as it is with the candidate as one edge more (no copy). Scores
and curvatures are the compiled kernel's, bit for bit, so the same seed
gives the same graph on any number of threads.
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from quennet._graph import FloatArray, IntArray, SimpleGraph, as_simple_graph
from quennet.curvature import check_edge_index, check_int32, label_pairs
from quennet.dynamic import EdgeStore
from quennet.flow import check_positive_number
from quennet.plans import plans_of

METHODS = ("sdrf", "borf")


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
           removal_bound: float = 0.5, seed: Any = None, batches: int = 3, add: int = 20, remove: int = 10,
           num_nodes: int | None = None, edge_index: Any = None, batch: Any = None,
           num_threads: int = 0) -> RewireResult:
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

    ``"borf"`` (Nguyen et al., ICML 2023): ``batches`` batches, each taking
    the Ollivier curvature with idle mass 0 and hop counts; for each of the
    ``add`` edges of least curvature, the pair (p, q) that carries the
    largest term of its optimal plan (mass x distance) becomes an edge;
    then the ``remove`` edges of greatest curvature (as the batch began)
    go. An iteration is a batch; ``targets`` are the edges the additions
    were for.

    ``batch`` (one integer per node, the graph it belongs to, as a
    graph-learning batch of small graphs holds them): each graph is
    rewired on its own, ``iterations`` (or ``batches``) each, its draws
    from its own stream of ``seed`` (``numpy.random.SeedSequence.spawn``),
    never across graphs; an edge between two graphs is refused.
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
    if method == "borf":
        counts = (check_int32("batches", batches, 0), check_int32("add", add, 0), check_int32("remove", remove, 0))

        def one(part: SimpleGraph, rng: np.random.Generator) -> RewireResult:
            return _borf(part, *counts, num_threads)
        if batch is None:
            return one(g, np.random.default_rng(seed))
        return _per_graph(g, batch, seed, one, num_threads)
    if batch is None:
        # One graph: a batch of one, drawing from the seed itself.
        return _sdrf(g, np.zeros(g.num_nodes, dtype=np.int64), [np.random.default_rng(seed)], iterations, tau,
                     bound, num_threads)
    of = _batch_of(g, batch)
    ids = np.unique(of)
    rngs = [np.random.default_rng(stream) for stream in np.random.SeedSequence(seed).spawn(len(ids))]
    return _sdrf(g, np.searchsorted(ids, of), rngs, iterations, tau, bound, num_threads)


def _batch_of(g: SimpleGraph, graphs: Any) -> IntArray:
    of = np.asarray(graphs)
    if of.shape != (g.num_nodes,) or (of.size and not np.issubdtype(of.dtype, np.integer)):
        raise ValueError(f"batch must hold one integer per node ({g.num_nodes}), not shape {of.shape}")
    if len(g.edges) and np.any(of[g.edges[:, 0]] != of[g.edges[:, 1]]):
        u, v = g.edges[int(np.argmax(of[g.edges[:, 0]] != of[g.edges[:, 1]]))]
        labels = g.node_labels()
        raise ValueError(f"edge ({labels[u]!r}, {labels[v]!r}) joins two graphs of the batch")
    return of


def _first_per_graph(graph: IntArray, key: FloatArray, slots: IntArray) -> tuple[IntArray, IntArray]:
    """Per graph, the slot of least key (the first such slot on a tie), as
    np.argmin over the graph's slots in order finds it: the graphs, and
    their slots."""
    if len(graph) and not graph.any():
        # (One graph: np.argmin itself.)
        at = int(np.argmin(key))
        return graph[at:at + 1], slots[at:at + 1]
    order = np.lexsort((slots, key, graph))
    first = order[np.concatenate([[0], np.flatnonzero(np.diff(graph[order])) + 1])]
    return graph[first], slots[first]


def _sdrf(g: SimpleGraph, part: IntArray, rngs: list[np.random.Generator], iterations: int, tau: float,
          bound: float, num_threads: int) -> RewireResult:
    """SDRF on every graph of a batch at once, in step (``part[v]``: the
    graph of node v, 0..len(rngs) - 1, each drawing from its own rng): each
    iteration's least and greatest curvatures per graph by one sort, every
    graph's candidates scored in one call of the kernel, their additions
    and removals each one move of the adjacency and one call. Each graph's
    computations are its own, so the result is, bit for bit, that of
    rewiring the graphs one by one."""
    count = len(rngs)
    state = EdgeStore(g.num_nodes, g.edges, "balanced-forman", num_threads)
    initial = state.curvatures().copy()
    added: list[list[Change]] = [[] for _ in range(count)]
    removed: list[list[Change]] = [[] for _ in range(count)]
    targets: list[list[Target]] = [[] for _ in range(count)]
    done = np.zeros(count, dtype=np.int64)
    going = np.ones(count, dtype=bool)

    def live() -> tuple[IntArray, IntArray]:
        slots = np.flatnonzero(state.alive[:state.size])
        return slots, part[state.ends[slots, 0]]

    for step in range(1, iterations + 1):
        slots, owner = live()
        has_edges = np.zeros(count, dtype=bool)
        has_edges[owner] = True
        going &= has_edges
        if not going.any():
            break
        done[going] = step
        keep = going[owner]
        least_graphs, least_slots = _first_per_graph(owner[keep], state.curv[slots[keep]], slots[keep])
        jobs = []
        for k, at in zip(least_graphs.tolist(), least_slots.tolist(), strict=True):
            i, j = (int(v) for v in state.ends[at])
            jobs.append((k, at, i, j, float(state.curv[at]), state.candidates(i, j)))
        scored = iter(state.scores_many([(i, j, c) for _, _, i, j, _, c in jobs if c]))
        picks = []
        for k, _, _, _, before, candidates in jobs:
            if not candidates:
                continue
            scores = next(scored) - before
            weights = np.exp(tau * (scores - scores.max()))
            pick = int(rngs[k].choice(len(candidates), p=weights / weights.sum()))
            picks.append(candidates[pick])
            added[k].append((step, *candidates[pick]))
        state.add_many(picks)
        for k, at, i, j, before, candidates in jobs:
            targets[k].append((i, j, before, float(state.curv[at]) if candidates else before))
        slots, owner = live()
        keep = going[owner]
        top_graphs, top_slots = _first_per_graph(owner[keep], -state.curv[slots[keep]], slots[keep])
        above = state.curv[top_slots] > bound
        for k, at in zip(top_graphs[above].tolist(), top_slots[above].tolist(), strict=True):
            u, v = (int(x) for x in state.ends[at])
            removed[k].append((step, u, v))
        state.remove_many(top_slots[above].tolist())
        # A graph that could neither add nor remove is done.
        stuck = np.ones(count, dtype=bool)
        stuck[[k for k, *_, candidates in jobs if candidates]] = False
        stuck[top_graphs[above]] = False
        going &= ~stuck
    return _batch_result(g, state, part, count, added, removed, targets, initial, done)


def _batch_result(g: SimpleGraph, state: EdgeStore, part: IntArray, count: int, added: list[list[Change]],
                  removed: list[list[Change]], targets: list[list[Target]], initial: FloatArray,
                  done: IntArray) -> RewireResult:
    """The graphs' results one after another, in the order of their numbers."""
    slots = np.flatnonzero(state.alive[:state.size])
    by_graph = np.argsort(part[state.ends[slots, 0]], kind="stable")
    first = np.argsort(part[g.edges[:, 0]], kind="stable") if len(g.edges) else np.zeros(0, dtype=np.int64)

    def pairs(changes: list[list[Change]]) -> IntArray:
        return np.array([(u, v) for per in changes for _, u, v in per], dtype=np.int64).reshape(-1, 2)

    def steps(changes: list[list[Change]]) -> IntArray:
        return np.array([step for per in changes for step, _, _ in per], dtype=np.int64)

    flat = [t for per in targets for t in per]
    return RewireResult(np.ascontiguousarray(state.ends[slots[by_graph]]), g.node_labels(), pairs(added),
                        steps(added), pairs(removed), steps(removed),
                        np.array([(i, j) for i, j, _, _ in flat], dtype=np.int64).reshape(-1, 2),
                        np.array([b for _, _, b, _ in flat]), np.array([a for _, _, _, a in flat]),
                        initial[first], state.curv[slots[by_graph]].copy(), int(done.max(initial=0)))


def _per_graph(g: SimpleGraph, graphs: Any, seed: Any, one: Any, num_threads: int) -> RewireResult:
    """Each graph of a batch (``graphs[v]``: the graph of node v, as a
    graph-learning batch numbers them) rewired on its own, with its own
    stream of draws, the results put together in the order of the graphs'
    numbers."""
    of = _batch_of(g, graphs)
    ids = np.unique(of)
    streams = np.random.SeedSequence(seed).spawn(len(ids))
    # Nodes and edges grouped by graph once (stably, so each graph keeps its
    # order), each graph then a slice of them.
    by_node = np.argsort(of, kind="stable")
    node_bounds = np.searchsorted(of[by_node], ids, side="left").tolist() + [g.num_nodes]
    edge_graph = of[g.edges[:, 0]] if len(g.edges) else np.zeros(0, dtype=of.dtype)
    by_edge = np.argsort(edge_graph, kind="stable")
    edge_bounds = np.searchsorted(edge_graph[by_edge], ids, side="left").tolist() + [len(g.edges)]
    local = np.empty(g.num_nodes, dtype=np.int64)
    parts = []
    for k, stream in enumerate(streams):
        members = by_node[node_bounds[k]:node_bounds[k + 1]]
        local[members] = np.arange(len(members))
        inside = g.edges[by_edge[edge_bounds[k]:edge_bounds[k + 1]]]
        part = as_simple_graph(local[inside], None, len(members), num_threads)
        parts.append((members, one(part, np.random.default_rng(stream))))

    def nodes(name: str) -> IntArray:
        """The parts' pairs of nodes, in the batch's numbering."""
        return np.concatenate([members[getattr(r, name)].reshape(-1, 2) for members, r in parts] +
                              [np.zeros((0, 2), dtype=np.int64)])

    def values(name: str) -> Any:
        return np.concatenate([getattr(r, name) for _, r in parts] + [np.zeros(0)])

    return RewireResult(nodes("edges"), g.node_labels(), nodes("added"), values("added_at").astype(np.int64),
                        nodes("removed"), values("removed_at").astype(np.int64), nodes("targets"),
                        values("target_before"), values("target_after"), values("initial_curvatures"),
                        values("curvatures"), max((r.iterations for _, r in parts), default=0))


Change = tuple[int, int, int]  # iteration, and the pair's two nodes
Target = tuple[int, int, float, float]  # the edge's nodes, its curvature before and after


def _result(state: EdgeStore, g: SimpleGraph, added: list[Change], removed: list[Change], targets: list[Target],
            initial: FloatArray, done: int) -> RewireResult:
    def pairs(changes: list[Change]) -> IntArray:
        return np.array([(u, v) for _, u, v in changes], dtype=np.int64).reshape(-1, 2)

    def steps(changes: list[Change]) -> IntArray:
        return np.array([step for step, _, _ in changes], dtype=np.int64)

    return RewireResult(state.alive_edges(), g.node_labels(), pairs(added), steps(added), pairs(removed),
                        steps(removed), np.array([(i, j) for i, j, _, _ in targets], dtype=np.int64).reshape(-1, 2),
                        np.array([b for _, _, b, _ in targets]), np.array([a for _, _, _, a in targets]), initial,
                        state.curvatures().copy(), done)


def _borf(g: SimpleGraph, batches: int, add: int, remove: int, num_threads: int) -> RewireResult:
    state = EdgeStore(g.num_nodes, g.edges, "exact", num_threads, alpha=0.0)
    initial = state.curvatures().copy()
    added: list[Change] = []
    removed: list[Change] = []
    targets: list[Target] = []
    done = 0
    for batch in range(1, batches + 1):
        live = np.flatnonzero(state.alive[:state.size])
        if not len(live):
            break
        done = batch
        kappa = state.curv[live]
        low = live[np.argsort(kappa, kind="stable")[:add]]
        high = live[np.argsort(-kappa, kind="stable")[:remove]]
        current = as_simple_graph(state.alive_edges(), None, state.n, num_threads)
        plans = plans_of(current, np.ascontiguousarray(state.ends[low]), 0.0)
        for k, at in enumerate(low.tolist()):
            u, v = (int(x) for x in state.ends[at])
            before = float(state.curv[at])
            start, stop = plans.plan_indptr[k], plans.plan_indptr[k + 1]
            terms = plans.plan_mass[start:stop] * plans.plan_distance[start:stop]
            if len(terms) and terms.max() > 0:
                best = start + int(np.argmax(terms))
                p, q = int(plans.plan_sources[best]), int(plans.plan_targets[best])
                if p != q and q not in state.near[p]:
                    state.add(p, q)
                    added.append((batch, p, q))
            targets.append((u, v, before, float(state.curv[at])))
        for at in high.tolist():
            if state.alive[at]:
                u, v = (int(x) for x in state.ends[at])
                state.remove(at)
                removed.append((batch, u, v))
    return _result(state, g, added, removed, targets, initial, done)


class SDRF:
    """SDRF as a transform of graph-learning data: called with an object
    that has ``edge_index`` (``(2, E)``, numpy or a tensor) and
    ``num_nodes``, returns a shallow copy whose ``edge_index`` is the
    rewired graph's (both directions of each edge, of the input's type);
    the input is left as it was. A batch of small graphs (data with a
    ``batch`` vector) is rewired graph by graph. Edge attributes cannot
    follow new edges: data with an ``edge_attr`` is refused."""

    def __init__(self, iterations: int = 10, tau: float = 1.0, removal_bound: float = 0.5, seed: Any = None,
                 num_threads: int = 0) -> None:
        self.options = dict(iterations=iterations, tau=tau, removal_bound=removal_bound, seed=seed,
                            num_threads=num_threads)

    def __call__(self, data: Any) -> Any:
        import copy

        if getattr(data, "edge_attr", None) is not None:
            raise ValueError("SDRF: the data has edge_attr, which new edges would not have")
        index = data.edge_index
        batch = getattr(data, "batch", None)
        if batch is not None and not isinstance(batch, np.ndarray):
            batch = batch.detach().cpu().numpy() if hasattr(batch, "detach") else np.asarray(batch)
        result = rewire(edge_index=index, num_nodes=int(data.num_nodes), batch=batch, **self.options)
        out = copy.copy(data)
        rewired = result.edge_index()
        out.edge_index = index.new_tensor(rewired) if hasattr(index, "new_tensor") else rewired
        return out

    def __repr__(self) -> str:
        return f"SDRF({', '.join(f'{k}={v!r}' for k, v in self.options.items())})"
