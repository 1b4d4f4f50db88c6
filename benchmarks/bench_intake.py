"""From an edge array to the kernels: what the front costs around them.

For random graphs given as int64 edge arrays (uniform random pairs: a few
repeated pairs and self-loops, as random and real edge lists have; and the
same graph with them removed), on 2 threads:

- intake: from the edge array to the first kernel call (the simple graph,
  its locality order, adjacency and measures);
- the whole quennet.curvature call, the kernel's own time within it, and
  the peak resident memory of the process during the call (the caller's
  edge array included), next to the size of the kernel's own arrays
  (measures, adjacency, edges and results of one call over all edges).

    python benchmarks/bench_intake.py                    # 3 x 10^7 edges
    python benchmarks/bench_intake.py --edges 100000000  # 10^8 edges

On a virtual machine the first touch of memory the guest has not used yet
can cost several times what it costs later (2.9 s against 0.12 s per GiB
here); the script touches --warm GiB once before it measures.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import quennet
from quennet._graph import as_simple_graph
from quennet.measures import measures_of
from run import measured_call

GIB = 2**30


def random_edges(num_nodes: int, num_edges: int, simple: bool, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    edges = rng.integers(0, num_nodes, (num_edges, 2), dtype=np.int64)
    if simple:
        lo, hi = np.minimum(edges[:, 0], edges[:, 1]), np.maximum(edges[:, 0], edges[:, 1])
        keep = lo != hi
        _, first = np.unique(lo[keep] * num_nodes + hi[keep], return_index=True)
        edges = np.ascontiguousarray(edges[keep][np.sort(first)])
    return edges


def kernel_arrays_bytes(num_nodes: int, num_edges: int) -> int:
    """The kernel's own arrays: lazy walks with idle mass (n + 1 row pointers,
    2E + n entries of node and mass), the adjacency, the edges, and the
    three result arrays of one call over all edges."""
    measures = 8 * (num_nodes + 1) + 16 * (2 * num_edges + num_nodes)
    adjacency = 8 * (num_nodes + 1) + 16 * num_edges
    return measures + adjacency + 16 * num_edges + 24 * num_edges


def intake_seconds(edges: np.ndarray, num_nodes: int, method: str) -> float:
    start = time.perf_counter()
    g = as_simple_graph(edges, None, num_nodes)
    measures = measures_of(g, 0.5)
    ordered = g.edges_in_locality_order()
    if method != "fast-algo1":
        _ = g.adjacency.int64
    seconds = time.perf_counter() - start
    del g, measures, ordered
    gc.collect()
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", type=int, default=30_000_000)
    parser.add_argument("--nodes", type=int, default=None, help="default: edges / 10")
    parser.add_argument("--methods", default="fast-algo1,residual-shell")
    parser.add_argument("--simple", choices=["both", "yes", "no"], default="both")
    parser.add_argument("--warm", type=float, default=6.0, help="GiB of memory touched once first (default 6)")
    args = parser.parse_args()
    warm = np.ones(int(args.warm * GIB) // 8)
    del warm
    n = args.nodes or args.edges // 10
    print(f"\n### From the edge array to curvatures ({n:,} nodes, 2 threads)\n")
    print("| edges given | method | simple edges | intake s | kernel s | whole call s | peak RSS GiB "
          "| kernel's arrays GiB | peak / arrays |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    kinds = {"both": [False, True], "yes": [True], "no": [False]}[args.simple]
    for simple in kinds:
        edges = random_edges(n, args.edges, simple)
        label = f"{len(edges):,} ({'no repeats' if simple else 'with repeats and loops'})"
        for method in args.methods.split(","):
            intake = intake_seconds(edges, n, method)
            gc.collect()
            result, wall, peak_mb, _ = measured_call(
                lambda e=edges, m=method: quennet.curvature(e, m, num_nodes=n, num_threads=2))
            arrays = kernel_arrays_bytes(n, len(result.edges))
            print(f"| {label} | {method} | {len(result.edges):,} | {intake:.2f} | {result.elapsed_seconds:.2f} "
                  f"| {wall:.2f} | {peak_mb / 1024:.2f} | {arrays / GIB:.2f} | {peak_mb * 2**20 / arrays:.2f} |",
                  flush=True)
            del result
            gc.collect()
        del edges
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
