"""The methods of quennet.curvature: each says which options apply to it,
checks what it needs, and runs its kernel over the edges in locality order."""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import _quennet
import numpy as np
import numpy.typing as npt

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, SimpleGraph, simplify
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
    """One way of computing W1 for every edge: its name, what it gives, its
    one line of help, and the options of curvature() it takes besides the
    common ones. The command line, the type hints and the docs read them
    from here."""

    name: str = ""
    help: str = ""
    # What its values are, for summaries: exact W1, or an upper bound on it.
    gives: str = ""
    # Options of curvature() that only some methods take.
    options: frozenset[str] = frozenset()
    exact: bool = False
    # Whether it reads the lazy walks (alpha, weight, walk) and gives W1.
    transport: bool = True

    @property
    def w1_column(self) -> str | None:
        """The W1 column of the CSV and of to_pandas(): what it holds (None:
        the method gives no W1)."""
        if not self.transport:
            return None
        return "w1" if self.exact else "w1_upper_bound"

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        """W1 (or its upper bound) of g's edges in locality order; the
        curvatures in that order when d(x, y) is not one hop, else None; and
        the kernel's own seconds."""
        raise NotImplementedError

    def walk_alpha(self, alpha: float) -> float:
        """The idle mass of the walks the method runs on, given the caller's."""
        return alpha

    def finished(self, kappa: FloatArray) -> FloatArray:
        """The method's curvatures from those of its walks' transport."""
        return kappa

    def threads(self, num_threads: int, num_edges: int, run_dense: bool) -> int:
        """The threads the kernel runs on (the largest batch decides)."""
        chunk = DENSE_SHELL_CHUNK if run_dense else num_edges
        return _from_graph.team_size(num_threads, min(num_edges, chunk))


class ResidualShell(Method):
    name = "residual-shell"
    help = ("residual-shell bound, hop distances searched in the graph: typically 0.03 (up to 0.1) below the exact "
            "curvature, several times faster")
    gives = "lower bounds on curvature (upper bounds on W1), residual shell"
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
    help = ("corrected fast Algorithm 1: no distances, the fastest and the loosest, typically 0.4 to 0.5 below the "
            "exact curvature")
    gives = "lower bounds on curvature (upper bounds on W1), fast Algorithm 1"

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        result = _from_graph.compute_fast_algo1(g.edges_in_locality_order(), *measures, num_threads=run.num_threads,
                                                progress=run.progress)
        return result["w1_upper_bounds"], None, result["elapsed_seconds"]


class Exact(Method):
    name = "exact"
    help = ("exact W1 by optimal transport, hop counts or edge lengths (--length) searched in the graph: the "
            "curvature itself")
    gives = "exact curvature (exact W1, optimal transport)"
    options = frozenset({"length"})
    exact = True

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        lengths = g.adjacency.lengths
        if lengths is None:
            runner = ExactRunner(g, run.num_threads)
            w1, kappa, elapsed = runner.run(None, measures, run.progress)
            return w1[g.locality], None, elapsed
        # With lengths the kernel runs on the graph relabelled for locality,
        # with the walks built there; d(x, y) is the shortest path, not the
        # edge: the kernel's curvatures.
        runner = ExactRunner(g, run.num_threads, relabel=True)
        w1, kappa, elapsed = runner.run(g.edge_lengths(), runner.measures_like(measures), run.progress)
        return w1[g.locality], kappa[g.locality], elapsed


class LinLuYau(Exact):
    """Lin, Lu and Yau's curvature (2011), the limit of kappa_alpha / (1 -
    alpha) as the idle mass alpha goes to 1. kappa_alpha is concave and
    piecewise linear in alpha, and linear from alpha = 1 / (max(deg x,
    deg y) + 1) on (Bourne, Cushing, Liu, Muench and Peyerimhoff 2018), so
    on [1/2, 1) for every edge: the limit is kappa_{1/2} / (1 - 1/2), twice
    the exact curvature of the walks keeping 1/2 at home, with no limit
    taken numerically (and, doubling being exact, the same bits as twice
    that curvature)."""

    name = "lly"
    help = ("Lin-Lu-Yau curvature, the limit of kappa_alpha / (1 - alpha) as alpha -> 1: twice the exact curvature "
            "of walks keeping 1/2 at home (alpha plays no part); hop counts or edge lengths (--length)")
    gives = "Lin-Lu-Yau curvature (exact W1 of walks keeping 1/2 at home)"

    def walk_alpha(self, alpha: float) -> float:
        return 0.5

    def finished(self, kappa: FloatArray) -> FloatArray:
        doubled: FloatArray = 2.0 * kappa
        return doubled


class ExactRunner:
    """The exact kernel over one graph's edges, as many times as the lengths
    change (a Ricci flow), in an order and a way to the distances that
    depend on the graph alone: the same bits on any machine, whatever
    memory is free. Results come in the graph's edge order.

    With ``relabel`` the kernel runs on the graph with its nodes renumbered
    in reverse Cuthill-McKee order, which puts the nodes near one another
    near in memory too: with lengths, an edge reads the balls of the nodes
    around it, and on a graph of 10^5 nodes numbered at random each read
    is a cache miss."""

    def __init__(self, g: SimpleGraph, num_threads: int, relabel: bool = False) -> None:
        self.g = g
        self.num_threads = num_threads
        self.h = g
        self.new_label: IntArray | None = None
        self.old_of_new: IntArray | None = None
        if relabel and g.num_edges:
            from scipy.sparse.csgraph import reverse_cuthill_mckee

            order = reverse_cuthill_mckee(g.adjacency.matrix().tocsr(), symmetric_mode=True)
            new_label = np.empty(g.num_nodes, dtype=np.int64)
            new_label[order] = np.arange(g.num_nodes, dtype=np.int64)
            lengths = g.edge_lengths() if g.adjacency.lengths is not None else None
            # A simple graph stays simple: the same edges, in the same order.
            self.h = simplify(g.num_nodes, np.ascontiguousarray(new_label[g.edges]), g.weights, None, num_threads,
                              lengths)
            self.new_label = new_label
            self.old_of_new = order.astype(np.int64)
        h = self.h
        # The kernel works from each edge's end of higher degree and keeps
        # that end's side from one edge to the next: edges grouped by it keep
        # a hub's side for all of its edges.
        edges = h.edges_in_locality_order()
        self.order = hub_runs(h.adjacency.indptr, edges)
        self.edges = np.ascontiguousarray(edges[self.order])
        self.threads = _from_graph.team_size(num_threads, max(g.num_edges, 1)) if g.num_edges else 0

    def measures(self, lengths: FloatArray | None, alpha: float, walk: str, exp_power: float,
                 exp_base: float) -> Measures:
        """The lazy walks, built on the graph as curvature() builds them
        (``lengths`` in the graph's edge order), on the kernel's graph."""
        a = self.g.adjacency
        spread = None
        if walk == "weight":
            spread = a.data
        elif walk == "exp":
            assert lengths is not None
            spread = exp_masses(a.indptr, self.g.adjacency_values(lengths), exp_power, exp_base)
        indptr, indices, values = _from_graph.lazy_walks(a.indptr, a.indices, spread, alpha, self.num_threads)
        return self.measures_like((indptr, indices, values))

    def measures_like(self, measures: Measures) -> Measures:
        """The graph's own measures, moved onto the kernel's graph: row by
        row in the new order, each row's nodes renamed (their order, and so
        every sum over them, kept)."""
        if self.new_label is None or self.old_of_new is None:
            return measures
        return renumbered_measures(measures, self.new_label, self.old_of_new)

    def run(self, lengths: FloatArray | None, measures: Measures,
            progress: Callable[[int, int], None]) -> tuple[FloatArray, FloatArray, float]:
        """W1 and the kernel's curvatures in the graph's edge order (lengths,
        if any, given in that order too), and the kernel's seconds."""
        scale = 0
        adjacency_lengths = None
        if lengths is not None:
            scale = length_scale(lengths)
            adjacency_lengths = self.h.adjacency_values(lengths if scale == 0 else np.ldexp(lengths, -scale))
        try:
            result = _from_graph.compute_exact(self.edges, *measures, *self.h.adjacency.int64, adjacency_lengths,
                                               num_threads=self.num_threads, progress=progress,
                                               **EXACT_DISTANCES)
        except MemoryError as error:
            # (The kernel's nodes are the renumbered graph's: named here by the graph's indices.)
            old = self.old_of_new
            raise labelled_memory_error(error, lambda v: v if old is None else int(old[v]), quote=False) from None
        back = self.h.locality[self.order]
        w1: FloatArray = _from_graph.unpermute(result["w1"], back, self.num_threads)
        kappa: FloatArray = _from_graph.unpermute(result["curvatures"], back, self.num_threads)
        if scale:
            with np.errstate(over="ignore"):
                w1 = np.ldexp(w1, scale)
        return w1, kappa, result["elapsed_seconds"]

    def curvatures(self, lengths: FloatArray, measures: Measures,
                   progress: Callable[[int, int], None]) -> FloatArray:
        """The exact curvatures on these lengths, in the graph's edge order."""
        return self.run(lengths, measures, progress)[1]


def renumbered_measures(measures: Measures, new_label: IntArray, old_of_new: IntArray) -> Measures:
    """Measures moved onto the graph renumbered by ``new_label``: row by row
    in the new order, each row's nodes renamed (their order, and so every
    sum over them, kept)."""
    indptr, indices, values = measures
    counts = np.diff(indptr)[old_of_new]
    new_indptr = np.zeros(len(indptr), dtype=np.int64)
    np.cumsum(counts, out=new_indptr[1:])
    take = np.repeat(indptr[:-1][old_of_new] - new_indptr[:-1], counts) + np.arange(new_indptr[-1])
    return new_indptr, np.ascontiguousarray(new_label[indices[take]]), np.ascontiguousarray(values[take])


MEMORY_EDGE = re.compile(r"not enough memory for the edge \((\d+), (\d+)\)(.*)", re.S)


def labelled_memory_error(error: MemoryError, label: Callable[[int], Any], quote: bool = True) -> MemoryError:
    """A kernel's MemoryError naming an edge by its node indices, naming it
    by ``label(index)`` instead (as Python shows the labels; with ``quote``
    False as plain indices still); other errors as they are."""
    found = MEMORY_EDGE.fullmatch(str(error))
    if found is None:
        return error
    u, v = label(int(found[1])), label(int(found[2]))
    return MemoryError(f"not enough memory for the edge ({u!r}, {v!r}){found[3]}" if quote else
                       f"not enough memory for the edge ({u}, {v}){found[3]}")


# Lengths whose largest lies within 2 ** +-LENGTH_RANGE go to the kernel as
# they are: its sums along paths and of mass times distance stay far from
# overflow and from subnormals at any number of edges.
LENGTH_RANGE = 511


def length_scale(lengths: FloatArray) -> int:
    """The power of two to divide the lengths by before the kernel sums
    them: 0 for lengths of ordinary size (the same bits as unscaled), else
    the one that puts the largest in [0.5, 1). Curvatures do not depend on
    a common scale; W1 is scaled back. Lengths spread so far apart that the
    shortest would not survive the scaling are refused."""
    if not len(lengths):
        return 0
    largest, least = float(lengths.max()), float(lengths.min())
    if 2.0**-LENGTH_RANGE <= largest < 2.0**LENGTH_RANGE:
        return 0
    scale = math.frexp(largest)[1]
    if math.ldexp(least, -scale) < np.finfo(np.float64).tiny:
        raise ValueError(f"edge lengths from {least!r} to {largest!r} span more than floating point can sum: "
                         "the largest may be at most about 1e307 times the least")
    return scale


# An end of this many neighbours is a hub whose marks are worth keeping.
HUB_DEGREE = 64


def no_w1(num_edges: int) -> FloatArray:
    """W1 of a method that has none: NaN for every edge, in no memory."""
    return np.broadcast_to(np.float64(np.nan), (num_edges,))


class Forman(Method):
    """The Forman-type curvatures: from degrees, triangles and 4-cycles, no
    walks and no transport (W1 is NaN)."""

    transport = False
    # Whether the kernel marks neighbours (and so gains from hub runs).
    marks = True

    def w1(self, g: SimpleGraph, measures: Measures, run: Run) -> Outcome:
        edges = g.edges_in_locality_order()
        weights = g.adjacency.data if "weight" in self.options and g.weights is not None else None
        kappa: FloatArray
        if self.marks and len(edges) and np.diff(g.adjacency.indptr).max() >= HUB_DEGREE:
            # Grouped by the end of more neighbours, whose marks the kernel
            # keeps from one edge to the next: a hub's edges cost their
            # other ends. (Without hubs the sort would cost more than it saves.)
            order = hub_runs(g.adjacency.indptr, edges)
            result = _from_graph.compute_forman(np.ascontiguousarray(edges[order]), *g.adjacency.int64, self.name,
                                                weights, num_threads=run.num_threads, progress=run.progress)
            kappa = np.empty(len(edges))
            kappa[order] = result["curvatures"]
        else:
            result = _from_graph.compute_forman(edges, *g.adjacency.int64, self.name, weights,
                                                num_threads=run.num_threads, progress=run.progress)
            kappa = result["curvatures"]
        return no_w1(len(edges)), kappa, result["elapsed_seconds"]


class PlainForman(Forman):
    name = "forman"
    help = ("Forman's curvature, 4 - deg(x) - deg(y), or with --weighted Sreejith et al.'s weighted form: "
            "combinatorial, the fastest")
    gives = "Forman curvature"
    options = frozenset({"weight"})
    marks = False


class AugmentedForman(Forman):
    name = "augmented-forman"
    help = "augmented Forman curvature, 4 - deg(x) - deg(y) + 3 triangles: combinatorial"
    gives = "augmented Forman curvature"


class BalancedForman(Forman):
    name = "balanced-forman"
    help = ("balanced Forman curvature (Topping et al. 2022) from triangles and 4-cycles without a diagonal: "
            "combinatorial, used to rewire graphs against over-squashing")
    gives = "balanced Forman curvature"


def hub_runs(indptr: IntArray, edges: IntArray) -> IntArray:
    """A stable order of the edges grouped by their end of more neighbours
    (the smaller on a tie)."""
    degree = np.diff(indptr)
    u, v = edges[:, 0], edges[:, 1]
    from_v = (degree[v] > degree[u]) | ((degree[v] == degree[u]) & (v < u))
    order: IntArray = np.argsort(np.where(from_v, v, u), kind="stable")
    return order


# How the exact kernel gets its distances with lengths: from every node's
# ball wherever both ends of an edge have few neighbours, and from rows of
# every distance only where the graph alone says they pay within the
# kernel's own budget; never by the memory free at the moment, which would
# let the last bits of a result depend on the machine's state.
EXACT_DISTANCES: dict[str, Any] = {"node_balls": True}


METHODS: dict[str, Method] = {m.name: m for m in (Exact(), ResidualShell(), FastAlgo1(), PlainForman(),
                                                  AugmentedForman(), BalancedForman(), LinLuYau())}
DEFAULT_METHOD = "exact"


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
