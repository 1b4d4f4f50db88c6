"""Edge curvature of graphs from upper bounds on the Wasserstein-1 distance.

A layer over the compiled kernels (``_quennet``, ``quennet._from_graph``): it
turns graphs (edge arrays, scipy sparse matrices, networkx graphs, pandas
DataFrames) into the measures and distances the kernels read, and their
results back into labelled edges. The values are upper bounds on W1 and so
lower bounds on the curvature.
"""

from quennet.communities import Communities, ModularityCurve, communities
from quennet.curvature import DEFAULT_METHOD, METHODS, CurvatureResult, EdgeValues, curvature, set_edge_curvatures
from quennet.distances import hop_distances
from quennet.flow import FlowState, RicciFlowResult, ricci_flow
from quennet.measures import lazy_walk_measures

__all__ = ["DEFAULT_METHOD", "METHODS", "Communities", "CurvatureResult", "EdgeValues", "FlowState",
           "ModularityCurve", "RicciFlowResult", "communities", "curvature", "hop_distances", "lazy_walk_measures",
           "ricci_flow", "set_edge_curvatures"]
