"""Command line: edge list in, curvature CSV out.

    python -m quennet [EDGE_LIST] [--method ...] [-o OUT.csv] [--plot HIST.png]

With no file, runs on the built-in sample graph (Zachary's karate club).
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import tempfile
import time
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Iterable, TextIO

import numpy as np

from quennet.curvature import METHODS, CurvatureResult, curvature

SAMPLE_NAME = "karate club (built-in sample)"


class InputError(Exception):
    """A problem with what the user gave, reported in one line, exit status 2."""


@dataclass
class EdgeList:
    labels: list[str]          # node index -> label as written in the file
    edges: np.ndarray          # (E, 2) node indices, in file order
    weights: np.ndarray | None


def parse_edge_list(lines: Iterable[str], source: str, weighted: bool = False) -> EdgeList:
    """Whitespace- or comma-separated ``u v [weight]`` lines; ``#`` starts a
    comment. Node labels are kept as written. The third column is read only
    when ``weighted`` (a missing one then counts 1); otherwise it is ignored,
    so files whose third column is something else (a sign, a time) load as
    they are."""
    index: dict[str, int] = {}
    pairs: list[tuple[int, int]] = []
    weights: list[float] = []
    for number, raw in enumerate(lines, start=1):
        line = raw.split("#", 1)[0].replace(",", " ").split()
        if not line:
            continue
        if len(line) not in (2, 3):
            raise InputError(f"{source}:{number}: expected 'source target [weight]', got {len(line)} fields")
        weight = 1.0
        if len(line) == 3 and weighted:
            try:
                weight = float(line[2])
            except ValueError:
                raise InputError(f"{source}:{number}: weight {line[2]!r} is not a number") from None
            if not (math.isfinite(weight) and weight > 0):
                raise InputError(f"{source}:{number}: weight {line[2]!r} must be finite and positive")
        u, v = (index.setdefault(label, len(index)) for label in line[:2])
        pairs.append((u, v))
        weights.append(weight)
    if not any(u != v for u, v in pairs):
        raise InputError(f"{source}: no edges between distinct nodes")
    return EdgeList(list(index), np.array(pairs, dtype=np.int64),
                    np.array(weights) if weighted else None)


def read_edge_list(path: str | None, weighted: bool = False) -> tuple[EdgeList, str]:
    if path is None:
        text = resources.files("quennet").joinpath("data/karate.edgelist").read_text()
        return parse_edge_list(text.splitlines(), SAMPLE_NAME, weighted), SAMPLE_NAME
    try:
        with open(path, encoding="utf-8") as f:
            return parse_edge_list(f, path, weighted), path
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror}") from None
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a UTF-8 text file") from None


def write_csv(result: CurvatureResult, out: TextIO) -> None:
    out.write("source,target,w1_upper_bound,curvature\n")
    for (u, v), w1, kappa in zip(result.edge_labels(), result.w1_upper_bounds.tolist(),
                                 result.curvatures.tolist()):
        out.write(f"{u},{v},{w1!r},{kappa!r}\n")


@contextlib.contextmanager
def atomic_output(path: str | None):
    """Standard output, or a file that appears only when everything worked."""
    if path is None:
        yield sys.stdout
        return
    target = Path(path)
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{target.name}.", dir=target.parent or Path("."))
    except OSError as error:
        raise InputError(f"{path}: cannot write: {error.strerror}") from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            yield f
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def plot_histogram(result: CurvatureResult, path: str, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.hist(result.curvatures, bins=min(50, max(10, len(result.curvatures) // 10)), color="#4477aa")
    ax.set_xlabel(f"curvature ({result.method})")
    ax.set_ylabel("edges")
    ax.set_title(title)
    fig.tight_layout()
    try:
        fig.savefig(path, dpi=110)
    except OSError as error:
        raise InputError(f"{path}: cannot write: {error.strerror}") from None
    finally:
        plt.close(fig)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quennet",
        description="Curvature of every edge of a graph from upper bounds on the Wasserstein-1 distance "
                    "between lazy random walks. Writes CSV (source,target,w1_upper_bound,curvature).")
    parser.add_argument("edge_list", nargs="?",
                        help="edge list: 'source target [weight]' per line, whitespace or comma separated, "
                             "'#' comments (default: the built-in karate club graph)")
    parser.add_argument("--method", choices=METHODS, default="fast-algo1")
    parser.add_argument("--alpha", type=float, default=0.5, help="mass each node keeps (default 0.5)")
    parser.add_argument("--l-shell", type=int, default=2, help="residual shell: largest shell (default 2)")
    parser.add_argument("--rbar-mode", choices=("local-max", "global-diam"), default="local-max",
                        help="residual shell: radius for the mass left over (default local-max)")
    parser.add_argument("--weighted", action="store_true",
                        help="read the third column as edge weights (missing: 1) and spread each walk in "
                             "proportion to them; without it a third column is ignored")
    parser.add_argument("--threads", type=int, default=0, help="worker threads (default: all cores)")
    parser.add_argument("--progress", action="store_true", help="residual shell: print progress lines")
    parser.add_argument("-o", "--output", help="CSV file to write (default: standard output)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw a histogram of the curvatures")
    return parser


def run(args: argparse.Namespace) -> None:
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError("--plot needs matplotlib: pip install 'quennet[plot]'") from None
    if not 0.0 <= args.alpha <= 1.0:
        raise InputError(f"--alpha must lie in [0, 1], not {args.alpha}")
    if args.l_shell < 0:
        raise InputError(f"--l-shell must be non-negative, not {args.l_shell}")

    edge_list, source = read_edge_list(args.edge_list, args.weighted)
    weight = edge_list.weights if args.weighted else None
    started = time.perf_counter()
    try:
        result = curvature(edge_list.edges, method=args.method, alpha=args.alpha, l_shell=args.l_shell,
                           rbar_mode=args.rbar_mode, num_threads=args.threads, progress=args.progress,
                           weight=weight, num_nodes=len(edge_list.labels))
    except ValueError as error:  # the distance matrix would not fit
        raise InputError(f"{source}: {error}") from None
    elapsed = time.perf_counter() - started
    labelled = CurvatureResult(result.edges, edge_list.labels, result.w1_upper_bounds, result.curvatures,
                               result.method, result.elapsed_seconds, result.num_threads)

    with atomic_output(args.output) as out:
        write_csv(labelled, out)
    if args.plot is not None:
        plot_histogram(labelled, args.plot, f"{source}: {len(result.edges)} edges")

    k = result.curvatures
    print(f"quennet: {source}: {len(result.edges)} edges, {len(edge_list.labels)} nodes; method {args.method}, "
          f"alpha {args.alpha:g}; {elapsed:.3f} s on {result.num_threads} threads; "
          f"curvature min {k.min():.4f}, mean {k.mean():.4f}, max {k.max():.4f}.", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        run(args)
    except InputError as error:
        print(f"quennet: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
