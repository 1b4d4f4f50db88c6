"""The methods of quennet.curvature: each says which options apply to it,
checks what it needs, and runs its kernel over the edges in locality order."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import _quennet
import numpy as np
import numpy.typing as npt

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, SimpleGraph
from quennet._progress import Bar
from quennet.measures import Measures, exp_masses

# Edges per call of the matrix kernel, which cannot be interrupted: each call
# then takes about a second or less, so the progress bar moves and Ctrl-C is
# answered.
DENSE_SHELL_CHUNK = 1 << 16


# W1 in locality order, the curvatures there (None: 1 - W1), the kernel's seconds.
Outcome = tuple[FloatArray, FloatArray | None, float]


@dataclass(frozen=True)
class Run:
    """What a method needs besides the graph and the measures."""

    l_shell: int
    rbar_mode: str
    num_threads: int
    matrix: npt.NDArray[np.float64] | None
    bar: Bar

    def progress(self, done: int, total: int) -> None:
        self.bar.advance_to(done)


class Method:
    """One way of computing W1 for every edge."""

    name: str = ""
    # Options of curvature() that only some methods take.
    options: frozenset[str] = frozenset()
    exact: bool = False

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        """W1 (or its upper bound) of g's edges in locality order; the
        curvatures in that order when d(x, y) is not one hop, else None; and
        the kernel's own seconds."""
        raise NotImplementedError

    def threads(self, num_threads: int, num_edges: int, run_dense: bool) -> int:
        """The threads the kernel runs on (the largest batch decides)."""
        chunk = DENSE_SHELL_CHUNK if run_dense else num_edges
        return _from_graph.team_size(num_threads, min(num_edges, chunk))


class ResidualShell(Method):
    name = "residual-shell"
    options = frozenset({"l_shell", "rbar_mode", "distances"})

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        edges = g.edges_in_locality_order()
        if run.matrix is None:
            result = _from_graph.compute_residual_shell(
                edges, *measures, *g.adjacency.int64, l_shell=run.l_shell, rbar_mode=run.rbar_mode,
                num_threads=run.num_threads, progress=run.progress)
            return result["w1_upper_bounds"], None, result["elapsed_seconds"]
        indptr, indices, values = measures
        matrix = run.matrix

        def dense(chunk: IntArray) -> Any:
            return _quennet.compute_residual_shell(chunk, indptr, indices, values, matrix, l_shell=run.l_shell,
                                                   rbar_mode=run.rbar_mode, num_threads=run.num_threads)

        w1, elapsed = in_chunks(dense, edges, DENSE_SHELL_CHUNK, run.bar)
        return w1, None, elapsed


class FastAlgo1(Method):
    name = "fast-algo1"

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        result = _from_graph.compute_fast_algo1(g.edges_in_locality_order(), *measures, num_threads=run.num_threads,
                                                progress=run.progress)
        return result["w1_upper_bounds"], None, result["elapsed_seconds"]


class Exact(Method):
    name = "exact"
    options = frozenset({"length"})
    exact = True

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        runner = ExactRunner(g, run.num_threads)
        w1, kappa, elapsed = runner.in_locality_order(g.adjacency.lengths, measures, run.progress)
        # With lengths d(x, y) is the shortest path, not the edge: the kernel's curvatures.
        return w1, kappa if g.adjacency.lengths is not None else None, elapsed


class ExactRunner:
    """The exact kernel over one graph's edges, as many times as the lengths
    change (a Ricci flow), in an order and a way to the distances that
    depend on the graph alone: the same bits on any machine, whatever
    memory is free."""

    def __init__(self, g: SimpleGraph, num_threads: int) -> None:
        self.g = g
        self.num_threads = num_threads
        # The kernel works from each edge's end of higher degree and keeps
        # that end's side from one edge to the next: edges grouped by it keep
        # a hub's side for all of its edges.
        edges = g.edges_in_locality_order()
        degree = np.diff(g.adjacency.indptr)
        u, v = edges[:, 0], edges[:, 1]
        from_v = (degree[v] > degree[u]) | ((degree[v] == degree[u]) & (v < u))
        self.order = np.argsort(np.where(from_v, v, u), kind="stable")
        self.edges = np.ascontiguousarray(edges[self.order])
        self.threads = _from_graph.team_size(num_threads, max(g.num_edges, 1)) if g.num_edges else 0

    def measures(self, lengths: FloatArray | None, alpha: float, walk: str, exp_power: float,
                 exp_base: float) -> Measures:
        a = self.g.adjacency
        spread = None
        if walk == "weight":
            spread = a.data
        elif walk == "exp":
            assert lengths is not None
            spread = exp_masses(a.indptr, self.g.adjacency_values(lengths), exp_power, exp_base)
        indptr, indices, values = _from_graph.lazy_walks(a.indptr, a.indices, spread, alpha, self.num_threads)
        return indptr, indices, values

    def in_locality_order(self, adjacency_lengths: FloatArray | None, measures: Measures,
                          progress: Callable[[int, int], None]) -> tuple[FloatArray, FloatArray, float]:
        """W1 and the kernel's curvatures in the graph's locality order, and
        the kernel's seconds."""
        result = _from_graph.compute_exact(self.edges, *measures, *self.g.adjacency.int64, adjacency_lengths,
                                           num_threads=self.num_threads, progress=progress,
                                           **EXACT_DISTANCES)
        w1: FloatArray = _from_graph.unpermute(result["w1"], self.order, self.num_threads)
        kappa: FloatArray = _from_graph.unpermute(result["curvatures"], self.order, self.num_threads)
        return w1, kappa, result["elapsed_seconds"]

    def curvatures(self, lengths: FloatArray, measures: Measures,
                   progress: Callable[[int, int], None]) -> FloatArray:
        """The exact curvatures on these lengths (one per edge in the graph's
        order), in the graph's order."""
        _, kappa, _ = self.in_locality_order(self.g.adjacency_values(lengths), measures, progress)
        out: FloatArray = _from_graph.unpermute(kappa, self.g.locality, self.num_threads)
        return out


# How the exact kernel gets its distances with lengths: from every node's
# ball wherever both ends of an edge have few neighbours, and from rows of
# every distance only where the graph alone says they pay within the
# kernel's own budget; never by the memory free at the moment, which would
# let the last bits of a result depend on the machine's state.
EXACT_DISTANCES: dict[str, Any] = {"node_balls": True}


METHODS: dict[str, Method] = {m.name: m for m in (ResidualShell(), FastAlgo1(), Exact())}


def in_chunks(call: Callable[[IntArray], Any], edges: IntArray, size: int, bar: Bar) -> tuple[FloatArray, float]:
    """Results do not depend on the chunks: every edge's bound is its own."""
    w1 = np.empty(len(edges))
    elapsed = 0.0
    for start in range(0, len(edges), size):
        result = call(edges[start:start + size])
        w1[start:start + size] = result["w1_upper_bounds"]
        elapsed += result["elapsed_seconds"]
        bar.update(len(result["w1_upper_bounds"]))
    return w1, elapsed
