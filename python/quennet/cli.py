"""Command line: edge list in, curvature CSV out.

    quennet [EDGE_LIST | -] [--method ...] [-o OUT.csv] [--plot HIST.png]
    quennet --sample

Standard output carries the CSV and nothing else, and only once it is
complete; progress, warnings and the summary go to standard error. A
mistake of the user's is one line naming the file (and line), exit status
2, and no file written; Ctrl-C ends with status 130 and no file written.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from typing import Any, cast

import pyarrow as pa

from quennet import cli_flow, cli_rewire, cli_store
from quennet._cli_common import (
    CTRL_C,
    Parser,
    UsageError,
    _paragraph,
    add_exp_arguments,
    add_input_arguments,
    check_common_values,
    labels_for,
    open_run,
    read_input,
    taken_as,
)
from quennet._edgelist import EdgeList, InputError
from quennet._output import STDOUT_NAME, csv_header, plot_histogram, write_csv, write_error, write_node_values
from quennet._progress import Bar
from quennet.curvature import DEFAULT_METHOD, INT32_MAX, METHODS, RBAR_MODES, Method, curvature
from quennet.directed import DIRECTED_METHODS
from quennet.measures import WALKS
from quennet.methods import METHODS as METHOD_OBJECTS


def build_parser() -> argparse.ArgumentParser:
    methods = "\n".join(_paragraph(f"{m.name}{' (default)' if m.name == DEFAULT_METHOD else ''}: {m.help}", "  ")
                        for m in METHOD_OBJECTS.values())
    parser = Parser(
        prog="quennet",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_paragraph(
            "The Ollivier curvature of every edge of a graph, from the Wasserstein-1 distance W1 between the lazy "
            "random walks at its two ends: exact by default, or lower bounds on it (upper bounds on W1) with "
            "--method residual-shell or fast-algo1. Writes CSV to standard output or -o: "
            "source,target,w1,curvature (source,target,w1_upper_bound,curvature with the bounds)."),
        epilog="methods:\n" + methods + "\n\n" + _paragraph(
            "The edge list holds one 'source target [weight]' per line, separated by blanks, or by commas as in "
            "CSV when the first edge line has one; '#' starts a comment; a UTF-8 byte-order mark is ignored. Node "
            "labels are kept as written. Directed or repeated edges are taken as one undirected edge, self-loops "
            "are dropped, and the summary says how many.") + "\n\ncommands:\n" + _paragraph(
            "quennet flow EDGE_LIST: discrete Ricci flow on the exact curvature (source,target,length,curvature); "
            "quennet communities EDGE_LIST: its communities (node,community); see 'quennet flow --help'; "
            "quennet rewire EDGE_LIST: SDRF or BORF rewiring (source,target,curvature); see 'quennet rewire "
            "--help'; quennet store EDGE_LIST STORE_DIR: a graph store for quennet.dask. A file named flow, "
            "communities, rewire or store is read as ./flow, ./communities, ./rewire or ./store.",
            "  "))
    add_input_arguments(parser)
    parser.add_argument("--method", choices=METHODS, default=None,
                        help=f"what to compute (default {DEFAULT_METHOD}; see methods below)")
    parser.add_argument("--alpha", type=float, default=0.5, help="mass each walk keeps on its node (default 0.5)")
    parser.add_argument("--l-shell", type=int, default=None,
                        help="residual shell only: the largest shell of whole hops (default 2)")
    parser.add_argument("--rbar-mode", choices=RBAR_MODES, default=None,
                        help="residual shell only: the radius at which the mass left over is charged "
                             "(default local-max)")
    third = parser.add_mutually_exclusive_group()
    third.add_argument("--weighted", action="store_true",
                       help="read the third field as the edge weight (missing: 1) and spread each walk in "
                            "proportion to it; without it (or --length) a third field is ignored")
    third.add_argument("--length", action="store_true",
                       help="read the third field as the edge length (missing: 1): distances are then "
                            "shortest-path lengths (--method exact only)")
    parser.add_argument("--walk", choices=WALKS, default=None,
                        help="how each walk spreads 1 - alpha over the neighbours: evenly (uniform, the default), "
                             "in proportion to the weights (weight, the default with --weighted), or to "
                             "exp-base ** -(length ** exp-power) (exp, with --length)")
    add_exp_arguments(parser)
    parser.add_argument("--directed", action="store_true",
                        help="read each line as an arc source -> target and give every arc its own curvature "
                             "(--method exact or forman): the walk at the source over the nodes with an arc "
                             "into it, at the target over the nodes it has an arc to, directed distances")
    parser.add_argument("--plot", metavar="FILE.png", help="draw a histogram of the curvatures")
    parser.add_argument("--node", action="store_true",
                        help="write each node's curvature, the mean of its edges' (node,curvature; 0 for a node "
                             "without edges), instead of the edges")
    return parser


def check_values(args: argparse.Namespace) -> None:
    check_common_values(args)
    if args.l_shell is not None and not 0 <= args.l_shell <= INT32_MAX:
        raise UsageError(f"--l-shell must lie in [0, {INT32_MAX}], not {args.l_shell}")
    method = args.method or DEFAULT_METHOD
    takes = METHOD_OBJECTS[method].options
    for option, value in (("--l-shell", args.l_shell), ("--rbar-mode", args.rbar_mode)):
        if value is not None and option[2:].replace("-", "_") not in takes:
            raise UsageError(f"{option} applies to --method residual-shell only, not to {method}")
    if args.length and "length" not in takes:
        raise UsageError(f"--length applies to --method exact only, not to {method}: the bounds hold for hop counts")
    needs = {"weight": ("--weighted", args.weighted), "exp": ("--length", args.length)}.get(args.walk)
    if needs is not None and not needs[1]:
        raise UsageError(f"--walk {args.walk} needs {needs[0]}")
    if args.directed and method not in DIRECTED_METHODS:
        raise UsageError(f"--directed applies to --method exact and forman only, not to {method}")


def summary(name: str, edge_list: EdgeList, result: Any, seconds: float, method: str, threads_asked: int) -> str:
    taken = taken_as(edge_list, len(result.edges), result.directed)
    k = result.curvatures
    used = result.num_threads
    asked = f" ({threads_asked} asked)" if 0 < threads_asked != used else ""
    gives = METHOD_OBJECTS[method].gives
    return (f"quennet: {name}: {len(result.edges)} edges, {len(result.nodes)} nodes{taken}; {gives}: "
            f"min {k.min():.4f}, mean {k.mean():.4f}, max {k.max():.4f}; {seconds:.2f} s on "
            f"{used} thread{'' if used == 1 else 's'}{asked}")


def run(args: argparse.Namespace) -> None:
    check_values(args)
    method = cast(Method, args.method or DEFAULT_METHOD)
    plot_format, source, outputs = open_run(args)
    try:
        started = time.perf_counter()
        try:
            edge_list = read_input(source, args, "length" if args.length else "weight")
            CTRL_C.check()
            values = {"length" if args.length else "weight": edge_list.weights}
            result = curvature(edge_list.edges, method=method, alpha=args.alpha, l_shell=args.l_shell,
                               rbar_mode=args.rbar_mode, num_threads=args.threads, progress=args.progress,
                               num_nodes=len(edge_list.labels), walk=args.walk, exp_power=args.exp_power,
                               exp_base=args.exp_base, directed=args.directed, **values)
        except (ValueError, ImportError) as error:
            raise InputError(f"{source.name}: {error}") from None
        except MemoryError:
            raise InputError(f"{source.name}: not enough memory for --method {method}") from None
        CTRL_C.check()
        try:
            if args.node:
                write_node_values(outputs.csv_stream(), "node,curvature", edge_list.labels,
                                  result.node_curvatures())
            else:
                with Bar(args.progress, "writing", total=len(result.edges), unit="row", unit_scale=True) as bar:
                    w1_column = METHOD_OBJECTS[method].w1_column
                    write_csv(outputs.csv_stream(), labels_for(edge_list, result.edges[:, 0]),
                              labels_for(edge_list, result.edges[:, 1]), result.w1 if w1_column else None,
                              result.curvatures, bar, csv_header(w1_column))
        except (OSError, pa.ArrowException) as error:
            raise write_error(outputs.csv_name, error) from None
        if outputs.plot is not None and plot_format is not None:
            plot_histogram(outputs.plot.target, outputs.plot.path, plot_format, result.curvatures,
                           f"{source.name}: {len(result.edges)} edges\n{METHOD_OBJECTS[method].gives}",
                           "lower bound on curvature" if METHOD_OBJECTS[method].transport and not
                           METHOD_OBJECTS[method].exact else "curvature")
        CTRL_C.check()
        outputs.commit(sys.stdout.buffer)
    except BaseException:
        outputs.discard()
        raise
    print(summary(source.name, edge_list, result, time.perf_counter() - started, method, args.threads),
          file=sys.stderr)


def _silence_stdout() -> None:
    """Whatever is left in standard output's buffer goes nowhere, so that the
    interpreter does not fail again writing it at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    previous = CTRL_C.install()
    try:
        return _main(argv)
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def _main(argv: list[str] | None) -> int:
    arguments = sys.argv[1:] if argv is None else argv
    try:
        if arguments and arguments[0] in cli_flow.COMMANDS:
            cli_flow.main(arguments[0], arguments[1:])
        elif arguments and arguments[0] in cli_rewire.COMMANDS:
            cli_rewire.main(arguments[0], arguments[1:])
        elif arguments and arguments[0] in cli_store.COMMANDS:
            cli_store.main(arguments[0], arguments[1:])
        else:
            run(build_parser().parse_args(arguments))
    except (InputError, UsageError) as error:
        print(f"quennet: error: {error}", file=sys.stderr)
        if str(error).startswith(f"{STDOUT_NAME}:"):
            _silence_stdout()
        return 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`quennet g.txt | head`): end quietly.
        _silence_stdout()
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
