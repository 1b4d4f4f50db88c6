"""Discrete Ricci flow on the exact curvature, in the conventions of Ni, Lin,
Luo and Gao ("Community detection on networks with Ricci flow", Scientific
Reports 9:9984, 2019): edges of negative curvature (the bridges between
communities) grow, those inside communities shrink.

Each iteration takes every edge's length w to ``w - step * kappa * w``,
scales each connected component's lengths to sum to its number of edges,
and computes the exact curvatures again on the new lengths (walks with idle
mass ``alpha`` and neighbour masses in proportion to ``exp_base **
-(length ** exp_power)``, distances the shortest-path lengths). The graph,
its edge order and components are built once; each iteration is a few
array operations and one call of the compiled exact kernel.
"""

from __future__ import annotations

import math
import time
import warnings
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from quennet._graph import FloatArray, IntArray, SimpleGraph, as_simple_graph
from quennet._progress import Bar
from quennet.curvature import EdgeValues, check_int32, label_pairs, set_edge_values
from quennet.measures import check_alpha, check_walk
from quennet.methods import ExactRunner, labelled_memory_error

if TYPE_CHECKING:
    import pandas as pd


@dataclass(frozen=True)
class FlowState:
    """What a surgery sees: the edges (node indices, and their labels through
    ``nodes``) with the lengths just updated and the curvatures that moved
    them; ``iteration`` counts from 1. The arrays are the surgery's own
    copies: writing into them changes neither the flow nor its result."""

    iteration: int
    edges: IntArray
    nodes: Sequence[Hashable]
    lengths: FloatArray
    curvatures: FloatArray

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)


@dataclass(frozen=True)
class RicciFlowResult:
    """A Ricci flow's outcome, aligned with the graph's edges (as
    :func:`quennet.curvature` gives them).

    ``lengths`` and ``curvatures`` are the final lengths and the exact
    curvatures on them; ``initial_lengths`` the lengths the flow started
    from. ``iterations`` counts the updates run and ``converged`` says
    whether the flow stopped because the largest minus the smallest
    curvature fell below ``delta`` (else it ran out of iterations). The
    per-iteration arrays have ``iterations + 1`` entries, the first for the
    starting lengths: the least, largest and mean curvature and the seconds
    each took, and ``held`` how many lengths the iteration held at the
    floor (``length_floor`` times their component's mean length; 0 for the
    starting lengths). ``length_history`` and ``curvature_history`` are
    ``(iterations + 1, E)`` arrays with ``keep_history=True``, else None.
    ``weights`` are the graph's edge weights when the flow was given
    ``weight`` (merged edges add up), else None. The arrays are read-only
    and the result's own.
    """

    edges: IntArray
    nodes: Sequence[Hashable]
    lengths: FloatArray
    curvatures: FloatArray
    initial_lengths: FloatArray
    iterations: int
    converged: bool
    min_curvature: FloatArray
    max_curvature: FloatArray
    mean_curvature: FloatArray
    seconds: FloatArray
    length_history: FloatArray | None
    curvature_history: FloatArray | None
    num_threads: int
    held: IntArray
    weights: FloatArray | None = None

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)

    def as_dict(self) -> EdgeValues:
        """{(u, v): length} with the caller's labels, for either orientation."""
        return EdgeValues(self.edge_labels(), self.lengths.tolist())

    def to_pandas(self) -> pd.DataFrame:
        """One row per edge: source, target, length, curvature."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_pandas needs pandas: pip install 'quennet[pandas]'") from None
        labels = self.edge_labels()
        return pd.DataFrame({"source": [u for u, _ in labels], "target": [v for _, v in labels],
                             "length": self.lengths, "curvature": self.curvatures})

    def set_edge_attributes(self, graph: Any, length: str | None = "ricci_length",
                            curvature: str | None = "ricci_curvature") -> None:
        """Stores the final lengths and curvatures on every edge of networkx
        graph ``graph`` between the two nodes (both directions of a directed
        graph, every key of a multigraph); None leaves that one out."""
        labels = self.edge_labels()
        if length is not None:
            set_edge_values(graph, labels, self.lengths, length)
        if curvature is not None:
            set_edge_values(graph, labels, self.curvatures, curvature)


def check_positive_number(name: str, value: Any, allow_zero: bool = False) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {value!r}") from None
    if not math.isfinite(number) or number < 0 or (number == 0 and not allow_zero):
        least = "at least 0" if allow_zero else "above 0"
        raise ValueError(f"{name} must be finite and {least}, not {value!r}")
    return number


def check_flow_numbers(iterations: Any, step: Any, delta: Any, length_floor: Any,
                       alpha: Any) -> tuple[int, float, float, float, float]:
    """The flow's numbers checked, as every way of running it takes them."""
    iterations = check_int32("iterations", iterations, 0)
    step = check_positive_number("step", step)
    delta = check_positive_number("delta", delta, allow_zero=True)
    length_floor = check_positive_number("length_floor", length_floor, allow_zero=True)
    if length_floor >= 1:
        raise ValueError(f"length_floor must be below 1 (a share of the mean length), not {length_floor!r}")
    return iterations, step, delta, length_floor, check_alpha(alpha)


def ricci_flow(graph: Any, iterations: int = 20, *, length: Any = None, alpha: float = 0.5, step: float = 1.0,
               delta: float = 1e-4, walk: str = "exp", weight: Any = None, exp_power: float = 2.0,
               exp_base: float = math.e, surgery: Callable[[FlowState], Any] | None = None,
               surgery_every: int = 1, keep_history: bool = False, length_floor: float = 1e-10,
               num_nodes: int | None = None, nodes: Sequence[Hashable] | None = None, num_threads: int = 0,
               progress: bool = False) -> RicciFlowResult:
    """Runs discrete Ricci flow on ``graph`` and returns its lengths and
    curvatures.

    Lengths start from ``length`` (an edge attribute, a column, one value
    per edge or a true value for a sparse matrix's entries, as
    :func:`quennet.curvature` takes it; 1 on every edge by default). Each of
    at most ``iterations`` iterations takes every length w to ``w - step *
    kappa * w``, scales the lengths of each connected component to sum to
    its number of edges, and computes the exact curvatures again. The flow
    stops early once the largest minus the smallest curvature is below
    ``delta``.

    The walks keep ``alpha`` on their node and spread the rest in proportion
    to ``exp_base ** -(length ** exp_power)`` (``walk="exp"``, recomputed
    from the lengths at every iteration), evenly (``"uniform"``) or in
    proportion to ``weight`` (``"weight"``).

    Lengths the update sends towards 0 (the edges of pendant trees, of
    twins, whose curvature reaches 1) are held at ``length_floor`` times
    their component's mean length before the scaling, counted per
    iteration in the result's ``held``, with one warning. A component all
    of whose lengths would fall there (a lone edge, of curvature 1) keeps
    its lengths. Lengths may grow without bound: the walks are computed
    relative to each node's nearest neighbour.

    ``surgery``, when given, is called every ``surgery_every`` iterations,
    after the update and before the curvatures, with a :class:`FlowState`,
    and returns the lengths to go on with (one finite positive value per
    edge, taken as they are).

    ``nodes`` names the nodes 0..n-1 of an edge array in messages and in
    the result (the labels of the file it came from). A length that an
    update would make negative or not finite is a ValueError naming the
    edge in the caller's labels, the iteration and the step. Results are
    the same, bit for bit, on any number of threads.
    """
    iterations, step, delta, length_floor, alpha = check_flow_numbers(iterations, step, delta, length_floor, alpha)
    surgery_every = check_int32("surgery_every", surgery_every, 1)
    num_threads = check_int32("num_threads", num_threads, -(2**31))
    if surgery is not None and not callable(surgery):
        raise TypeError(f"surgery must be callable, not {type(surgery).__name__}")
    walk = check_walk(walk, weight, length if length is not None else True)
    g = as_simple_graph(graph, weight, num_nodes, num_threads, length)
    labels = g.node_labels() if nodes is None else nodes
    if len(labels) != g.num_nodes:
        raise ValueError(f"nodes must name every node ({g.num_nodes}), not {len(labels)}")
    runner = ExactRunner(g, num_threads, relabel=True)
    lengths = g.edge_lengths() if length is not None and g.num_edges else np.ones(g.num_edges)
    flow = _Flow(g, labels, runner, alpha, walk, exp_power, exp_base, num_threads)
    edges = _own(g.edges)
    if g.num_edges == 0:
        empty = _own(np.zeros(0))
        return RicciFlowResult(edges, labels, empty, empty, empty, 0, True, empty, empty, empty, empty,
                               _own(np.zeros((1, 0))) if keep_history else None,
                               _own(np.zeros((1, 0))) if keep_history else None, 0,
                               _own(np.zeros(1, dtype=np.int64)), None if g.weights is None else _own(g.weights))
    initial = lengths.copy()
    history: list[tuple[FloatArray, FloatArray]] = []
    figures: list[tuple[float, float, float, float]] = []
    held = [0]
    with Bar(progress, "ricci flow", total=(iterations + 1) * g.num_edges, unit="edge", unit_scale=True) as bar:
        def record(started: float, kappa: FloatArray) -> bool:
            low, high = float(kappa.min()), float(kappa.max())
            figures.append((low, high, float(kappa.mean()), time.perf_counter() - started))
            if keep_history:
                history.append((lengths.copy(), kappa.copy()))
            return high - low < delta

        started = time.perf_counter()
        kappa = flow.curvatures(lengths, bar, 0)
        converged = record(started, kappa)
        done = 0
        while not converged and done < iterations:
            done += 1
            started = time.perf_counter()
            updated, count = flow.update.next_lengths(lengths, kappa, step, length_floor, done)
            held.append(count)
            if surgery is not None and done % surgery_every == 0:
                updated = flow.after_surgery(surgery, FlowState(done, g.edges.copy(), labels, updated.copy(),
                                                                kappa.copy()), done)
            lengths = updated
            kappa = flow.curvatures(lengths, bar, done * g.num_edges)
            converged = record(started, kappa)
    warn_held(held, length_floor)
    low, high, mean, seconds = (_own(np.array(column)) for column in zip(*figures, strict=True))
    return RicciFlowResult(
        edges, labels, _own(lengths), _own(kappa), _own(initial), done, converged, low, high, mean, seconds,
        _own(np.stack([h[0] for h in history])) if keep_history else None,
        _own(np.stack([h[1] for h in history])) if keep_history else None, runner.threads,
        _own(np.array(held, dtype=np.int64)), None if g.weights is None else _own(g.weights))


def warn_held(held: Sequence[int], length_floor: float) -> None:
    """One warning for a flow that held lengths at the floor, to its caller."""
    if any(held):
        first = next(i for i, count in enumerate(held) if count)
        warnings.warn(f"ricci_flow: {max(held)} edge lengths fell below length_floor ({length_floor!r} times their "
                      f"component's mean length) and were held there, from iteration {first} on (counts per "
                      "iteration in the result's held)", RuntimeWarning, stacklevel=3)


def _own(values: Any) -> Any:
    """A read-only array of the result's own (a copy wherever the caller or
    the graph could still hold the memory)."""
    out = np.array(values, copy=True)
    out.flags.writeable = False
    return out


class _Flow:
    """The graph's parts that every iteration reuses."""

    def __init__(self, g: SimpleGraph, labels: Sequence[Hashable], runner: ExactRunner, alpha: float, walk: str,
                 exp_power: float, exp_base: float, num_threads: int) -> None:
        from scipy.sparse.csgraph import connected_components

        self.g = g
        self.labels = labels
        self.runner = runner
        self.alpha = alpha
        self.walk = walk
        self.exp_power = exp_power
        self.exp_base = exp_base
        self.num_threads = num_threads
        if g.num_edges:
            _, parts = connected_components(g.adjacency.matrix(), directed=False)
            component = parts[g.edges[:, 0]]
            self.update = FlowUpdate(g.edges, labels, component, np.bincount(component).astype(np.float64))
        # Walks that do not depend on the lengths are built once.
        self.fixed_measures = None if walk == "exp" else runner.measures(None, alpha, walk, exp_power, exp_base)

    def curvatures(self, lengths: FloatArray, bar: Bar, offset: int) -> FloatArray:
        measures = self.fixed_measures or self.runner.measures(lengths, self.alpha, self.walk, self.exp_power,
                                                               self.exp_base)
        try:
            return self.runner.curvatures(lengths, measures, lambda done, total: bar.advance_to(offset + done))
        except MemoryError as error:
            raise labelled_memory_error(error, lambda v: self.labels[v]) from None

    def after_surgery(self, surgery: Callable[[FlowState], Any], state: FlowState, iteration: int) -> FloatArray:
        returned = surgery(state)
        try:
            values = np.asarray(returned, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"ricci_flow: iteration {iteration}: surgery must return one length per edge, not "
                            f"{type(returned).__name__}") from None
        if values.shape != (self.g.num_edges,):
            raise ValueError(f"ricci_flow: iteration {iteration}: surgery must return one length per edge "
                             f"({self.g.num_edges}), not shape {values.shape}")
        bad = ~(np.isfinite(values) & (values > 0))
        if bad.any():
            i = int(np.argmax(bad))
            u, v = label_pairs(self.g.edges[i:i + 1], self.labels)[0]
            raise ValueError(f"ricci_flow: iteration {iteration}: surgery gave edge ({u!r}, {v!r}) length "
                             f"{float(values[i])!r}; lengths must be finite and positive")
        return values.copy()


class FlowUpdate:
    """One iteration's new lengths from the last ones and their curvatures:
    the update, the floor and the scaling of each component, every figure
    from per-edge arrays (the graph's edges, each edge's component, each
    component's edge count) and the same numpy operations wherever the
    curvatures were computed."""

    def __init__(self, edges: IntArray, labels: Sequence[Hashable], component: IntArray,
                 edge_count: FloatArray) -> None:
        self.edges = edges
        self.labels = labels
        self.component = component
        self.edge_count = edge_count

    def next_lengths(self, lengths: FloatArray, kappa: FloatArray, step: float, floor: float,
                     iteration: int) -> tuple[FloatArray, int]:
        """The lengths of iteration ``iteration`` and how many were held at the floor."""
        updated = lengths - step * kappa * lengths
        self.check_lengths(updated, lengths, kappa, step, iteration, "the update", zero=floor > 0)
        updated, count = self.floored(updated, lengths, floor)
        updated = self.normalised(updated)
        self.check_lengths(updated, lengths, kappa, step, iteration, "the scaling of its component")
        return updated, count

    def floored(self, updated: FloatArray, lengths: FloatArray, floor: float) -> tuple[FloatArray, int]:
        """The update with every length below ``floor`` times its component's
        mean (before the update) held there, and how many were; a component
        all of whose lengths would be held keeps the ones it had."""
        means = self.component_means(lengths)
        least = floor * means[self.component]
        low = updated < least
        gone = updated <= least
        if not gone.any():
            return updated, 0
        held_edges = np.bincount(self.component[gone], minlength=len(self.edge_count))
        whole = (held_edges == self.edge_count)[self.component]
        out = np.where(low, least, updated)
        out[whole] = lengths[whole]
        return out, int(np.count_nonzero(low & ~whole))

    def component_means(self, lengths: FloatArray) -> FloatArray:
        """Each component's mean length, its sum taken relative to the
        component's largest wherever the plain sum would overflow."""
        count = np.maximum(self.edge_count, 1)
        totals = np.bincount(self.component, weights=lengths, minlength=len(self.edge_count)).astype(np.float64)
        if np.all(np.isfinite(totals)):
            plain: FloatArray = totals / count
            return plain
        largest = np.ones(len(self.edge_count))
        np.maximum.at(largest, self.component, lengths)
        scaled = np.bincount(self.component, weights=lengths / largest[self.component], minlength=len(largest))
        out: FloatArray = np.where(np.isfinite(totals), totals / count, scaled / count * largest)
        return out

    def normalised(self, lengths: FloatArray) -> FloatArray:
        """Each component's lengths scaled to sum to its number of edges."""
        totals = np.bincount(self.component, weights=lengths, minlength=len(self.edge_count))
        if np.all(np.isfinite(totals)):
            # (Components of isolated nodes have neither edges nor lengths.)
            scale = np.divide(self.edge_count, totals, out=np.ones_like(totals), where=self.edge_count > 0)
            scaled: FloatArray = lengths * scale[self.component]
            return scaled
        # Lengths so long that a sum overflows: each component's taken
        # relative to its largest first.
        largest = np.ones(len(self.edge_count))
        np.maximum.at(largest, self.component, lengths)
        relative = lengths / largest[self.component]
        within = np.bincount(self.component, weights=relative, minlength=len(largest))
        scale = np.divide(self.edge_count, within, out=np.ones_like(within), where=self.edge_count > 0)
        out: FloatArray = relative * scale[self.component]
        return out

    def check_lengths(self, updated: FloatArray, lengths: FloatArray, kappa: FloatArray, step: float,
                      iteration: int, where: str, zero: bool = False) -> None:
        """Refuses lengths that are not finite, negative, or (unless ``zero``,
        which the floor then lifts) 0."""
        bad = ~(np.isfinite(updated) & ((updated >= 0) if zero else (updated > 0)))
        if not bad.any():
            return
        i = int(np.argmax(bad))
        u, v = label_pairs(self.edges[i:i + 1], self.labels)[0]
        raise ValueError(f"ricci_flow: iteration {iteration}: {where} would give edge ({u!r}, {v!r}) length "
                         f"{float(updated[i])!r} (its length {float(lengths[i])!r}, curvature {float(kappa[i])!r}, "
                         f"step {step!r}); lengths must stay finite and positive: take a smaller step")
