"""Both kernels side by side with exact optimal transport, in one run.

For an Erdős–Rényi graph (mean degree 20), a preferential-attachment graph
and a 2-D grid, at sizes growing by 4x, with lazy random-walk measures (idle
mass 0.5 and 0), this times

  - compute_fast_algo1, with 1 and 2 threads,
  - compute_residual_shell (l_shell 2, rbar_mode "local-max" and
    "global-diam"), with 1 and 2 threads, on the dense hop-distance matrix,

and, on a seeded sample of the edges of one mid-size graph per family and
measure, exact W1 by POT's ot.emd2 on the same measures and distances. It
reports edges per second, the 2-thread speed-up, time per unit of work (row
entries for fast Algorithm 1, support pairs for the residual shell), peak
memory, the speed-up over exact transport and the gap between bound and exact
W1. Exact transport is timed per edge like the kernels, from the edge to
its W1 (taking the two measures and their cost matrix out of the inputs,
then ot.emd2). A gap below -1e-9 would mean a bound below W1: it is printed as FAILURE
and the run exits with status 1.

    python benchmarks/run.py --quick        # under two minutes on 2 cores
    python benchmarks/run.py                # full: up to 1.6e7 edges

Writes results.json, throughput.png and bound_vs_exact.png to --out
(default benchmarks/results/).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import threading
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

# Idle BLAS threads of numpy and scipy would spin on the cores being measured.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _quennet
import numpy as np

from graphs import erdos_renyi, grid, hop_distances, lazy_walk_measures, preferential_attachment

FAMILIES = ("erdos-renyi", "pref-attach", "grid")
IDLE = (0.5, 0.0)
KERNELS = ("fast-algo1", "shell-local-max", "shell-global-diam")


@dataclass
class Row:
    kernel: str
    family: str
    idle: float
    nodes: int
    edges: int
    work: float                      # row entries (fast Algorithm 1) or support pairs (shell), all edges
    seconds: dict = field(default_factory=dict)       # threads -> wall seconds of the call
    edges_per_second: dict = field(default_factory=dict)
    peak_rss_mb: dict = field(default_factory=dict)   # threads -> peak RSS during the call
    extra_rss_mb: dict = field(default_factory=dict)  # threads -> peak RSS above the RSS before
    exact: dict | None = None


# ------------------------------------------------------------------ memory


def _status_kb(key: str) -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return float(line.split()[1])
    return float("nan")


def measured_call(func):
    """Runs func() once; returns (result, wall seconds, peak RSS MB, extra MB).

    The kernels release the interpreter lock, so a sampling thread can read
    the resident set size every millisecond while they run; the peak of those
    readings, and its excess over the size before the call, are reported.
    """
    before = _status_kb("VmRSS")
    peak = [before]
    running = threading.Event()
    running.set()

    def sample():
        while running.is_set():
            peak[0] = max(peak[0], _status_kb("VmRSS"))
            time.sleep(0.001)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        start = time.perf_counter()
        result = func()
        wall = time.perf_counter() - start
    finally:
        running.clear()
        sampler.join()
    peak_kb = max(peak[0], _status_kb("VmRSS"))
    return result, wall, peak_kb / 1024, (peak_kb - before) / 1024


# ------------------------------------------------------------------ inputs


def make_graph(family: str, target_edges: int, seed: int):
    if family == "erdos-renyi":
        return erdos_renyi(target_edges, 20, seed)
    if family == "pref-attach":
        return preferential_attachment(target_edges, 10, seed)
    side = max(int(round((target_edges / 2) ** 0.5)), 2)
    return grid(side)


def graph_for_nodes(family: str, nodes: int, seed: int):
    """A graph with about `nodes` nodes (residual shell sizes are set by n)."""
    if family == "grid":
        return grid(int(round(nodes ** 0.5)))
    return make_graph(family, nodes * 10, seed)


def row_work(indptr, edges):
    lengths = np.diff(indptr)
    nx, ny = lengths[edges[:, 0]], lengths[edges[:, 1]]
    return float(np.sum(nx + ny)), float(np.sum(nx.astype(np.float64) * ny))


# ------------------------------------------------------------------ kernels


def kernel_call(kernel, edges, measures, distances, threads):
    if kernel == "fast-algo1":
        return lambda: _quennet.compute_fast_algo1(edges, *measures, num_threads=threads)
    mode = "local-max" if kernel == "shell-local-max" else "global-diam"
    return lambda: _quennet.compute_residual_shell(edges, *measures, distances, l_shell=2, rbar_mode=mode,
                                                   num_threads=threads)


def time_kernel(row: Row, edges, measures, distances, repeat: int):
    for threads in (1, 2):
        best = None
        for _ in range(repeat):
            _, wall, peak, extra = measured_call(kernel_call(row.kernel, edges, measures, distances, threads))
            if best is None or wall < best[0]:
                best = (wall, peak, extra)
        row.seconds[threads], row.peak_rss_mb[threads], row.extra_rss_mb[threads] = best
        row.edges_per_second[threads] = row.edges / best[0]


# ------------------------------------------------------------------ exact


def exact_comparison(sample, measures, distances, bounds_by_kernel, edge_times_by_kernel):
    import ot

    indptr, indices, values = measures
    exact = np.empty(len(sample))
    exact_time = 0.0
    for k, (x, y) in enumerate(sample):
        # Timed like a kernel edge: from the edge to its W1, so slicing the
        # two measures and their cost matrix out of the inputs counts too.
        start = time.perf_counter()
        sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
        cost = distances[np.ix_(indices[sx], indices[sy])]
        exact[k] = ot.emd2(values[sx], values[sy], cost)
        exact_time += time.perf_counter() - start
    out = {}
    for kernel, bounds in bounds_by_kernel.items():
        gap = bounds - exact
        out[kernel] = {
            "sample": len(sample),
            "exact_seconds_per_edge": exact_time / len(sample),
            "kernel_seconds_per_edge": edge_times_by_kernel[kernel] / len(sample),
            "speedup": exact_time / edge_times_by_kernel[kernel],
            "gap_mean": float(np.mean(gap)),
            "gap_median": float(np.median(gap)),
            "gap_p90": float(np.percentile(gap, 90)),
            "gap_max": float(np.max(gap)),
            "gap_min": float(np.min(gap)),
            "share_exact": float(np.mean(np.abs(gap) <= 1e-9)),
            "bounds": bounds.tolist(),
            "exact": exact.tolist(),
        }
    return out


# ------------------------------------------------------------------ report


def fmt_rate(v):
    return f"{v / 1e6:.2f} M" if v >= 1e6 else f"{v / 1e3:.1f} k"


def print_table(rows):
    print("| kernel | graph | idle | nodes | edges | work/edge | 1 thread edges/s | 2 threads edges/s | 2t/1t "
          "| ns per work unit | peak RSS MB (+ during call) | speedup vs exact | gap mean / median / p90 / max "
          "| bound exact |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|")
    for r in rows:
        e = r.exact[r.kernel] if r.exact else None
        exact_cols = ("| | |" if e is None else
                      f"| {e['speedup']:,.0f}x | {e['gap_mean']:.3f} / {e['gap_median']:.3f} / {e['gap_p90']:.3f} / "
                      f"{e['gap_max']:.3f} | {100 * e['share_exact']:.0f}% |")
        print(f"| {r.kernel} | {r.family} | {r.idle:g} | {r.nodes:,} | {r.edges:,} | {r.work / r.edges:.0f} "
              f"| {fmt_rate(r.edges_per_second[1])} | {fmt_rate(r.edges_per_second[2])} "
              f"| {r.seconds[1] / r.seconds[2]:.2f} | {1e9 * r.seconds[1] / r.work:.1f} "
              f"| {r.peak_rss_mb[2]:,.0f} ({r.extra_rss_mb[2]:,.0f}) " + exact_cols)


def plot(rows, out: Path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plots (pip install '.[bench]')", file=sys.stderr)
        return
    fig, axes = plt.subplots(1, len(FAMILIES), figsize=(5 * len(FAMILIES), 4.2), sharey=True)
    for ax, family in zip(axes, FAMILIES):
        for kernel in KERNELS:
            for threads, style in ((1, "--"), (2, "-")):
                pts = sorted((r.edges, r.edges_per_second[threads]) for r in rows
                             if r.family == family and r.kernel == kernel and r.idle == 0.5)
                if pts:
                    ax.loglog(*zip(*pts), style, marker="o", label=f"{kernel}, {threads} thr")
        ax.set_title(f"{family}, idle 0.5")
        ax.set_xlabel("edges")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("edges per second")
    axes[0].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(out / "throughput.png", dpi=110)
    plt.close(fig)

    fig, axes = plt.subplots(1, len(KERNELS), figsize=(5 * len(KERNELS), 4.6))
    for ax, kernel in zip(axes, KERNELS):
        top = 0.0
        for r in rows:
            if r.exact and kernel in r.exact:
                e = r.exact[kernel]
                ax.scatter(e["exact"], e["bounds"], s=4, alpha=0.4, label=f"{r.family}, idle {r.idle:g}")
                top = max(top, max(e["bounds"]), max(e["exact"]))
        ax.plot([0, top], [0, top], "k-", lw=0.8)
        ax.set_title(kernel)
        ax.set_xlabel("exact W1 (ot.emd2)")
        ax.set_ylabel("upper bound")
        ax.legend(fontsize=7, markerscale=3)
    fig.tight_layout()
    fig.savefig(out / "bound_vs_exact.png", dpi=110)
    plt.close(fig)


# ------------------------------------------------------------------ main


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes, finishes in under two minutes")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results")
    parser.add_argument("--sample", type=int, default=None, help="edges compared with exact transport")
    args = parser.parse_args()

    if args.quick:
        fast_sizes = [15_625, 62_500, 250_000, 1_000_000]
        shell_nodes = [256, 1024, 4096]
        sample_size = args.sample or 1000
    else:
        fast_sizes = [15_625, 62_500, 250_000, 1_000_000, 4_000_000, 16_000_000]
        shell_nodes = [256, 1024, 4096, 16384]
        sample_size = args.sample or 3000
    args.out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    rows: list[Row] = []

    for family in FAMILIES:
        for size in fast_sizes:
            n, edges = make_graph(family, size, seed=size)
            for idle in IDLE:
                measures = lazy_walk_measures(n, edges, idle)
                entries, _ = row_work(measures[0], edges)
                row = Row("fast-algo1", family, idle, n, len(edges), entries)
                time_kernel(row, edges, measures, None, repeat=3 if len(edges) <= 250_000 else 1)
                rows.append(row)
            print(f"  fast-algo1 {family} {len(edges):,} edges done at {time.perf_counter() - started:.0f}s",
                  file=sys.stderr)

        for nodes in shell_nodes:
            n, edges = graph_for_nodes(family, nodes, seed=nodes)
            distances = hop_distances(n, edges)
            compare = nodes == shell_nodes[-2] if len(shell_nodes) > 2 else nodes == shell_nodes[-1]
            for idle in IDLE:
                measures = lazy_walk_measures(n, edges, idle)
                _, pairs = row_work(measures[0], edges)
                shell_rows = []
                for kernel in KERNELS[1:]:
                    row = Row(kernel, family, idle, n, len(edges), pairs)
                    time_kernel(row, edges, measures, distances, repeat=3 if len(edges) <= 50_000 else 1)
                    rows.append(row)
                    shell_rows.append(row)
                if compare:
                    rng = np.random.default_rng(12345)
                    sample = edges[rng.choice(len(edges), min(sample_size, len(edges)), replace=False)]
                    bounds, times = {}, {}
                    for kernel in KERNELS:
                        result = kernel_call(kernel, sample, measures, distances, 1)()
                        bounds[kernel] = result["w1_upper_bounds"]
                        times[kernel] = result["sum_edge_time_seconds"]
                    comparison = exact_comparison(sample, measures, distances, bounds, times)
                    fast_row = Row("fast-algo1", family, idle, n, len(edges), row_work(measures[0], edges)[0])
                    time_kernel(fast_row, edges, measures, None, repeat=3)
                    fast_row.exact = {"fast-algo1": comparison["fast-algo1"]}
                    rows.append(fast_row)
                    for row in shell_rows:
                        row.exact = {row.kernel: comparison[row.kernel]}
            print(f"  residual shell {family} n={n:,} done at {time.perf_counter() - started:.0f}s",
                  file=sys.stderr)
            del distances

    rows.sort(key=lambda r: (KERNELS.index(r.kernel), FAMILIES.index(r.family), -r.idle, r.edges,
                             r.exact is not None))
    print_table(rows)

    failures = [(r, k, e["gap_min"]) for r in rows if r.exact for k, e in r.exact.items() if e["gap_min"] < -1e-9]
    print()
    for r, kernel, gap in failures:
        print(f"FAILURE: {kernel} on {r.family} (idle {r.idle:g}) gives a bound {-gap:.3g} below exact W1")
    if not failures:
        print("Every sampled bound is at or above exact W1 (to 1e-9).")
    total = time.perf_counter() - started
    print(f"Total time {total:.0f}s on {os.cpu_count()} cores ({platform.processor() or platform.machine()}).")

    meta = {"mode": "quick" if args.quick else "full", "seconds": total, "cpus": os.cpu_count(),
            "python": platform.python_version(), "numpy": np.__version__}
    with open(args.out / "results.json", "w") as f:
        json.dump({"meta": meta, "rows": [asdict(r) for r in rows]}, f, indent=1)
    plot(rows, args.out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
