"""From a graph to edge curvatures in one call."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Hashable, Literal, Sequence

import numpy as np

import _quennet
from quennet._graph import as_simple_graph
from quennet.distances import distances_of
from quennet.measures import measures_of

Method = Literal["fast-algo1", "residual-shell"]
METHODS: tuple[str, ...] = ("fast-algo1", "residual-shell")


@dataclass(frozen=True)
class CurvatureResult:
    """Curvature of every edge of a simple undirected graph.

    ``edges[i]`` is edge i as node indices 0..n-1 and ``nodes[j]`` the
    caller's label of node j, so edge i joins ``nodes[edges[i, 0]]`` and
    ``nodes[edges[i, 1]]``. ``w1_upper_bounds`` and ``curvatures`` hold one
    float64 per edge.
    """

    edges: np.ndarray
    nodes: Sequence[Hashable]
    w1_upper_bounds: np.ndarray
    curvatures: np.ndarray
    method: str
    elapsed_seconds: float
    num_threads: int

    def edge_labels(self) -> list[tuple[Hashable, Hashable]]:
        return [(self.nodes[u], self.nodes[v]) for u, v in self.edges.tolist()]

    def as_dict(self) -> dict[tuple[Hashable, Hashable], float]:
        """{(u, v): curvature} with the caller's labels."""
        return dict(zip(self.edge_labels(), self.curvatures.tolist()))


def curvature(graph: Any, method: Method = "fast-algo1", alpha: float = 0.5, l_shell: int = 2,
              rbar_mode: str = "local-max", num_threads: int = 0, progress: bool = False,
              weight: Any = None, num_nodes: int | None = None) -> CurvatureResult:
    """Upper bounds on W1 and the curvatures of every edge, with lazy
    random-walk measures (mass ``alpha`` kept on each node).

    ``method="fast-algo1"`` needs no distances and reports ``1 - W1``;
    ``method="residual-shell"`` builds the dense hop-distance matrix (n x n
    float64) and reports ``1 - W1 / d(x, y)``, where d(x, y) = 1 for every
    edge. ``graph`` is an (E, 2) integer edge array, a scipy sparse adjacency
    matrix or a networkx graph (any hashable node labels; they come back in
    ``result.nodes``). The graph is taken as simple and undirected: self-loops
    are dropped and repeated edges, in either orientation, become one edge
    (with the sum of their weights). ``weight`` only shapes the measures;
    distances are hop counts. With ``progress``, the residual shell prints a
    line every 1% of the edges.
    """
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}, not {method!r}")
    g = as_simple_graph(graph, weight, num_nodes)
    measures = measures_of(g, alpha)
    if method == "fast-algo1":
        result = _quennet.compute_fast_algo1(g.edges, *measures, num_threads=num_threads)
    else:
        interval = max(1, len(g.edges) // 100) if progress else 0
        result = _quennet.compute_residual_shell(g.edges, *measures, distances_of(g), l_shell=l_shell,
                                                 rbar_mode=rbar_mode, num_threads=num_threads,
                                                 progress_interval=interval)
    nodes = list(range(g.num_nodes)) if g.labels is None else list(g.labels)
    return CurvatureResult(g.edges, nodes, result["w1_upper_bounds"], result["curvatures"], method,
                           result["elapsed_seconds"], result["num_threads"])


def set_edge_curvatures(G: Any, attribute: str = "curvature", **options: Any) -> CurvatureResult:
    """Computes the curvatures of networkx graph G (``options`` as for
    :func:`curvature`) and stores each as the edge attribute ``attribute``."""
    result = curvature(G, **options)
    for (u, v), value in zip(result.edge_labels(), result.curvatures.tolist()):
        G.edges[u, v][attribute] = value
    return result
