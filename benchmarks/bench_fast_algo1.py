"""Edges per second of compute_fast_algo1 on three graphs of 10^6 edges:

  (a) Erdős–Rényi, mean degree 20;
  (b) preferential attachment (heavy-tailed degrees);
  (c) graph (a) with 32 edges first whose endpoints' rows hold 10^5 entries,
      so every worker meets a huge row before the ordinary ones.

Measures: lazy random walk with idle mass 0.5. Prints a markdown table.

    python benchmarks/bench_fast_algo1.py [--edges 1000000] [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import time

# Idle BLAS threads of numpy and scipy spin on the same two cores otherwise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _quennet
import numpy as np

from graphs import erdos_renyi, lazy_walk_measures, preferential_attachment


def with_hub_edges(n, edges, measures, hubs=64, row=100_000, seed=1):
    """Appends `hubs` nodes whose rows hold `row` entries and puts the edges
    between them (hubs / 2 of them) first."""
    rng = np.random.default_rng(seed)
    indptr, indices, values = measures
    hub_ids = np.arange(n, n + hubs)
    hub_indices = rng.integers(0, n, hubs * row)
    indices = np.concatenate([indices, hub_indices])
    values = np.concatenate([values, np.full(hubs * row, 1.0 / row)])
    indptr = np.concatenate([indptr, indptr[-1] + row * np.arange(1, hubs + 1)])
    hub_edges = hub_ids.reshape(-1, 2)
    return np.concatenate([hub_edges, edges]), (indptr, indices, values)


def best_run(edges, measures, threads, repeat):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = _quennet.compute_fast_algo1(edges, *measures, num_threads=threads)
        wall = time.perf_counter() - start
        if best is None or wall < best[0]:
            best = (wall, result)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    n, er = erdos_renyi(args.edges, 20, seed=0)
    er_measures = lazy_walk_measures(n, er, 0.5)
    n_pa, pa = preferential_attachment(args.edges, 10, seed=0)
    pa_measures = lazy_walk_measures(n_pa, pa, 0.5)
    hub_edges, hub_measures = with_hub_edges(n, er, er_measures)

    cases = [
        ("(a) Erdős–Rényi, mean degree 20", er, er_measures),
        ("(b) preferential attachment", pa, pa_measures),
        ("(c) (a) + 32 hub edges first", hub_edges, hub_measures),
    ]
    print("| graph | edges | mean row | threads | wall s | edges/s | edges/s per thread | 2t / 1t |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    rates, edge_time = {}, {}
    for name, edges, measures in cases:
        mean_row = float(np.mean(np.diff(measures[0])))
        for threads in (1, 2):
            wall, result = best_run(edges, measures, threads, args.repeat)
            # Summed time of the ordinary edges only (the hub edges of (c) excluded).
            edge_time[name, threads] = float(np.sum(result["edge_time_seconds"][len(edges) - len(er):]))
            rate = len(edges) / wall
            rates[name, threads] = rate
            speedup = f"{rate / rates[name, 1]:.2f}" if threads == 2 else ""
            print(f"| {name} | {len(edges):,} | {mean_row:.1f} | {threads} | {wall:.3f} | {rate:,.0f} | "
                  f"{rate / threads:,.0f} | {speedup} |")
    print()
    for threads in (1, 2):
        ratio = rates[cases[0][0], threads] / rates[cases[2][0], threads]
        ordinary = edge_time[cases[2][0], threads] / edge_time[cases[0][0], threads]
        print(f"- {threads} thread(s): (c) takes {ratio:.2f}x the wall time of (a); its ordinary edges "
              f"take {ordinary:.2f}x the summed edge time of the same edges in (a)")


if __name__ == "__main__":
    main()
