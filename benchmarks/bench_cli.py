"""The command line against the kernel it calls: where the time of a whole
run goes, and what ordering the edges by endpoint gains.

1. A SNAP-style edge list of 4 x 10^6 edges (Erdős–Rényi, mean degree 20,
   tab-separated, '#' header lines) is written to a temporary folder. The
   whole `quennet FILE --method fast-algo1 -o OUT` run is timed as a child
   process (best of --runs), next to the kernel call alone on the same
   graph (compute_fast_algo1 with the file's edges, in file order and in
   locality order), and the run's stages are timed one by one in this
   process: reading, parsing and numbering the labels, simplifying,
   adjacency and measures, the kernel (with the reordering), and
   writing the CSV.
2. Edge ordering at 1.6 x 10^7 edges: compute_fast_algo1 on the edges in
   their given order and ordered by endpoint, and what the reordering
   (gathering the edges, scattering the bounds back) costs.

    python benchmarks/bench_cli.py            # a few minutes
    python benchmarks/bench_cli.py --quick    # 10^6 edges, no large run
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _quennet
import numpy as np

from graphs import erdos_renyi
from quennet._cli_common import labels_for
from quennet._edgelist import read_edge_list
from quennet._graph import as_simple_graph
from quennet._output import write_csv
from quennet._progress import Bar
from quennet.curvature import run_kernel
from quennet.measures import measures_of
from quennet.methods import METHODS, Run


def write_edge_list(path: Path, count: int) -> None:
    n, edges = erdos_renyi(count, 20, 7)
    with open(path, "w") as f:
        f.write(f"# Undirected graph: Erdos-Renyi\n# Nodes: {n} Edges: {len(edges)}\n# FromNodeId\tToNodeId\n")
        np.savetxt(f, edges, fmt="%d", delimiter="\t")


def timed(call):
    start = time.perf_counter()
    value = call()
    return value, time.perf_counter() - start


def whole_run(path: Path, out: Path, runs: int, command: list[str]) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([*command, str(path), "--method", "fast-algo1", "-o", str(out)], check=True,
                       stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - start)
    return best


def stages(path: Path, out: Path) -> dict[str, float]:
    times: dict[str, float] = {}
    data, times["read the file"] = timed(path.read_bytes)
    edge_list, times["parse, number the labels"] = timed(lambda: read_edge_list(data, str(path)))
    g, times["simplify (repeats, loops, locality order)"] = timed(
        lambda: as_simple_graph(edge_list.edges, None, len(edge_list.labels)))
    measures, times["adjacency and measures"] = timed(lambda: measures_of(g, 0.5))
    with Bar(False, "") as bar:
        run = Run(2, "local-max", 0, None, bar)
        (w1, kappa, _), times["kernel in locality order, bounds put back"] = timed(
            lambda: run_kernel(g, measures, METHODS["fast-algo1"], run))
    with Bar(False, "") as bar, open(out, "wb") as stream:
        _, times["write the CSV"] = timed(lambda: write_csv(
            stream, labels_for(edge_list, g.edges[:, 0]), labels_for(edge_list, g.edges[:, 1]), w1, kappa, bar))
    return times


def kernel_alone(path: Path, runs: int) -> tuple[float, float, int]:
    edge_list = read_edge_list(path.read_bytes(), str(path))
    g = as_simple_graph(edge_list.edges, None, len(edge_list.labels))
    measures = measures_of(g, 0.5)
    ordered = g.edges_in_locality_order()
    given = min(timed(lambda: _quennet.compute_fast_algo1(g.edges, *measures))[1] for _ in range(runs))
    local = min(timed(lambda: _quennet.compute_fast_algo1(ordered, *measures))[1] for _ in range(runs))
    return given, local, len(g.edges)


def ordering_gain(count: int) -> None:
    n, edges = erdos_renyi(count, 20, 3)
    g = as_simple_graph(edges, None, n)
    measures = measures_of(g, 0.5)
    print(f"\n### Edge ordering, fast Algorithm 1, {len(edges):,} edges ({n:,} nodes), 2 threads\n")
    print("| edges in | kernel s | edges/s |")
    print("|---|---:|---:|")
    ordered, gather = timed(g.edges_in_locality_order)
    for name, batch in (("the given order", g.edges), ("locality order (by endpoint)", ordered)):
        seconds = min(_quennet.compute_fast_algo1(batch, *measures)["elapsed_seconds"] for _ in range(2))
        print(f"| {name} | {seconds:.2f} | {len(batch) / seconds / 1e6:.2f} M |")
    bounds = np.empty(len(edges))
    _, scatter = timed(lambda: bounds.__setitem__(g.locality, np.ones(len(edges))))
    print(f"\nReordering costs {gather + scatter:.2f} s (the edges in locality order {gather:.2f} s, scattering "
          f"the bounds back {scatter:.2f} s).")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--command", default="quennet", help="the command line to time (default: quennet)")
    args = parser.parse_args()
    count = 1_000_000 if args.quick else 4_000_000
    with tempfile.TemporaryDirectory() as folder:
        path, out = Path(folder) / "edges.txt", Path(folder) / "out.csv"
        write_edge_list(path, count)
        whole = whole_run(path, out, args.runs, args.command.split())
        given, local, num_edges = kernel_alone(path, args.runs)
        times = stages(path, out)
    print(f"### The command line on {num_edges:,} edges, fast Algorithm 1, 2 threads\n")
    print("| | seconds |")
    print("|---|---:|")
    print(f"| whole run (`{args.command} FILE --method fast-algo1 -o OUT`) | {whole:.2f} |")
    print(f"| kernel alone, edges in file order | {given:.2f} |")
    print(f"| kernel alone, edges in locality order | {local:.2f} |")
    print(f"| whole run / kernel alone (file order) | {whole / given:.2f} |")
    print("\nStages, one by one in one process:\n")
    print("| stage | seconds |")
    print("|---|---:|")
    for stage, seconds in times.items():
        print(f"| {stage} | {seconds:.2f} |")
    print(f"| sum (plus interpreter start and imports in the whole run) | {sum(times.values()):.2f} |")
    if not args.quick:
        ordering_gain(16_000_000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
