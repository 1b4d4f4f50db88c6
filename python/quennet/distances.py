"""Dense hop-distance matrices, and what they cost before they are built."""

from __future__ import annotations

import os
import resource
from typing import Any

import numpy as np
import numpy.typing as npt

from quennet._graph import SimpleGraph, as_simple_graph

NO_MATRIX = "quennet.curvature(graph) with method='residual-shell' and no distances needs no matrix"


def hop_distances(graph: Any, *, num_nodes: int | None = None) -> npt.NDArray[np.float64]:
    """The n x n float64 matrix of hop counts between all nodes, by
    breadth-first search; unreachable pairs are ``inf``. Edge weights are
    ignored. Raises ValueError, naming the size, when the matrix would not
    fit in the memory that the system, the process's address-space limit and
    its cgroup leave."""
    g = as_simple_graph(graph, None, num_nodes)
    check_matrix_fits(g)
    return distances_of(g)


def distances_of(g: SimpleGraph) -> npt.NDArray[np.float64]:
    from scipy.sparse.csgraph import shortest_path

    n = g.num_nodes
    if n == 0:
        return np.zeros((0, 0))
    result: npt.NDArray[np.float64] = shortest_path(g.adjacency.matrix(), method="D", directed=False, unweighted=True)
    return result


def matrix_bytes(num_nodes: int, num_edges: int) -> tuple[int, int]:
    """The matrix, and what the search allocates besides it: a CSR copy of
    the graph and a few arrays per node."""
    return 8 * num_nodes * num_nodes, 32 * num_edges + 64 * num_nodes


def check_matrix_fits(g: SimpleGraph) -> None:
    matrix, search = matrix_bytes(g.num_nodes, len(g.edges))
    available, limit = available_memory()
    if matrix + search > available:
        raise ValueError(f"hop_distances needs {human_bytes(matrix)} for {g.num_nodes} x {g.num_nodes} "
                          f"float64 distances, but only {human_bytes(available)} is available ({limit}); "
                          f"{NO_MATRIX}")


def available_memory() -> tuple[int, str]:
    """The least of the memory the system can still hand out, what the
    address-space limit leaves this process, and what its cgroup leaves;
    with the name of that limit."""
    candidates = [(_mem_available(), "memory available")]
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft != resource.RLIM_INFINITY:
        candidates.append((max(soft - _status_bytes("VmSize"), 0), "address-space limit"))
    cgroup = _cgroup_room()
    if cgroup is not None:
        candidates.append((cgroup, "cgroup memory limit"))
    return min(candidates)


def _mem_available() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _status_bytes(key: str) -> int:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def _cgroup_room() -> int | None:
    """What the cgroup (v2, else v1) leaves, or None without a limit."""
    for limit_file, usage_file in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                                   ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                    "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        try:
            with open(limit_file) as f:
                limit = f.read().strip()
            with open(usage_file) as f:
                usage = int(f.read().strip())
        except (OSError, ValueError):
            continue
        # v1 reports "no limit" as a huge number.
        if limit == "max" or int(limit) >= 1 << 60:
            return None
        return max(int(limit) - usage, 0)
    return None


def human_bytes(num_bytes: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if num_bytes < 1024 or unit == "TiB":
            return f"{num_bytes:.1f} {unit}"
        num_bytes /= 1024
    raise AssertionError("unreachable")
