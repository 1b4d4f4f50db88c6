"""From a graph to edge curvatures in one call."""

from __future__ import annotations

import math
import operator
from collections.abc import Hashable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, cast

import numpy as np
import numpy.typing as npt

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, SimpleGraph, as_simple_graph
from quennet._progress import Bar
from quennet.measures import Measures, check_alpha, check_walk, measures_of
from quennet.methods import DEFAULT_METHOD as DEFAULT
from quennet.methods import METHODS as METHOD_OBJECTS
from quennet.methods import Method as MethodObject
from quennet.methods import Run

if TYPE_CHECKING:
    import pandas as pd

# The registry's names, for type checkers (a test holds the two equal).
Method = Literal["exact", "residual-shell", "fast-algo1"]
METHODS: tuple[str, ...] = tuple(METHOD_OBJECTS)
DEFAULT_METHOD: Method = cast(Method, DEFAULT)
RBAR_MODES: tuple[str, ...] = ("local-max", "global-diam")

INT32_MAX = 2**31 - 1


class EdgeValues(Mapping[tuple[Hashable, Hashable], float]):
    """{(u, v): value} by the caller's node labels; an undirected edge
    answers in either orientation."""

    def __init__(self, edges: Sequence[tuple[Hashable, Hashable]], values: Sequence[float]) -> None:
        self._values = dict(zip(edges, values, strict=True))

    def __getitem__(self, edge: tuple[Hashable, Hashable]) -> float:
        try:
            return self._values[edge]
        except KeyError:
            u, v = edge
            return self._values[(v, u)]

    def __contains__(self, edge: object) -> bool:
        if not isinstance(edge, tuple) or len(edge) != 2:
            return False
        return edge in self._values or (edge[1], edge[0]) in self._values

    def __iter__(self) -> Iterator[tuple[Hashable, Hashable]]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __repr__(self) -> str:
        return f"EdgeValues({self._values!r})"


@dataclass(frozen=True)
class CurvatureResult:
    """Curvature of every edge of a simple undirected graph.

    ``edges[i]`` is edge i as node indices 0..n-1 and ``nodes[j]`` the
    caller's label of node j, so edge i joins ``nodes[edges[i, 0]]`` and
    ``nodes[edges[i, 1]]``. ``w1`` and ``curvatures`` hold one float64 per
    edge: with method "exact", W1 and the curvature themselves; with the
    bounds, upper bounds on W1 and so lower bounds on the curvature.
    ``w1_upper_bounds`` is another name for ``w1``. ``num_threads`` is the
    number of threads the kernel ran on.
    """

    edges: IntArray
    nodes: Sequence[Hashable]
    w1: FloatArray
    curvatures: FloatArray
    method: str
    elapsed_seconds: float
    num_threads: int

    @property
    def w1_upper_bounds(self) -> FloatArray:
        """``w1`` by the name it had when every method gave a bound."""
        return self.w1

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)

    def as_dict(self) -> EdgeValues:
        """{(u, v): curvature} with the caller's labels, for either orientation."""
        return EdgeValues(self.edge_labels(), self.curvatures.tolist())

    def to_pandas(self) -> pd.DataFrame:
        """One row per edge: source, target, w1 (exact) or w1_upper_bound
        (the bounds), curvature."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_pandas needs pandas: pip install 'quennet[pandas]'") from None
        labels = self.edge_labels()
        return pd.DataFrame({"source": [u for u, _ in labels], "target": [v for _, v in labels],
                             METHOD_OBJECTS[self.method].w1_column: self.w1, "curvature": self.curvatures})


def check_int32(name: str, value: Any, lowest: int) -> int:
    """An int (or anything with __index__) in [lowest, 2**31 - 1]."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__} {value!r}") from None
    if not lowest <= number <= INT32_MAX:
        raise ValueError(f"{name} must lie in [{lowest}, {INT32_MAX}], not {number}")
    return number


@dataclass(frozen=True)
class Options:
    method: str
    alpha: float
    l_shell: int
    rbar_mode: str
    num_threads: int


def check_options(method: Any, alpha: Any, l_shell: Any, rbar_mode: Any, num_threads: Any) -> Options:
    """Every option checked before anything is computed; options that only
    some methods take are refused with the others."""
    if method not in METHOD_OBJECTS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    takes = METHOD_OBJECTS[method].options
    for name, value in (("l_shell", l_shell), ("rbar_mode", rbar_mode)):
        if value is not None and name not in takes:
            raise ValueError(f"{name} applies to method='residual-shell' only, not to {method!r}")
    if rbar_mode is not None and rbar_mode not in RBAR_MODES:
        raise ValueError(f"rbar_mode must be one of {', '.join(RBAR_MODES)}, not {rbar_mode!r}")
    return Options(method, check_alpha(alpha), check_int32("l_shell", 2 if l_shell is None else l_shell, 0),
                   rbar_mode or "local-max", check_int32("num_threads", num_threads, -INT32_MAX - 1))


def check_distances(distances: Any, num_nodes: int) -> npt.NDArray[np.float64]:
    matrix = np.asarray(distances, dtype=np.float64)
    if matrix.shape != (num_nodes, num_nodes):
        raise ValueError(f"distances must be a {num_nodes} x {num_nodes} matrix, not shape {matrix.shape}")
    finite = matrix[np.isfinite(matrix)]
    if np.any(finite < 0) or np.any(finite != np.floor(finite)):
        raise ValueError("distances must be whole numbers of hops (or inf) for the residual shell: it charges each "
                         "pair its distance truncated to an integer, which bounds W1 from above only when the "
                         "distances are integers; numpy.ceil(distances) keeps a bound")
    return matrix


def curvature(graph: Any, method: Method = DEFAULT_METHOD, alpha: float = 0.5, l_shell: int | None = None,
              rbar_mode: str | None = None, num_threads: int = 0, progress: bool = False, weight: Any = None,
              num_nodes: int | None = None, *, distances: Any = None, length: Any = None, walk: str | None = None,
              exp_power: float = 2.0, exp_base: float = math.e) -> CurvatureResult:
    """The Ollivier curvature of every edge, 1 - W1 / d(x, y), from the
    transport distance W1 between the lazy random walks (mass ``alpha`` kept
    on each node) at its two ends; or, with the bounds, upper bounds on W1
    and the lower bounds on the curvature that follow.

    ``method``:

    - ``"exact"`` (default): exact W1 by optimal transport, with hop
      distances (or, with ``length``, shortest-path lengths) searched in the
      graph (no limit on the edges, and no n x n matrix but, with
      ``length``, rows of every distance where the graph alone says they
      pay): the curvature itself.
    - ``"residual-shell"``: the residual-shell bound, with hop distances
      searched in the graph itself (no n x n matrix), or read from
      ``distances`` when given (a dense n x n matrix of whole hop counts).
      ``l_shell`` (default 2) and ``rbar_mode`` (default "local-max") apply
      to it only.
    - ``"fast-algo1"``: the corrected fast Algorithm 1 bound, the fastest and
      the loosest; needs no distances.

    ``graph`` is an (E, 2) integer edge array (nodes 0..n-1), a scipy sparse
    adjacency matrix, a networkx graph or a pandas DataFrame of labelled
    edges ("source" and "target" columns, or the first two). It is taken as
    simple and undirected: each pair of distinct nodes joined in either
    direction, under any key, is one edge, in the orientation first met; the
    weights of merged edges add up, their lengths the shortest; self-loops
    are dropped. A scipy matrix is read as an adjacency matrix, not a list
    of edges: ``a[u, v]`` and ``a[v, u]`` are the same edge, twice over in
    a symmetric matrix, so it takes the larger of the two rather than their
    sum.

    The walks: ``walk="uniform"`` spreads ``1 - alpha`` evenly over the
    neighbours (the default without ``weight``); ``"weight"`` in proportion
    to ``weight`` (the default with it); ``"exp"`` in proportion to
    ``exp_base ** -(length ** exp_power)`` (2 and e by default: the
    convention of exact-transport curvature on weighted graphs). ``weight``
    and ``length`` are an edge attribute (networkx), a column (DataFrame),
    one value per edge (edge array) or a true value to use the matrix's
    entries (scipy). Distances are hop counts unless ``length`` is given,
    which only ``method="exact"`` takes. ``progress`` shows a bar on
    standard error.
    """
    options = check_options(method, alpha, l_shell, rbar_mode, num_threads)
    chosen = METHOD_OBJECTS[options.method]
    if distances is not None and "distances" not in chosen.options:
        raise ValueError(f"distances apply to method='residual-shell' only, not to {options.method!r}")
    if length is not None and "length" not in chosen.options:
        raise ValueError(f"length (edge lengths) applies to method='exact' only, not to {options.method!r}: the "
                         "bounds hold for hop counts")
    walk = check_walk(walk, weight, length)
    g = as_simple_graph(graph, weight, num_nodes, options.num_threads, length)
    matrix = None if distances is None else check_distances(distances, g.num_nodes)
    if g.num_edges == 0:
        empty = np.zeros(0)
        return CurvatureResult(g.edges, g.node_labels(), empty, empty.copy(), options.method, 0.0, 0)
    with Bar(progress, f"curvature ({options.method})", total=g.num_edges, unit="edge", unit_scale=True) as bar:
        run = Run(options.l_shell, options.rbar_mode, options.num_threads, matrix, bar)
        # The measures are the kernel's alone: gone before the results are put together.
        w1, kappa, elapsed = run_kernel(g, measures_of(g, options.alpha, options.num_threads, walk, exp_power,
                                                       exp_base), chosen, run)
    return CurvatureResult(g.edges, g.node_labels(), w1, kappa, options.method, elapsed,
                           chosen.threads(options.num_threads, g.num_edges, matrix is not None))


Outcome = tuple[FloatArray, FloatArray, float]


def run_kernel(g: SimpleGraph, measures: Measures, chosen: MethodObject, run: Run) -> Outcome:
    """Runs the method over the edges in locality order; results come back in
    the graph's edge order. Only W1 travels back when every edge is one hop
    long: the curvature is worked out again where it belongs, by the same
    float operations."""
    w1, kernel_kappa, elapsed = chosen.w1(g, measures, run)
    del measures
    w1_out: FloatArray = _from_graph.unpermute(w1, g.locality, run.num_threads)
    del w1
    if kernel_kappa is not None:
        kappa: FloatArray = _from_graph.unpermute(kernel_kappa, g.locality, run.num_threads)
    elif run.matrix is not None:
        kappa = 1.0 - w1_out / run.matrix[g.edges[:, 0], g.edges[:, 1]]
    else:
        # Every edge of a simple graph is one hop long.
        kappa = 1.0 - w1_out
    return w1_out, kappa, elapsed


def set_edge_curvatures(graph: Any, attribute: str = "curvature", **options: Any) -> CurvatureResult:
    """Computes the curvatures of networkx graph ``graph`` (``options`` as for
    :func:`curvature`) and stores each as the edge attribute ``attribute`` on
    every edge between its two nodes: both directions of a directed graph,
    every key of a multigraph."""
    result = curvature(graph, **options)
    set_edge_values(graph, result.edge_labels(), result.curvatures, attribute)
    return result


def label_pairs(edges: IntArray, nodes: Sequence[Hashable]) -> list[tuple[Hashable, Hashable]]:
    """Edges of node indices as pairs of the caller's labels."""
    return [(nodes[u], nodes[v]) for u, v in edges.tolist()]


def set_edge_values(graph: Any, labels: Sequence[tuple[Hashable, Hashable]], values: FloatArray,
                    attribute: str) -> None:
    """values[i] as attribute ``attribute`` of every networkx edge between the
    two nodes of labels[i]: both directions of a directed graph, every key
    of a multigraph."""
    directed, multi = graph.is_directed(), graph.is_multigraph()
    for (u, v), value in zip(labels, values.tolist(), strict=True):
        for a, b in ((u, v), (v, u)) if directed else ((u, v),):
            if not graph.has_edge(a, b):
                continue
            if multi:
                for data in graph[a][b].values():
                    data[attribute] = value
            else:
                graph.edges[a, b][attribute] = value
