"""The residual shell from the graph (quennet._from_graph) against the
residual shell over a dense hop matrix (_quennet), side by side in one run.

1. Kernel against kernel, per edge (summed per-edge times, 1 thread; and
   edges per second on 1 and 2 threads), on Erdős–Rényi (mean degree 20),
   preferential-attachment (10 links per new node) and grid graphs, lazy
   walks with idle mass 0.5, l_shell 2, both radius modes; the edges in the
   order the front gives them (by endpoint), the same for both kernels.
2. From graph to curvatures: quennet.curvature without distances (the graph
   path) against hop_distances plus quennet.curvature with them (the dense
   path), wall time, where the matrix fits.
3. Large graphs, from graph to curvatures with the graph path on 2 threads:
   10^6 nodes and 10^7 edges (Erdős–Rényi), and 10^7 edges of preferential
   attachment; edges per second and peak resident memory during the call.
4. Against exact transport (POT ot.emd2) on sampled edges of the n = 4,096
   graphs: the speed-up per edge and the gap (bound minus exact W1).

    python benchmarks/bench_graph_shell.py --quick   # a few minutes
    python benchmarks/bench_graph_shell.py           # about half an hour
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _quennet
import numpy as np

import quennet
from graphs import erdos_renyi, grid, preferential_attachment
from quennet import _from_graph
from quennet._graph import as_simple_graph
from quennet.measures import measures_of
from run import measured_call

FAMILIES = ("erdos-renyi", "pref-attach", "grid")
MODES = ("local-max", "global-diam")


def graph_for_nodes(family: str, nodes: int, seed: int):
    if family == "erdos-renyi":
        return erdos_renyi(nodes * 10, 20, seed)
    if family == "pref-attach":
        return preferential_attachment(nodes * 10, 10, seed)
    return grid(int(round(nodes ** 0.5)))


def prepared(n: int, edges: np.ndarray):
    """Edges in the front's order, measures and adjacency, as curvature() makes them."""
    g = as_simple_graph(edges, None, n)
    return g, g.edges_in_locality_order(), measures_of(g, 0.5), g.adjacency.int64


def best_of(repeat: int, call):
    results = [call() for _ in range(repeat)]
    return min(results, key=lambda r: r["elapsed_seconds"])


def kernels_side_by_side(sizes, repeat):
    print("\n### 1. Kernel against kernel (l_shell 2, idle mass 0.5)\n")
    print("| graph | mode | nodes | edges | dense µs/edge | graph µs/edge | graph / dense | dense edges/s 1t / 2t "
          "| graph edges/s 1t / 2t |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for family in FAMILIES:
        for nodes in sizes:
            n, edges = graph_for_nodes(family, nodes, seed=nodes)
            _, ordered, measures, adjacency = prepared(n, edges)
            distances = quennet.hop_distances(edges, num_nodes=n)
            for mode in MODES:
                rates = {}
                per_edge = {}
                for name in ("dense", "graph"):
                    for threads in (1, 2):
                        if name == "dense":
                            r = best_of(repeat, lambda: _quennet.compute_residual_shell(
                                ordered, *measures, distances, rbar_mode=mode, num_threads=threads))
                        else:
                            r = best_of(repeat, lambda: _from_graph.compute_residual_shell(
                                ordered, *measures, *adjacency, rbar_mode=mode, num_threads=threads))
                        rates[name, threads] = len(ordered) / r["elapsed_seconds"]
                        if threads == 1:
                            per_edge[name] = 1e6 * r["sum_edge_time_seconds"] / len(ordered)
                print(f"| {family} | {mode} | {n:,} | {len(ordered):,} | {per_edge['dense']:.2f} "
                      f"| {per_edge['graph']:.2f} | {per_edge['graph'] / per_edge['dense']:.2f} "
                      f"| {rates['dense', 1]:,.0f} / {rates['dense', 2]:,.0f} "
                      f"| {rates['graph', 1]:,.0f} / {rates['graph', 2]:,.0f} |", flush=True)
            gc.collect()


def graph_to_curvatures(sizes):
    print("\n### 2. From graph to curvatures (2 threads, local-max)\n")
    print("| graph | nodes | edges | dense path s (matrix + curvature) | graph path s | dense / graph |")
    print("|---|---:|---:|---:|---:|---:|")
    for family in FAMILIES:
        for nodes in sizes:
            n, edges = graph_for_nodes(family, nodes, seed=nodes + 1)
            start = time.perf_counter()
            matrix = quennet.hop_distances(edges, num_nodes=n)
            dense = quennet.curvature(edges, "residual-shell", num_nodes=n, distances=matrix, num_threads=2)
            dense_seconds = time.perf_counter() - start
            del matrix
            start = time.perf_counter()
            graph = quennet.curvature(edges, "residual-shell", num_nodes=n, num_threads=2)
            graph_seconds = time.perf_counter() - start
            assert np.array_equal(dense.curvatures, graph.curvatures)
            print(f"| {family} | {n:,} | {len(edges):,} | {dense_seconds:.2f} | {graph_seconds:.2f} "
                  f"| {dense_seconds / graph_seconds:.1f}x |", flush=True)
            gc.collect()


def large_graphs(edge_counts):
    print("\n### 3. Large graphs, from graph to curvatures (graph path, local-max, 2 threads)\n")
    print("| graph | nodes | edges | largest degree | seconds | edges/s | peak RSS during the call |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for family, count in edge_counts:
        n, edges = erdos_renyi(count, 20, 1) if family == "erdos-renyi" else preferential_attachment(count, 10, 1)
        degree = np.bincount(edges.ravel(), minlength=n)
        gc.collect()
        result, wall, peak, _ = measured_call(
            lambda: quennet.curvature(edges, "residual-shell", num_nodes=n, num_threads=2))
        print(f"| {family} | {n:,} | {len(result.edges):,} | {degree.max():,} | {wall:.1f} "
              f"| {len(result.edges) / wall:,.0f} | {peak / 1024:.2f} GiB |", flush=True)
        gc.collect()


def against_exact(sample_size: int):
    import ot

    print("\n### 4. Against exact transport (ot.emd2) on sampled edges, n = 4,096, idle 0.5\n")
    print("| graph | mode | sample | exact µs/edge | graph kernel µs/edge | speed-up | gap mean / median / p90 / max "
          "| bound exact | below exact |")
    print("|---|---|---:|---:|---:|---:|---|---:|---:|")
    for family in FAMILIES:
        n, edges = graph_for_nodes(family, 4096, seed=4096)
        _, ordered, measures, adjacency = prepared(n, edges)
        indptr, indices, values = measures
        distances = quennet.hop_distances(edges, num_nodes=n)
        rng = np.random.default_rng(12345)
        sample = ordered[np.sort(rng.choice(len(ordered), min(sample_size, len(ordered)), replace=False))]
        exact = np.empty(len(sample))
        exact_time = 0.0
        for k, (x, y) in enumerate(sample.tolist()):
            start = time.perf_counter()
            sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
            exact[k] = ot.emd2(values[sx], values[sy], distances[np.ix_(indices[sx], indices[sy])])
            exact_time += time.perf_counter() - start
        for mode in MODES:
            r = _from_graph.compute_residual_shell(sample, *measures, *adjacency, rbar_mode=mode, num_threads=1)
            gap = r["w1_upper_bounds"] - exact
            print(f"| {family} | {mode} | {len(sample):,} | {1e6 * exact_time / len(sample):.0f} "
                  f"| {1e6 * r['sum_edge_time_seconds'] / len(sample):.2f} "
                  f"| {exact_time / r['sum_edge_time_seconds']:,.0f}x "
                  f"| {gap.mean():.3f} / {np.median(gap):.3f} / {np.percentile(gap, 90):.3f} / {gap.max():.3f} "
                  f"| {100 * np.mean(np.abs(gap) <= 1e-9):.0f}% | {int(np.sum(gap < -1e-9))} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and no large graphs")
    args = parser.parse_args()
    started = time.perf_counter()
    if args.quick:
        kernels_side_by_side([1024, 4096], repeat=2)
        graph_to_curvatures([1024, 4096])
        large_graphs([("erdos-renyi", 1_000_000), ("pref-attach", 1_000_000)])
        against_exact(500)
    else:
        kernels_side_by_side([1024, 4096, 16384], repeat=3)
        graph_to_curvatures([1024, 4096, 16384])
        large_graphs([("erdos-renyi", 10_000_000), ("pref-attach", 10_000_000)])
        against_exact(3000)
    print(f"\nTotal time {time.perf_counter() - started:.0f}s on {os.cpu_count()} cores.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
