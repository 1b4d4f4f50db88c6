"""Command line for rewiring by curvature, from the same edge lists and with
the same conventions as the other commands:

    quennet rewire [EDGE_LIST | -] [-o OUT.csv] [--method sdrf] ...

writes ``source,target,curvature``: the rewired graph's edges (the input's
that stayed, in their order, then the added ones) with their balanced
Forman curvatures.
"""

from __future__ import annotations

import argparse
import math
import sys
import time

import pyarrow as pa

from quennet._cli_common import (
    CTRL_C,
    Input,
    Parser,
    UsageError,
    _paragraph,
    add_input_arguments,
    labels_for,
    open_run,
    read_input,
)
from quennet._edgelist import EdgeList, InputError
from quennet._output import write_csv, write_error
from quennet._progress import Bar
from quennet.rewire import METHODS, rewire

COMMANDS = ("rewire",)
HEADER = b"source,target,curvature\n"


def build_parser() -> argparse.ArgumentParser:
    what = ("Rewires the graph by its curvature against over-squashing, for graph learning: SDRF (Topping et al. "
            "2022) adds, at each iteration, an edge around the edge of least balanced Forman curvature (drawn "
            "with probability softmax(tau x the rise it gives)) and removes the edge of greatest curvature "
            "if it is above the removal bound; BORF (Nguyen et al. 2023), per batch, adds for each of the "
            "edges of least Ollivier curvature (idle mass 0) the pair its optimal plan moves the most cost "
            "between, and removes the edges of greatest curvature. Writes CSV to standard output or -o: "
            "source,target,curvature (the rewired graph's edges and their curvatures by the method's own).")
    parser = Parser(prog="quennet rewire", formatter_class=argparse.RawDescriptionHelpFormatter,
                    description=_paragraph(what))
    add_input_arguments(parser)
    parser.add_argument("--method", choices=METHODS, default="sdrf", help="the rewiring (default sdrf)")
    parser.add_argument("--iterations", type=int, default=10, help="iterations at most (default 10)")
    parser.add_argument("--tau", type=float, default=1.0, help="the softmax's temperature (default 1)")
    parser.add_argument("--removal-bound", type=float, default=0.5,
                        help="remove the most curved edge while its curvature is above this (default 0.5)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the draws (default: fresh each run)")
    parser.add_argument("--batches", type=int, default=3, help="borf: batches (default 3)")
    parser.add_argument("--add", type=int, default=20,
                        help="borf: edges of least curvature an edge is added for, per batch (default 20)")
    parser.add_argument("--remove", type=int, default=10,
                        help="borf: edges of greatest curvature removed per batch (default 10)")
    return parser


def check_values(args: argparse.Namespace) -> None:
    if not 0 <= args.iterations <= 2**31 - 1:
        raise UsageError(f"--iterations must lie in [0, {2**31 - 1}], not {args.iterations}")
    if not (math.isfinite(args.tau) and args.tau > 0):
        raise UsageError(f"--tau must be finite and above 0, not {args.tau}")
    if math.isnan(args.removal_bound):
        raise UsageError("--removal-bound must be a number or inf, not nan")
    if args.seed is not None and args.seed < 0:
        raise UsageError(f"--seed must be at least 0, not {args.seed}")
    for option in ("batches", "add", "remove"):
        if not 0 <= getattr(args, option) <= 2**31 - 1:
            raise UsageError(f"--{option} must lie in [0, {2**31 - 1}], not {getattr(args, option)}")
    if not -(2**31) <= args.threads <= 2**31 - 1:
        raise UsageError(f"--threads must lie in [{-(2**31)}, {2**31 - 1}], not {args.threads}")


def run(args: argparse.Namespace) -> None:
    check_values(args)
    args.plot = None
    _, source, outputs = open_run(args)
    try:
        started = time.perf_counter()
        try:
            edge_list = read_input_plain(source, args)
            CTRL_C.check()
            result = rewire(edge_list.edges, args.method, iterations=args.iterations, tau=args.tau,
                            removal_bound=args.removal_bound, seed=args.seed, batches=args.batches, add=args.add,
                            remove=args.remove, num_nodes=len(edge_list.labels), num_threads=args.threads)
        except (ValueError, ImportError) as error:
            raise InputError(f"{source.name}: {error}") from None
        except MemoryError:
            raise InputError(f"{source.name}: not enough memory to rewire") from None
        CTRL_C.check()
        try:
            with Bar(args.progress, "writing", total=len(result.edges), unit="row", unit_scale=True) as bar:
                write_csv(outputs.csv_stream(), labels_for(edge_list, result.edges[:, 0]),
                          labels_for(edge_list, result.edges[:, 1]), None, result.curvatures, bar, HEADER)
        except (OSError, pa.ArrowException) as error:
            raise write_error(outputs.csv_name, error) from None
        CTRL_C.check()
        outputs.commit(sys.stdout.buffer)
    except BaseException:
        outputs.discard()
        raise
    print(f"quennet rewire: {source.name}: {len(result.initial_curvatures)} edges, {len(result.nodes)} nodes; "
          f"{args.method}: {result.iterations} iteration{'' if result.iterations == 1 else 's'}, "
          f"{len(result.added)} added, {len(result.removed)} removed: {len(result.edges)} edges; "
          f"{time.perf_counter() - started:.2f} s", file=sys.stderr)


def read_input_plain(source: Input, args: argparse.Namespace) -> EdgeList:
    """The edge list, its third field (if any) ignored."""
    args.weighted = args.length = False
    return read_input(source, args, "weight")


def main(command: str, argv: list[str]) -> None:
    run(build_parser().parse_args(argv))
