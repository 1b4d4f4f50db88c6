"""Dense hop-distance matrices for the residual-shell kernel."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
from scipy.sparse.csgraph import shortest_path

from quennet._graph import SimpleGraph, as_simple_graph


def available_memory() -> int:
    """Bytes of memory the system can still hand out (Linux: MemAvailable)."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _human(num_bytes: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if num_bytes < 1024 or unit == "TiB":
            return f"{num_bytes:.1f} {unit}"
        num_bytes /= 1024
    raise AssertionError("unreachable")


def hop_distances(graph: Any, *, num_nodes: int | None = None) -> np.ndarray:
    """The n x n float64 matrix of hop counts between all nodes, by
    breadth-first search; unreachable pairs are ``inf``. Edge weights are
    ignored. Raises ValueError, naming the size, when the matrix would not fit
    in the memory that is available now."""
    return distances_of(as_simple_graph(graph, None, num_nodes))


def distances_of(g: SimpleGraph) -> np.ndarray:
    n = g.num_nodes
    # shortest_path holds about twice the matrix at its peak.
    needed = 2 * 8 * n * n
    available = available_memory()
    if needed > available:
        raise ValueError(f"hop_distances needs {_human(needed)} for {n} x {n} float64 distances, "
                         f"but only {_human(available)} of memory is available")
    if n == 0:
        return np.zeros((0, 0))
    return shortest_path(g.adjacency(), method="D", directed=False, unweighted=True)
