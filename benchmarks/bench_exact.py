"""Exact curvature from the graph (quennet._from_graph.compute_exact)
against POT's network simplex and against the residual-shell bound.

1. Per edge, one thread, lazy walks (idle 0.5), hop distances: the exact
   kernel (distances included), POT's network simplex without its Python
   wrapper (ot.lp.emd_wrap.emd_c, with each edge's cost matrix already
   built from the hop matrix, only the solve timed) on sampled edges, and
   the graph residual shell; Erdős–Rényi, preferential attachment (mean
   degree 20) and grids at about 4,096 and 16,384 nodes.
2. Hub edges (an end of degree 500 or more), the same three.
3. Edge lengths: the exact kernel (its distances included) against emd_c
   on cost matrices taken from the all-pairs shortest-path matrix, both on
   the same sampled edges; then the exact kernel on every edge in locality
   order (where what is found of the distances is read again), as it
   chooses its way and with distance_rows=False (searches per edge); and
   what a run with emd_c pays first, scipy's all-pairs shortest paths,
   per edge of the whole graph.
4. Hubs on 2 threads, graph to curvatures: a star of 10^5 leaves, and a
   Chung–Lu graph (exponent 2.1, 10^5 nodes, mean degree 8 before repeats
   are merged).
5. A 10^7-edge Erdős–Rényi graph (10^6 nodes) from the edge array to exact
   curvatures on 2 threads, with the peak resident memory of the call.
6. Edges between two hubs with lengths (uniform in 0.25 to 3), one edge per
   call: the largest hub of the Chung–Lu graph of section 2 and its
   neighbours of 800 neighbours or more, against emd_c on the same table
   (its distances from scipy's Dijkstra, not timed).
7. Edge lengths on 16,384 nodes, one thread: the exact kernel on every edge
   with a budget for rows of every distance (half the memory left, as the
   front gives it), on the first 2,000 edges in locality order searched per
   edge (distance_rows=False), and emd_c on 300 sampled edges (each cost
   matrix from scipy's Dijkstra, not timed); without --quick, scipy's
   all-pairs shortest paths timed too (minutes per graph, 2 GiB).

    python benchmarks/bench_exact.py --quick         # a few minutes
    python benchmarks/bench_exact.py                 # about an hour
    python benchmarks/bench_exact.py --sections 3 5  # some of the tables
"""

from __future__ import annotations

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from ot.lp import emd_wrap
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import dijkstra, shortest_path

import quennet
from graphs import chung_lu, erdos_renyi, grid, preferential_attachment
from quennet import _from_graph
from quennet._graph import as_simple_graph
from quennet.measures import measures_of
from run import measured_call

MAX_ITER = 1_000_000


def family_graph(family: str, nodes: int, seed: int) -> tuple[int, np.ndarray]:
    if family == "erdos-renyi":
        return erdos_renyi(nodes * 10, 20, seed)
    if family == "pref-attach":
        return preferential_attachment(nodes * 10, 10, seed)
    return grid(int(round(nodes ** 0.5)))


def prepared(n: int, edges: np.ndarray, length: np.ndarray | None = None):
    g = as_simple_graph(edges, None, n, length=length)
    return g, g.edges_in_locality_order(), measures_of(g, 0.5), g.adjacency


def emd_per_edge(pairs: np.ndarray, measures, distances: np.ndarray) -> float:
    """µs per edge of emd_c alone, its inputs built beforehand."""
    indptr, indices, values = measures
    problems = []
    for x, y in pairs.tolist():
        sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
        problems.append((values[sx].copy(), values[sy].copy(),
                         np.ascontiguousarray(distances[np.ix_(indices[sx], indices[sy])])))
    start = time.perf_counter()
    for a, b, cost in problems:
        emd_wrap.emd_c(a, b, cost, MAX_ITER, 1)
    return 1e6 * (time.perf_counter() - start) / max(len(problems), 1)


def per_edge_table(sizes, sample: int) -> None:
    print("\n### 1. Per edge, one thread, hop distances, idle 0.5\n")
    print("| graph | nodes | edges | exact µs/edge | emd_c µs/edge | emd_c / exact | shell µs/edge "
          "| exact / shell | exact with no solve |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    rng = np.random.default_rng(7)
    for family in ("erdos-renyi", "pref-attach", "grid"):
        for nodes in sizes:
            n, edges = family_graph(family, nodes, nodes)
            _, ordered, measures, adjacency = prepared(n, edges)
            exact = _from_graph.compute_exact(ordered, *measures, adjacency.indptr, adjacency.indices,
                                              num_threads=1)
            shell = _from_graph.compute_residual_shell(ordered, *measures, adjacency.indptr, adjacency.indices,
                                                       num_threads=1)
            pick = ordered[rng.choice(len(ordered), min(sample, len(ordered)), replace=False)]
            emd = emd_per_edge(pick, measures, quennet.hop_distances(edges, num_nodes=n))
            per_exact = 1e6 * exact["sum_edge_time_seconds"] / len(ordered)
            per_shell = 1e6 * shell["sum_edge_time_seconds"] / len(ordered)
            tight = np.mean(np.abs(shell["w1_upper_bounds"] - exact["w1"]) <= 1e-12)
            print(f"| {family} | {n:,} | {len(ordered):,} | {per_exact:.2f} | {emd:.1f} | {emd / per_exact:.1f}x "
                  f"| {per_shell:.2f} | {per_exact / per_shell:.2f} | {100 * tight:.0f}% bound exact |", flush=True)


def hub_edges() -> None:
    print("\n### 2. Hub edges (an end of degree 500 or more), one thread, hop distances\n")
    print("| graph | hub edges | largest degree | exact µs/edge | emd_c µs/edge | emd_c / exact | shell µs/edge |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, (n, edges) in (("pref-attach (m = 20)", preferential_attachment(16384 * 20, 20, 3)),
                             ("chung-lu (2.1, 16,384 nodes)", chung_lu(16384, 2.1, 10.0, 3))):
        _, ordered, measures, adjacency = prepared(n, edges)
        degree = np.diff(adjacency.indptr)
        hubs = ordered[np.maximum(degree[ordered[:, 0]], degree[ordered[:, 1]]) >= 500]
        hubs = hubs[np.random.default_rng(1).choice(len(hubs), min(len(hubs), 1500), replace=False)]
        hubs = hubs[np.lexsort((hubs[:, 1], hubs[:, 0]))]
        exact = _from_graph.compute_exact(hubs, *measures, adjacency.indptr, adjacency.indices, num_threads=1)
        shell = _from_graph.compute_residual_shell(hubs, *measures, adjacency.indptr, adjacency.indices,
                                                   num_threads=1)
        emd = emd_per_edge(hubs[:400], measures, quennet.hop_distances(edges, num_nodes=n))
        per_exact = 1e6 * exact["sum_edge_time_seconds"] / len(hubs)
        print(f"| {name} | {len(hubs):,} | {degree.max():,} | {per_exact:.1f} | {emd:.1f} | {emd / per_exact:.1f}x "
              f"| {1e6 * shell['sum_edge_time_seconds'] / len(hubs):.1f} |", flush=True)


def weighted(sample: int) -> None:
    print("\n### 3. Edge lengths (uniform in {0.25, 0.5, ..., 3}), one thread, idle 0.5\n")
    print("| graph | nodes | edges | exact µs/edge (distances included) | emd_c µs/edge (matrix given) "
          "| emd_c / exact | exact µs/edge, every edge | emd_c / exact, every edge "
          "| every edge, searched per edge | scipy's all-pairs distances µs/edge "
          "| emd_c with those distances / exact, every edge |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    rng = np.random.default_rng(11)
    for family, nodes in (("erdos-renyi", 4096), ("grid", 4096), ("pref-attach", 4096)):
        n, edges = family_graph(family, nodes, nodes + 1)
        lengths = rng.integers(1, 13, len(edges)) / 4.0
        _, ordered, measures, adjacency = prepared(n, edges, lengths)
        arrays = (*measures, adjacency.indptr, adjacency.indices, adjacency.lengths)
        # The same sampled edges for both, kept in locality order.
        pick = ordered[np.sort(rng.choice(len(ordered), min(sample, len(ordered)), replace=False))]
        exact = _from_graph.compute_exact(pick, *arrays, num_threads=1)
        matrix = csr_matrix((adjacency.lengths, adjacency.indices, adjacency.indptr), shape=(n, n))
        start = time.perf_counter()
        distances = shortest_path(matrix, method="D", directed=False)
        all_pairs = time.perf_counter() - start
        emd = emd_per_edge(pick, measures, distances)
        per_exact = 1e6 * exact["sum_edge_time_seconds"] / len(pick)
        # Every edge in locality order, as a whole run does it: what is
        # found of the distances is read again by later edges (the rows of
        # a small graph, or a node's searches on the edges it is a side of).
        whole = _from_graph.compute_exact(ordered, *arrays, num_threads=1)
        per_whole = 1e6 * whole["sum_edge_time_seconds"] / len(ordered)
        searched = _from_graph.compute_exact(ordered, *arrays, num_threads=1, distance_rows=False)
        per_searched = 1e6 * searched["sum_edge_time_seconds"] / len(ordered)
        # What a run with emd_c pays first: the whole matrix, over every edge.
        per_pairs = 1e6 * all_pairs / len(ordered)
        print(f"| {family} | {n:,} | {len(ordered):,} | {per_exact:.1f} | {emd:.1f} | {emd / per_exact:.2f}x "
              f"| {per_whole:.1f} | {emd / per_whole:.2f}x | {per_searched:.1f} | {per_pairs:.1f} "
              f"| {(emd + per_pairs) / per_whole:.1f}x |", flush=True)


def hubs_two_threads(chung_lu_nodes: int, with_shell: bool) -> None:
    print("\n### 4. Hubs, graph to curvatures, 2 threads\n")
    print("| graph | edges | largest degree | method | seconds |")
    print("|---|---:|---:|---|---:|")
    k = 100_000
    star = (k + 1, np.stack([np.zeros(k, np.int64), np.arange(1, k + 1)], axis=1))
    cl = chung_lu(chung_lu_nodes, 2.1, 8.0, 1)
    for name, (n, edges) in ((f"star, {k:,} leaves", star), (f"chung-lu, {chung_lu_nodes:,} nodes", cl)):
        degree = np.bincount(edges.ravel(), minlength=n)
        methods = ["exact", "fast-algo1"] + (["residual-shell"] if with_shell else [])
        for method in methods:
            start = time.perf_counter()
            result = quennet.curvature(edges, method, num_nodes=n, num_threads=2)
            print(f"| {name} | {len(result.edges):,} | {degree.max():,} | {method} "
                  f"| {time.perf_counter() - start:.2f} |", flush=True)


def large(num_edges: int) -> None:
    print(f"\n### 5. Erdős–Rényi, {num_edges:,} edges, graph to exact curvatures, 2 threads\n")
    n, edges = erdos_renyi(num_edges, 20, 5)
    result, wall, peak_mb, _ = measured_call(lambda: quennet.curvature(edges, "exact", num_nodes=n, num_threads=2))
    print("| nodes | edges | seconds | kernel seconds | edges/s | peak RSS during the call |")
    print("|---:|---:|---:|---:|---:|---:|")
    print(f"| {n:,} | {len(result.edges):,} | {wall:.1f} | {result.elapsed_seconds:.1f} "
          f"| {len(result.edges) / wall:,.0f} | {peak_mb / 1024:.2f} GiB |", flush=True)


def hub_to_hub(quick: bool) -> None:
    print("\n### 6. Edges between two hubs, lengths uniform in 0.25 to 3, one edge per call, one thread\n")
    print("| edge | degrees | exact s (distances included) | emd_c s (matrix given) | \\|W1 - emd_c\\| |")
    print("|---|---|---:|---:|---:|")
    n, edges = chung_lu(16384, 2.1, 10.0, 3)
    lengths = np.random.default_rng(5).uniform(0.25, 3.0, len(edges))
    _, ordered, measures, adjacency = prepared(n, edges, lengths)
    degree = np.diff(adjacency.indptr)
    ends = np.sort(degree[ordered], axis=1)
    pick = ordered[(ends[:, 1] == degree.max()) & (ends[:, 0] >= 800)]
    matrix = csr_matrix((adjacency.lengths, adjacency.indices, adjacency.indptr), shape=(n, n))
    indptr, indices, values = measures
    for x, y in (pick[-3:] if quick else pick).tolist():
        start = time.perf_counter()
        w1 = _from_graph.compute_exact(np.array([[x, y]]), *measures, adjacency.indptr, adjacency.indices,
                                       adjacency.lengths, num_threads=1)["w1"][0]
        seconds = time.perf_counter() - start
        sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
        cost = np.ascontiguousarray(dijkstra(matrix, directed=False, indices=indices[sy])[:, indices[sx]].T)
        start = time.perf_counter()
        reference = emd_wrap.emd_c(values[sx].copy(), values[sy].copy(), cost, MAX_ITER, 1)[1]
        emd_seconds = time.perf_counter() - start
        print(f"| ({x}, {y}) | {degree[x]:,} and {degree[y]:,} | {seconds:.2f} | {emd_seconds:.2f} "
              f"| {abs(w1 - reference):.1e} |", flush=True)


def weighted_larger(sample: int, all_pairs: bool) -> None:
    from quennet._memory import available_memory

    print("\n### 7. Edge lengths (uniform in {0.25, 0.5, ..., 3}) on 16,384 nodes, one thread, idle 0.5\n")
    print("| graph | nodes | edges | exact µs/edge, every edge | rows kept | memory of the call "
          "| searched per edge µs/edge (first 2,000) | emd_c µs/edge (matrix given, sampled) | emd_c / exact "
          "| scipy's all-pairs distances µs/edge | emd_c with those distances / exact |")
    print("|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    rng = np.random.default_rng(11)
    budget = available_memory()[0] // 2
    for family in ("erdos-renyi", "grid", "pref-attach"):
        n, edges = family_graph(family, 16384, 16385)
        lengths = rng.integers(1, 13, len(edges)) / 4.0
        _, ordered, measures, adjacency = prepared(n, edges, lengths)
        arrays = (*measures, adjacency.indptr, adjacency.indices, adjacency.lengths)
        whole, _, _, extra_mb = measured_call(
            lambda: _from_graph.compute_exact(ordered, *arrays, num_threads=1, rows_memory=budget))
        per_whole = 1e6 * whole["sum_edge_time_seconds"] / len(ordered)
        rows = "yes" if extra_mb > 8 * n * n / 2**20 / 2 else "no"
        first = ordered[:2000]
        searched = _from_graph.compute_exact(first, *arrays, num_threads=1, distance_rows=False)
        per_searched = 1e6 * searched["sum_edge_time_seconds"] / len(first)
        pick = ordered[np.sort(rng.choice(len(ordered), min(sample, len(ordered)), replace=False))]
        matrix = csr_matrix((adjacency.lengths, adjacency.indices, adjacency.indptr), shape=(n, n))
        indptr, indices, values = measures
        distances = None
        per_pairs = 0.0
        if all_pairs:
            start = time.perf_counter()
            distances = shortest_path(matrix, method="D", directed=False)
            per_pairs = 1e6 * (time.perf_counter() - start) / len(ordered)
        problems = []
        for x, y in pick.tolist():
            sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
            if distances is not None:
                cost = distances[np.ix_(indices[sx], indices[sy])]
            # (Searched from the smaller side: a hub's has thousands of nodes.)
            elif sx.stop - sx.start <= sy.stop - sy.start:
                cost = dijkstra(matrix, directed=False, indices=indices[sx])[:, indices[sy]]
            else:
                cost = dijkstra(matrix, directed=False, indices=indices[sy])[:, indices[sx]].T
            cost = np.ascontiguousarray(cost)
            problems.append((values[sx].copy(), values[sy].copy(), cost))
        del distances
        # Timed in one loop, as in section 3: between scipy's searches each
        # call would start with cold caches.
        start = time.perf_counter()
        for a, b, cost in problems:
            emd_wrap.emd_c(a, b, cost, MAX_ITER, 1)
        emd = 1e6 * (time.perf_counter() - start) / len(problems)
        print(f"| {family} | {n:,} | {len(ordered):,} | {per_whole:.1f} | {rows} | +{extra_mb / 1024:.2f} GiB "
              f"| {per_searched:.1f} | {emd:.1f} | {emd / per_whole:.2f}x "
              + (f"| {per_pairs:.1f} | {(emd + per_pairs) / per_whole:.1f}x |" if all_pairs else "| not timed | |"),
              flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller graphs, no residual shell on hubs")
    parser.add_argument("--sections", type=int, nargs="+", default=[1, 2, 3, 4, 5, 6, 7], help="which tables to print")
    args = parser.parse_args()
    started = time.perf_counter()
    quick = args.quick
    sections = {
        1: lambda: per_edge_table([4096] if quick else [4096, 16384], 1000 if quick else 3000),
        2: hub_edges,
        3: lambda: weighted(1000 if quick else 3000),
        4: lambda: hubs_two_threads(30_000 if quick else 100_000, with_shell=not quick),
        5: lambda: large(1_000_000 if quick else 10_000_000),
        6: lambda: hub_to_hub(quick),
        7: lambda: weighted_larger(100 if quick else 300, all_pairs=not quick),
    }
    for number in args.sections:
        sections[number]()
    print(f"\nTotal time {time.perf_counter() - started:.0f}s on {os.cpu_count()} cores.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
