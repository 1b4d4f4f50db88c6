"""Communities from edge lengths: cut the edges longer than a cutoff and
take the connected components of what is left. Without a cutoff, the one
of greatest modularity (on the whole graph) over every distinct length,
found in one compiled pass that costs about as much as sorting the edges."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray, as_simple_graph
from quennet.flow import RicciFlowResult, ricci_flow


@dataclass(frozen=True)
class ModularityCurve:
    """The modularity of the partition left at every distinct cutoff:
    ``cutoffs`` increasing, ``modularity`` and ``communities`` (how many,
    isolated nodes included) at each."""

    cutoffs: FloatArray
    modularity: FloatArray
    communities: IntArray


@dataclass(frozen=True)
class Communities:
    """A partition of the graph's nodes.

    ``labels[j]`` is the community of node j (``nodes[j]`` in the caller's
    labels), communities numbered 0, 1, ... by decreasing size (ties by
    their first node). ``cutoff`` is the length above which edges were cut,
    ``modularity`` the partition's modularity on the whole graph, and
    ``curve`` the modularity at every distinct length. ``flow`` is the
    Ricci flow whose lengths were cut, when :func:`communities` ran it.
    """

    nodes: Sequence[Hashable]
    labels: IntArray
    cutoff: float
    modularity: float
    curve: ModularityCurve
    flow: RicciFlowResult | None = None

    @property
    def num_communities(self) -> int:
        return int(self.labels.max()) + 1 if len(self.labels) else 0

    def as_dict(self) -> dict[Hashable, int]:
        """{node: community} with the caller's labels."""
        return dict(zip(self.nodes, self.labels.tolist(), strict=True))

    def sets(self) -> list[set[Hashable]]:
        """The communities as sets of the caller's labels, largest first (as
        ``networkx.community`` takes them)."""
        groups: list[set[Hashable]] = [set() for _ in range(self.num_communities)]
        for node, label in zip(self.nodes, self.labels.tolist(), strict=True):
            groups[label].add(node)
        return groups

    def set_node_attribute(self, graph: Any, name: str = "community") -> None:
        """Stores each node's community as node attribute ``name`` of
        networkx graph ``graph``."""
        for node, label in zip(self.nodes, self.labels.tolist(), strict=True):
            if node in graph:
                graph.nodes[node][name] = label


def communities(source: Any, *, length: Any = None, cutoff: float | None = None, weight: Any = None,
                num_nodes: int | None = None, **flow_options: Any) -> Communities:
    """The communities left by cutting every edge longer than ``cutoff``.

    ``source`` is a :class:`RicciFlowResult` (its final lengths are cut;
    ``weight``, if given, is one value per edge of the result, or the name
    of the weights the flow was run with, which the result keeps), or a
    graph in any form :func:`quennet.curvature` takes, with ``weight`` as
    there. Given ``length`` (an edge attribute, a column, one value per
    edge, or a true value for a sparse matrix's entries), those lengths are
    cut; without it, :func:`quennet.ricci_flow` runs first on the graph
    (its defaults, or ``flow_options``), its final lengths are cut and its
    result is kept as the returned partition's ``flow``.

    Without ``cutoff``, the cutoff of greatest modularity (the smallest on a
    tie) among every distinct length. Modularity is that of the whole
    graph, unweighted or weighted by ``weight``.
    """
    flow = None
    if not isinstance(source, RicciFlowResult) and length is None:
        flow = ricci_flow(source, weight=weight, num_nodes=num_nodes, **flow_options)
        source, weight, num_nodes = flow, None if flow.weights is None else flow.weights, None
    elif flow_options:
        raise TypeError(f"communities() got flow options ({', '.join(sorted(flow_options))}) but runs no flow: "
                        "they apply to a graph given without length=")
    edges, nodes, lengths, weights, n = _edges_of(source, length, weight, num_nodes)
    result = _from_graph.modularity_curve(edges, lengths, n, weights)
    curve = ModularityCurve(result["cutoffs"], result["modularity"], result["communities"])
    if cutoff is None:
        if len(curve.cutoffs) == 0:
            chosen, value = 0.0, float("nan")
        else:
            best = int(np.argmax(curve.modularity))
            chosen, value = float(curve.cutoffs[best]), float(curve.modularity[best])
    else:
        chosen = float(cutoff)
        if not np.isfinite(chosen):
            raise ValueError(f"cutoff must be a finite number, not {cutoff!r}")
        at = int(np.searchsorted(curve.cutoffs, chosen, side="right")) - 1
        value = float(curve.modularity[at]) if at >= 0 else _singletons_modularity(edges, weights, n)
    return Communities(nodes, components_by_size(edges[lengths <= chosen], n), chosen, value, curve, flow)


def components_by_size(edges: IntArray, num_nodes: int) -> IntArray:
    """Connected components numbered by decreasing size, ties by their
    first node."""
    from scipy import sparse
    from scipy.sparse.csgraph import connected_components

    if num_nodes == 0:
        return np.zeros(0, dtype=np.int64)
    graph = sparse.coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(num_nodes, num_nodes))
    _, labels = connected_components(graph, directed=False)
    sizes = np.bincount(labels)
    rank = np.empty(len(sizes), dtype=np.int64)
    rank[np.argsort(-sizes, kind="stable")] = np.arange(len(sizes))
    out: IntArray = rank[labels]
    return out


def _singletons_modularity(edges: IntArray, weights: FloatArray | None, n: int) -> float:
    """Every node on its own (a cutoff below every length)."""
    if len(edges) == 0:
        return float("nan")
    w = np.ones(len(edges)) if weights is None else weights
    strength = np.bincount(edges[:, 0], weights=w, minlength=n) + np.bincount(edges[:, 1], weights=w, minlength=n)
    total = float(w.sum())
    return -float(np.sum(strength * strength)) / (4 * total * total)


def _edges_of(source: Any, length: Any, weight: Any,
              num_nodes: int | None) -> tuple[IntArray, Sequence[Hashable], FloatArray, FloatArray | None, int]:
    if isinstance(source, RicciFlowResult):
        if length is not None:
            raise ValueError("length= is for a graph: a flow's result cuts its own final lengths")
        if num_nodes is not None:
            raise ValueError("num_nodes= is for a graph: a flow's result has its own nodes")
        weights = None
        if isinstance(weight, str) or weight is True:
            if source.weights is None:
                raise ValueError(f"weight={weight!r}: this flow was run without weight=, so its result holds no "
                                 "weights; give one value per edge of the result")
            weights = source.weights
        elif weight is not None:
            weights = np.asarray(weight, dtype=np.float64)
            if weights.shape != (len(source.edges),):
                raise ValueError(f"weight must hold one value per edge of the flow ({len(source.edges)}), not "
                                 f"shape {weights.shape}")
            if not np.all(np.isfinite(weights)) or np.any(weights <= 0):
                raise ValueError("edge weights must be finite and positive")
        return source.edges, source.nodes, source.lengths, weights, len(source.nodes)
    g = as_simple_graph(source, weight, num_nodes, 0, length)
    lengths = g.edge_lengths() if g.num_edges else np.zeros(0)
    return g.edges, g.node_labels(), lengths, g.weights, g.num_nodes
