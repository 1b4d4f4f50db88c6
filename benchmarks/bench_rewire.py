"""SDRF and BORF rewiring (quennet.rewire) at the sizes graph-learning benchmarks
rewire, against the loop that computes every curvature again after every
change with quennet's own curvature call (so the ratio is the updating
alone).

Graphs: planted partitions with the node and edge counts of the usual
benchmark sets (2,708 nodes and 5,278 edges, rewired for 100 iterations;
2,277 and 31,421 for 2,441; 5,201 and 198,493 for 1,396), 7 blocks, four
fifths of the edges inside them.

    python benchmarks/bench_rewire.py            # every row
    python benchmarks/bench_rewire.py --quick    # the smallest graph only
"""

from __future__ import annotations

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import quennet


def planted(num_nodes: int, num_edges: int, seed: int, blocks: int = 7) -> np.ndarray:
    rng = np.random.default_rng(seed)
    block = rng.integers(0, blocks, num_nodes)
    members = [np.flatnonzero(block == b) for b in range(blocks)]
    seen: set[tuple[int, int]] = set()
    edges = []
    while len(edges) < num_edges:
        if rng.random() < 0.8:
            group = members[int(rng.integers(blocks))]
            u, v = (int(x) for x in rng.choice(group, 2))
        else:
            u, v = (int(x) for x in rng.integers(0, num_nodes, 2))
        key = (min(u, v), max(u, v))
        if u != v and key not in seen:
            seen.add(key)
            edges.append(key)
    return np.array(edges, dtype=np.int64)


def naive_iteration(edges: np.ndarray, n: int, estimate: bool = False) -> float:
    """One SDRF iteration recomputing every curvature after every change
    (each candidate's score from the whole graph with it added): seconds.
    With ``estimate``, one such call timed and multiplied by the calls."""
    started = time.perf_counter()
    kappa = quennet.curvature(edges, "balanced-forman", num_nodes=n, num_threads=2).curvatures
    one_call = time.perf_counter() - started
    i, j = edges[int(np.argmin(kappa))]
    near = [set() for _ in range(n)]
    for u, v in edges.tolist():
        near[u].add(v)
        near[v].add(u)
    candidates = [(k, m) for k in sorted(near[i] | {i}) for m in sorted(near[j] | {j}) if k != m and m not in near[k]]
    if estimate:
        return one_call * (len(candidates) + 2)
    for k, m in candidates:
        quennet.curvature(np.vstack([edges, [[k, m]]]), "balanced-forman", num_nodes=n, num_threads=2)
    quennet.curvature(edges, "balanced-forman", num_nodes=n, num_threads=2)
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    cases = [(2708, 5278, 100), (2277, 31421, 2441), (5201, 198493, 1396)]
    if args.quick:
        cases = cases[:1]
    print("SDRF, 2 threads (tau 1, removal bound 0.5)")
    print(f"{'nodes':>6} {'edges':>7} {'iterations':>10} {'seconds':>8} {'per iteration':>14} "
          f"{'recomputing all':>16} {'ratio':>7}")
    for n, m, iterations in cases:
        edges = planted(n, m, 1)
        # On the densest graph every iteration scores thousands of
        # candidates: 60 iterations timed past the first (the setup's own
        # time apart), the rest at their rate; the loop that recomputes
        # everything is estimated from one of its calls.
        dense = m >= 10**5
        run = 61 if dense else iterations
        started = time.perf_counter()
        first = quennet.rewire(edges, iterations=1, num_nodes=n, seed=0, num_threads=2) if dense else None
        setup = time.perf_counter() - started
        started = time.perf_counter()
        result = quennet.rewire(edges, iterations=run, num_nodes=n, seed=0, num_threads=2)
        seconds = time.perf_counter() - started
        if first is not None:
            per = (seconds - setup) / max(result.iterations - 1, 1)
            seconds = setup + per * (iterations - 1)
        else:
            per = seconds / max(result.iterations, 1)
        naive = min(naive_iteration(edges, n, estimate=dense) for _ in range(1 if dense else 2))
        note = "" if not dense else f"  ({run} run, the rest at their rate; recomputing estimated)"
        print(f"{n:6d} {m:7d} {iterations:10d} {seconds:8.2f} {per * 1e3:11.2f} ms {naive:13.2f} s "
              f"{naive / per:7.0f}{note}")
        sys.stdout.flush()
    edges = planted(2708, 5278, 1)
    started = time.perf_counter()
    result = quennet.rewire(edges, "borf", batches=3, add=20, remove=10, num_nodes=2708, num_threads=2)
    print(f"\nBORF, 2 threads, 3 batches of 20 additions and 10 removals, 2708 nodes and 5278 edges: "
          f"{time.perf_counter() - started:.2f} s ({len(result.added)} added, {len(result.removed)} removed)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
