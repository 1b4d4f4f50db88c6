"""Edge curvature of graphs from upper bounds on the Wasserstein-1 distance.

A thin layer over the compiled kernels of ``_quennet``: it turns graphs (edge
arrays, scipy sparse matrices, networkx graphs) into the measures and
distances the kernels read, and their results back into labelled edges.
"""

from quennet.curvature import METHODS, CurvatureResult, curvature, set_edge_curvatures
from quennet.distances import hop_distances
from quennet.measures import lazy_walk_measures

__all__ = ["METHODS", "CurvatureResult", "curvature", "hop_distances", "lazy_walk_measures",
           "set_edge_curvatures"]
