"""Exact curvature with hop counts as Dask tasks over a graph store: wall
seconds with 1, 2 and 4 worker processes of 2 threads (one kernel thread
per task), against one process on the same total of threads, and the
scaling against perfect. Also the store's own cost (writing it once).

    python benchmarks/bench_dask.py --quick      # 10^6 edges
    python benchmarks/bench_dask.py              # 10^7 edges (10^6 nodes)
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import quennet
from quennet import dask as qdask
from quennet.store import save_graph


def random_graph(n: int, m: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return rng.integers(0, n, (m, 2), dtype=np.int64)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--workers", default="1,2,4")
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    n, m = (10**5, 10**6) if args.quick else (10**6, 10**7)
    edges = random_graph(n, m, seed=1)
    with tempfile.TemporaryDirectory() as root:
        started = time.perf_counter()
        store = save_graph(edges, os.path.join(root, "g"), num_nodes=n)
        print(f"graph: {n:,} nodes, {store.num_edges:,} edges; store written in "
              f"{time.perf_counter() - started:.1f} s; machine: {os.cpu_count()} cores")
        print(f"{'run':<34} {'seconds':>9} {'vs 1 worker':>12} {'of perfect':>11} {'vs one process':>15}")
        expected = None
        rows = []
        for workers in (int(w) for w in args.workers.split(",")):
            started = time.perf_counter()
            one = quennet.curvature(store, num_threads=2 * workers)
            alone = time.perf_counter() - started
            expected = one.curvatures if expected is None else expected
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                cluster = LocalCluster(n_workers=workers, threads_per_worker=2, processes=True,
                                       dashboard_address=None, memory_limit=0)
            with cluster, Client(cluster) as client:
                started = time.perf_counter()
                out = qdask.curvature(store, client=client, output=os.path.join(root, f"out-{workers}"),
                                      blocks=16 * workers)
                seconds = time.perf_counter() - started
            assert np.array_equal(out.curvatures, expected)
            rows.append((workers, seconds, alone))
        base = {w: s for w, s, _ in rows}.get(1, rows[0][1])
        for workers, seconds, alone in rows:
            speed_up = base / seconds
            print(f"{f'{workers} worker(s) x 2 threads':<34} {seconds:9.1f} {speed_up:12.2f} "
                  f"{speed_up / workers:10.0%} {seconds / alone:14.2f}x")
            print(f"{f'  one process, {2 * workers} threads':<34} {alone:9.1f}")

if __name__ == "__main__":
    main()
