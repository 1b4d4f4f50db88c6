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
from quennet.methods import Run, labelled_memory_error

if TYPE_CHECKING:
    import pandas as pd

# The registry's names, for type checkers (a test holds the two equal).
Method = Literal["exact", "residual-shell", "fast-algo1", "forman", "augmented-forman", "balanced-forman", "lly"]
METHODS: tuple[str, ...] = tuple(METHOD_OBJECTS)
DEFAULT_METHOD: Method = cast(Method, DEFAULT)
RBAR_MODES: tuple[str, ...] = ("local-max", "global-diam")

INT32_MAX = 2**31 - 1


class EdgeValues(Mapping[tuple[Hashable, Hashable], float]):
    """{(u, v): value} by the caller's node labels; an undirected edge
    answers in either orientation."""

    def __init__(self, edges: Sequence[tuple[Hashable, Hashable]], values: Sequence[float],
                 directed: bool = False) -> None:
        self._values = dict(zip(edges, values, strict=True))
        self._directed = directed

    def __getitem__(self, edge: tuple[Hashable, Hashable]) -> float:
        try:
            return self._values[edge]
        except KeyError:
            if self._directed:
                raise
            u, v = edge
            return self._values[(v, u)]

    def __contains__(self, edge: object) -> bool:
        if not isinstance(edge, tuple) or len(edge) != 2:
            return False
        return edge in self._values or (not self._directed and (edge[1], edge[0]) in self._values)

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
    ``w1_upper_bounds`` is another name for ``w1``. The Forman-type methods
    give no W1: ``w1`` is NaN. ``num_threads`` is the number of threads the
    kernel ran on. ``edge_index_curvatures``, when the graph came as an
    ``edge_index``, holds one curvature per column of it, in its order (NaN
    for a self-loop).
    """

    edges: IntArray
    nodes: Sequence[Hashable]
    w1: FloatArray
    curvatures: FloatArray
    method: str
    elapsed_seconds: float
    num_threads: int
    edge_index_curvatures: FloatArray | None = None
    # Whether the edges are the arcs of a directed graph (orientation matters).
    directed: bool = False

    @property
    def w1_upper_bounds(self) -> FloatArray:
        """``w1`` by the name it had when every method gave a bound."""
        return self.w1

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return label_pairs(self.edges, self.nodes)

    def local_curvature_profile(self) -> FloatArray:
        """An (n, 5) array, row j for node j (``nodes[j]``): the least,
        largest and mean curvature of its edges, their standard deviation
        (population) and median; zeros for a node without edges. The local
        curvature profile of Fesser and Weber (2024), a structural encoding
        of the nodes."""
        return curvature_profile(self.edges, self.curvatures, len(self.nodes))

    def node_curvatures(self, stat: str = "mean") -> FloatArray:
        """One value per node (``nodes[j]`` for entry j) from the curvatures
        of its edges: ``stat`` one of "mean" (the usual node curvature),
        "min", "max", "std", "median"; 0 for a node without edges."""
        if stat not in PROFILE_STATS:
            raise ValueError(f"stat must be one of {', '.join(PROFILE_STATS)}, not {stat!r}")
        if stat == "mean":
            return node_means(self.edges, self.curvatures, len(self.nodes))
        column: FloatArray = self.local_curvature_profile()[:, PROFILE_STATS.index(stat)]
        return np.ascontiguousarray(column)

    def as_dict(self) -> EdgeValues:
        """{(u, v): curvature} with the caller's labels, for either orientation
        (for the arcs of a directed graph, theirs only)."""
        return EdgeValues(self.edge_labels(), self.curvatures.tolist(), self.directed)

    def to_pandas(self) -> pd.DataFrame:
        """One row per edge: source, target, w1 (exact) or w1_upper_bound
        (the bounds; no W1 column for the Forman-type methods), curvature."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("to_pandas needs pandas: pip install 'quennet[pandas]'") from None
        labels = self.edge_labels()
        columns: dict[str, Any] = {"source": [u for u, _ in labels], "target": [v for _, v in labels]}
        w1_column = METHOD_OBJECTS[self.method].w1_column
        if w1_column is not None:
            columns[w1_column] = self.w1
        columns["curvature"] = self.curvatures
        return pd.DataFrame(columns)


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


def check_method_options(method: str, weight: Any, length: Any, walk: Any, distances: Any = None) -> str:
    """Refuses the options ``method`` does not take; the walk it runs."""
    chosen = METHOD_OBJECTS[method]
    if not chosen.transport:
        if weight is not None and "weight" not in chosen.options:
            raise ValueError(f"weight applies to method='forman' only of the Forman-type methods, not to "
                             f"{method!r}")
        if walk is not None:
            raise ValueError(f"walk applies to the methods of random walks, not to {method!r}")
    if distances is not None and "distances" not in chosen.options:
        raise ValueError(f"distances apply to method='residual-shell' only, not to {method!r}")
    if length is not None and "length" not in chosen.options:
        raise ValueError(f"length (edge lengths) applies to method='exact' only, not to {method!r}: the "
                         "bounds hold for hop counts")
    checked: str = check_walk(walk, weight, length)
    return checked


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


def curvature(graph: Any = None, method: Method = DEFAULT_METHOD, alpha: float = 0.5, l_shell: int | None = None,
              rbar_mode: str | None = None, num_threads: int = 0, progress: bool = False, weight: Any = None,
              num_nodes: int | None = None, *, distances: Any = None, length: Any = None, walk: str | None = None,
              exp_power: float = 2.0, exp_base: float = math.e, edge_index: Any = None,
              directed: bool = False) -> CurvatureResult:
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
    - ``"lly"``: Lin, Lu and Yau's curvature, the limit of kappa_alpha /
      (1 - alpha) as alpha goes to 1, exact (``length`` as for exact): twice
      the exact curvature of walks keeping 1/2 at home, where kappa_alpha /
      (1 - alpha) is already constant. ``alpha`` plays no part; ``w1`` is
      W1 of those walks.
    - ``"residual-shell"``: the residual-shell bound, with hop distances
      searched in the graph itself (no n x n matrix), or read from
      ``distances`` when given (a dense n x n matrix of whole hop counts).
      ``l_shell`` (default 2) and ``rbar_mode`` (default "local-max") apply
      to it only.
    - ``"fast-algo1"``: the corrected fast Algorithm 1 bound, the fastest and
      the loosest; needs no distances.
    - ``"forman"``, ``"augmented-forman"``, ``"balanced-forman"``: the
      Forman-type curvatures, from degrees (with ``weight``, Sreejith et
      al.'s weighted form, ``"forman"`` only), triangles and 4-cycles: no
      walks (``alpha`` plays no part), no transport, no W1.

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

    ``directed=True`` takes the graph as directed (a networkx DiGraph, an
    (E, 2) array of arcs, a sparse matrix's entries (i, j) as arcs i -> j, a
    DataFrame of arcs; an undirected graph's edges as arcs both ways) and
    gives each arc x -> y its own curvature: the walk at x over x and the
    nodes with an arc into x, the walk at y over y and the nodes y has an
    arc to, W1 on directed distances, 1 - W1 / d(x -> y). For ``"exact"``
    (hop counts or ``length``) and ``"forman"`` (2 - in-degree(x) -
    out-degree(y), or Sreejith et al.'s weighted form); see
    :mod:`quennet.directed`.

    ``edge_index`` (instead of ``graph``): a (2, E) integer array of directed
    edges as graph-learning libraries keep them (numpy, or anything with
    ``__array__`` or ``.numpy()``), nodes 0..n-1 (``num_nodes`` for isolated
    nodes at the end). A batch of graphs given as one disjoint union is one
    call. The result's ``edge_index_curvatures`` holds one curvature per
    column, in its order: both directions of an edge get its value, a
    self-loop NaN.
    """
    options = check_options(method, alpha, l_shell, rbar_mode, num_threads)
    chosen = METHOD_OBJECTS[options.method]
    columns = None
    if edge_index is not None:
        if graph is not None:
            raise ValueError("give the graph or edge_index, not both")
        if weight is not None or length is not None:
            raise ValueError("edge_index takes no weight or length (each edge's two columns would merge them); "
                             "give an (E, 2) edge array with one value per undirected edge")
        columns = check_edge_index(edge_index)
        graph = columns.T
    elif graph is None:
        raise TypeError("curvature() needs a graph, or edge_index=")
    walk = check_method_options(options.method, weight, length, walk, distances)
    if directed:
        return _directed(graph, options, weight, length, walk, exp_power, exp_base, progress, num_nodes, columns)
    g = as_simple_graph(graph, weight, num_nodes, options.num_threads, length)
    matrix = None if distances is None else check_distances(distances, g.num_nodes)
    if g.num_edges == 0:
        empty = np.zeros(0)
        return CurvatureResult(own_edges(g.edges, graph), g.node_labels(), empty, empty.copy(), options.method, 0.0, 0,
                               None if columns is None else np.full(columns.shape[1], np.nan))
    with Bar(progress, f"curvature ({options.method})", total=g.num_edges, unit="edge", unit_scale=True) as bar:
        run = Run(options.l_shell, options.rbar_mode, options.num_threads, matrix, bar)
        # The measures are the kernel's alone: gone before the results are put together.
        measures = (measures_of(g, chosen.walk_alpha(options.alpha), options.num_threads, walk, exp_power, exp_base)
                    if chosen.transport else NO_MEASURES)
        try:
            w1, kappa, elapsed = run_kernel(g, measures, chosen, run)
        except MemoryError as error:
            nodes = g.node_labels()
            raise labelled_memory_error(error, lambda v: nodes[v]) from None
    return CurvatureResult(own_edges(g.edges, graph), g.node_labels(), w1, kappa, options.method, elapsed,
                           chosen.threads(options.num_threads, g.num_edges, matrix is not None),
                           None if columns is None else per_column(columns, g.edges, kappa, g.num_nodes))


Outcome = tuple[FloatArray, FloatArray, float]


def check_directed(method: str) -> None:
    from quennet.directed import DIRECTED_METHODS

    if method in DIRECTED_METHODS:
        return
    if METHOD_OBJECTS[method].transport and not METHOD_OBJECTS[method].exact:
        raise ValueError(f"directed=True applies to method='exact' and 'forman' only: the bounds of "
                         f"{method!r} are proven for undirected graphs")
    raise ValueError(f"directed=True applies to method='exact' and 'forman' only: {method!r} has no directed "
                     "form here")


def _directed(graph: Any, options: Options, weight: Any, length: Any, walk: str, exp_power: float,
              exp_base: float, progress: bool, num_nodes: int | None, columns: IntArray | None) -> CurvatureResult:
    from quennet.directed import directed_curvature

    check_directed(options.method)
    arcs, w1, kappa, elapsed, threads = directed_curvature(graph, options.method, options.alpha, weight, length,
                                                           walk, exp_power, exp_base, options.num_threads,
                                                           progress, num_nodes)
    per_column = None
    if columns is not None:
        # Each column is an arc: its value (a self-loop's NaN).
        n = np.int64(max(arcs.num_nodes, 1))
        keys = arcs.arcs[:, 0] * n + arcs.arcs[:, 1]
        order = np.argsort(keys)
        wanted = columns[0] * n + columns[1]
        at = np.minimum(np.searchsorted(keys[order], wanted), max(len(keys) - 1, 0))
        found = (columns[0] != columns[1]) & (len(keys) > 0)
        per_column = np.full(columns.shape[1], np.nan)
        if len(keys):
            per_column[found] = kappa[order[at[found]]]
    return CurvatureResult(arcs.arcs, arcs.node_labels(), w1, kappa, options.method, elapsed, threads, per_column,
                           directed=True)

# What a method without walks is handed in their place.
NO_MEASURES: Measures = (np.zeros(1, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0))

PROFILE_STATS: tuple[str, ...] = ("min", "max", "mean", "std", "median")


def check_edge_index(edge_index: Any) -> IntArray:
    """A (2, E) int64 array from numpy, anything with __array__, or a tensor
    (through ``.numpy()``, on the CPU)."""
    data = edge_index
    if not isinstance(data, np.ndarray) and not hasattr(data, "__array__") and hasattr(data, "numpy"):
        data = data.numpy()
    if hasattr(data, "detach") and hasattr(data, "cpu"):
        data = data.detach().cpu().numpy()
    array = np.asarray(data)
    if array.ndim != 2 or array.shape[0] != 2:
        raise ValueError(f"edge_index must be a (2, E) array of node indices, not shape {array.shape}")
    if array.size and not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"edge_index must hold integers, not {array.dtype}")
    if array.size and array.dtype.kind == "u" and int(array.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"edge_index names node {int(array.max())}: nodes are numbered 0..n-1 with n at most "
                         f"{np.iinfo(np.int32).max}")
    return np.ascontiguousarray(array, dtype=np.int64)


def per_column(columns: IntArray, edges: IntArray, kappa: FloatArray, num_nodes: int) -> FloatArray:
    """Each column's edge's curvature (NaN for a self-loop): the pairs as
    keys min * n + max, looked up among the simple graph's."""
    n = np.int64(max(num_nodes, 1))
    keys = np.minimum(edges[:, 0], edges[:, 1]) * n + np.maximum(edges[:, 0], edges[:, 1])
    order = np.argsort(keys, kind="stable")
    u, v = columns
    wanted = np.minimum(u, v) * n + np.maximum(u, v)
    at = np.searchsorted(keys[order], wanted)
    out: FloatArray = kappa[order[np.minimum(at, len(order) - 1)]]
    out[u == v] = np.nan
    return out


def _endpoint_values(edges: IntArray, values: FloatArray) -> tuple[IntArray, FloatArray]:
    return np.concatenate([edges[:, 0], edges[:, 1]]), np.concatenate([values, values])


def node_means(edges: IntArray, values: FloatArray, num_nodes: int) -> FloatArray:
    nodes, both = _endpoint_values(edges, values)
    degree = np.bincount(nodes, minlength=num_nodes)
    sums = np.bincount(nodes, weights=both, minlength=num_nodes)
    means: FloatArray = np.divide(sums, degree, out=np.zeros(num_nodes), where=degree > 0)
    return means


def curvature_profile(edges: IntArray, values: FloatArray, num_nodes: int) -> FloatArray:
    """Per node, min, max, mean, population standard deviation and median
    of the values of its edges (zeros without edges), by one sort of the
    (node, value) pairs."""
    nodes, both = _endpoint_values(edges, values)
    order = np.lexsort((both, nodes))
    nodes, both = nodes[order], both[order]
    degree = np.bincount(nodes, minlength=num_nodes)
    start = np.zeros(num_nodes + 1, dtype=np.int64)
    np.cumsum(degree, out=start[1:])
    has = degree > 0
    profile = np.zeros((num_nodes, 5))
    first, last = start[:-1][has], start[1:][has] - 1
    profile[has, 0] = both[first]
    profile[has, 1] = both[last]
    means = node_means(edges, values, num_nodes)
    profile[:, 2] = means
    squares = np.bincount(nodes, weights=(both - means[nodes]) ** 2, minlength=num_nodes)
    profile[has, 3] = np.sqrt(squares[has] / degree[has])
    low, high = (first + last) // 2, (first + last + 1) // 2
    profile[has, 4] = 0.5 * (both[low] + both[high])
    return profile


def run_kernel(g: SimpleGraph, measures: Measures, chosen: MethodObject, run: Run) -> Outcome:
    """Runs the method over the edges in locality order; results come back in
    the graph's edge order. Only W1 travels back when every edge is one hop
    long: the curvature is worked out again where it belongs, by the same
    float operations."""
    w1, kernel_kappa, elapsed = chosen.w1(g, measures, run)
    del measures
    # A method without W1 hands back NaN in no memory: nothing to move.
    w1_out: FloatArray = _from_graph.unpermute(w1, g.locality, run.num_threads) if chosen.transport else w1
    del w1
    if kernel_kappa is not None:
        kappa: FloatArray = _from_graph.unpermute(kernel_kappa, g.locality, run.num_threads)
    elif run.matrix is not None:
        kappa = 1.0 - w1_out / run.matrix[g.edges[:, 0], g.edges[:, 1]]
    else:
        # Every edge of a simple graph is one hop long.
        kappa = 1.0 - w1_out
    return w1_out, chosen.finished(kappa), elapsed


def set_edge_curvatures(graph: Any, attribute: str = "curvature", **options: Any) -> CurvatureResult:
    """Computes the curvatures of networkx graph ``graph`` (``options`` as for
    :func:`curvature`) and stores each as the edge attribute ``attribute`` on
    every edge between its two nodes: both directions of a directed graph,
    every key of a multigraph."""
    result = curvature(graph, **options)
    set_edge_values(graph, result.edge_labels(), result.curvatures, attribute)
    return result


def set_node_curvatures(graph: Any, attribute: str = "curvature", stat: str = "mean",
                        **options: Any) -> CurvatureResult:
    """Computes the curvatures of networkx graph ``graph`` (``options`` as for
    :func:`curvature`) and stores each node's (``stat`` of its edges', as
    :meth:`CurvatureResult.node_curvatures`) as the node attribute
    ``attribute``."""
    if stat not in PROFILE_STATS:
        raise ValueError(f"stat must be one of {', '.join(PROFILE_STATS)}, not {stat!r}")
    result = curvature(graph, **options)
    for label, value in zip(result.nodes, result.node_curvatures(stat).tolist(), strict=True):
        graph.nodes[label][attribute] = value
    return result


def own_edges(edges: IntArray, given: Any) -> IntArray:
    """The result's edges, read-only, and a copy where they are still the
    caller's array (an edge array with nothing to merge is taken as it is):
    what the caller later writes there must not change the result."""
    if isinstance(given, np.ndarray) and np.may_share_memory(edges, given):
        edges = edges.copy()
    edges.flags.writeable = False
    return edges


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
