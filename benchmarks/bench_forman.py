"""The Forman-type curvatures and graph-learning input, end to end from the
edge array (or edge_index) to the result, 2 threads.

1. A random graph of 10^6 nodes and 10^7 edges (10^5 and 10^6 with
   --quick): forman, augmented-forman, balanced-forman; wall seconds and
   the peak resident memory above what the process held before, against
   the graph's own arrays (the (E, 2) int64 edge array).
2. A heavy-tailed graph (Chung-Lu weights with exponent 2.1, 10^5 nodes,
   mean degree about 8): every method.
3. 10^4 small graphs of 20 to 40 nodes (mean degree 4, as in molecular
   benchmarks) as one disjoint-union edge_index, both directions of every
   edge: every method, with the per-column values.

    python benchmarks/bench_forman.py --quick
    python benchmarks/bench_forman.py
"""

from __future__ import annotations

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import quennet
from graphs import chung_lu
from run import measured_call

FORMAN = ["forman", "augmented-forman", "balanced-forman"]
EVERY = [*FORMAN, "fast-algo1", "residual-shell", "exact"]


def random_graph(n: int, m: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return rng.integers(0, n, (m, 2), dtype=np.int64)


def row(name: str, method: str, edges: int, call) -> None:
    _, wall, _, extra = call()
    print(f"| {name} | {method} | {edges:,} | {wall:.2f} | {extra:,.0f} MB |", flush=True)


def header() -> None:
    print("| graph | method | edges | seconds | peak memory above the start |")
    print("|---|---|---:|---:|---:|")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--sections", default="1,2,3")
    args = parser.parse_args()
    sections = {int(s) for s in args.sections.split(",")}
    scale = 10 if args.quick else 1

    if 1 in sections:
        n, m = 10**6 // scale, 10**7 // scale
        edges = random_graph(n, m, 1)
        print(f"\n1. Random graph: {n:,} nodes, {m:,} edges (the edge array: {edges.nbytes / 2**20:,.0f} MB)\n")
        header()
        for method in FORMAN:
            row("random", method, m, lambda method=method: measured_call(
                lambda: quennet.curvature(edges, method, num_nodes=n, num_threads=2)))
        del edges

    if 2 in sections:
        n, edges = chung_lu(10**5, 2.1, 8.0, 2)
        degree = np.bincount(edges.ravel(), minlength=n)
        print(f"\n2. Chung-Lu, exponent 2.1: {n:,} nodes, {len(edges):,} edges, largest degree {degree.max():,}\n")
        header()
        for method in EVERY:
            row("chung-lu", method, len(edges), lambda method=method: measured_call(
                lambda: quennet.curvature(edges, method, num_nodes=n, num_threads=2)))

    if 3 in sections:
        rng = np.random.default_rng(3)
        count = 10**4 // scale
        sizes = rng.integers(20, 41, count)
        offsets = np.concatenate([[0], np.cumsum(sizes)[:-1]])
        blocks = []
        for size, offset in zip(sizes.tolist(), offsets.tolist(), strict=True):
            # A ring (connected) and as many random chords: mean degree 4.
            ring = np.stack([np.arange(size), (np.arange(size) + 1) % size])
            chords = rng.integers(0, size, (2, size))
            e = np.concatenate([ring, chords], axis=1) + offset
            blocks.append(np.concatenate([e, e[::-1]], axis=1))
        edge_index = np.concatenate(blocks, axis=1)
        n = int(sizes.sum())
        print(f"\n3. {count:,} small graphs as one edge_index: {n:,} nodes, {edge_index.shape[1]:,} columns\n")
        header()
        for method in EVERY:
            row("small graphs", method, edge_index.shape[1], lambda method=method: measured_call(
                lambda: quennet.curvature(edge_index=edge_index, method=method, num_nodes=n, num_threads=2)))


if __name__ == "__main__":
    main()
