"""The curvature of every edge of a graph.

A layer over the compiled kernels (``_quennet``, ``quennet._from_graph``): it
turns graphs (edge arrays, (2, E) edge_index arrays, scipy sparse matrices,
networkx graphs, pandas DataFrames) into what the kernels read, and their
results back into labelled edges. What each method gives:

- ``"exact"`` (the default): Ollivier's curvature, 1 - W1 / d(x, y), with W1
  the exact transport distance between the lazy walks at the two ends.
- ``"residual-shell"``, ``"fast-algo1"``: upper bounds on W1 for hop counts,
  and so lower bounds on Ollivier's curvature.
- ``"forman"``, ``"augmented-forman"``, ``"balanced-forman"``: Forman-type
  curvatures from degrees, triangles and 4-cycles (no W1).

``ricci_flow`` and ``communities`` run discrete Ricci flow on the exact
curvature and cut the graph into the communities it leaves; ``rewire``
rewires a graph by its curvature against over-squashing (SDRF).
``save_graph`` writes a graph to disk once, as arrays any process can map;
``quennet.dask`` runs every method and the flow on such a store as Dask
tasks, with the same results.
"""

from quennet.communities import Communities, ModularityCurve, communities
from quennet.curvature import (
                               DEFAULT_METHOD,
                               METHODS,
                               CurvatureResult,
                               EdgeValues,
                               curvature,
                               set_edge_curvatures,
                               set_node_curvatures,
)
from quennet.distances import hop_distances
from quennet.dynamic import DynamicCurvature
from quennet.flow import FlowState, RicciFlowResult, ricci_flow
from quennet.measures import lazy_walk_measures
from quennet.plans import TransportPlans, transport_plans
from quennet.rewire import SDRF, RewireResult, rewire
from quennet.store import GraphStore, open_graph, save_graph

__all__ = ["DEFAULT_METHOD", "METHODS", "SDRF", "Communities", "CurvatureResult", "DynamicCurvature", "EdgeValues",
           "FlowState", "GraphStore", "ModularityCurve", "RewireResult", "RicciFlowResult", "TransportPlans",
           "communities", "curvature", "hop_distances", "lazy_walk_measures", "open_graph", "rewire", "ricci_flow",
           "save_graph", "set_edge_curvatures", "set_node_curvatures", "transport_plans"]
