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
import math
import os
import signal
import sys
import textwrap
import threading
import time
from dataclasses import dataclass
from importlib import resources
from typing import Any, NoReturn, cast

import numpy as np
import pyarrow as pa

from quennet._edgelist import EdgeList, InputError, read_edge_list
from quennet._output import (
    STDOUT_NAME,
    Outputs,
    check_plot_path,
    csv_header,
    plot_histogram,
    write_csv,
    write_error,
    write_node_values,
)
from quennet._progress import Bar
from quennet.curvature import DEFAULT_METHOD, INT32_MAX, METHODS, RBAR_MODES, Method, curvature
from quennet.measures import WALKS
from quennet.methods import METHODS as METHOD_OBJECTS

SAMPLE_NAME = "karate club (built-in sample)"
STDIN_NAME = "<stdin>"
READ_BLOCK = 1 << 24

def add_exp_arguments(parser: argparse.ArgumentParser) -> None:
    """The exp walk's power and base, as every command takes them."""
    parser.add_argument("--exp-power", type=float, default=2.0, help="--walk exp: the power of the length "
                                                                     "(default 2)")
    parser.add_argument("--exp-base", type=float, default=math.e, help="--walk exp: the base (default e)")


class UsageError(Exception):
    """A command line that cannot be run as given."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def _paragraph(text: str, indent: str = "") -> str:
    return textwrap.fill(text, width=79, initial_indent=indent, subsequent_indent=indent)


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
            "--help'. A file named flow, communities or rewire is read as ./flow, ./communities or ./rewire.",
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
    parser.add_argument("--plot", metavar="FILE.png", help="draw a histogram of the curvatures")
    parser.add_argument("--node", action="store_true",
                        help="write each node's curvature, the mean of its edges' (node,curvature; 0 for a node "
                             "without edges), instead of the edges")
    return parser


def add_input_arguments(parser: argparse.ArgumentParser) -> None:
    """What every command reads and writes, and how it runs."""
    source = parser.add_mutually_exclusive_group()
    source.add_argument("edge_list", nargs="?", metavar="EDGE_LIST",
                        help="the edge list; '-' or none (when standard input is not a terminal) reads standard "
                             "input")
    source.add_argument("--sample", action="store_true", help="use the built-in sample: Zachary's karate club")
    parser.add_argument("-o", "--output", metavar="OUT.csv", help="CSV file to write (default: standard output)")
    header = parser.add_mutually_exclusive_group()
    header.add_argument("--header", dest="header", action="store_true", default=None,
                        help="the first edge line is a header (default: recognised when its fields are usual "
                             "column names, or words above numbers)")
    header.add_argument("--no-header", dest="header", action="store_false", help="the first edge line is an edge")
    parser.add_argument("--threads", type=int, default=0, help="worker threads (default: all cores)")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show progress bars on standard error (default: when it is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")


@dataclass
class Input:
    name: str
    stat: os.stat_result | None  # of the file read, to refuse writing over it
    read: Any                    # () -> bytes


def choose_input(args: argparse.Namespace) -> Input:
    if args.sample:
        sample = resources.files("quennet").joinpath("data/karate.edgelist")
        return Input(SAMPLE_NAME, None, sample.read_bytes)
    if args.edge_list is None and sys.stdin.isatty():
        raise UsageError("no edge list: name a file, '-' for standard input, or --sample")
    if args.edge_list in (None, "-"):
        try:
            info: os.stat_result | None = os.fstat(sys.stdin.fileno())
        except (OSError, ValueError):
            info = None
        return Input(STDIN_NAME, info, lambda: _read_stream(sys.stdin.buffer, None, STDIN_NAME, args.progress))
    path = args.edge_list
    try:
        info = os.stat(path)
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror}") from None
    if os.path.isdir(path):
        raise InputError(f"{path}: cannot read: Is a directory")
    return Input(path, info, lambda: _read_path(path, info.st_size, args.progress))


def _read_path(path: str, size: int, show: bool) -> bytes:
    try:
        with open(path, "rb") as f:
            return _read_stream(f, size, path, show)
    except OSError as error:
        raise InputError(f"{path}: cannot read: {error.strerror}") from None


def _read_stream(stream: Any, size: int | None, name: str, show: bool) -> bytes:
    blocks = []
    with Bar(show, f"reading {os.path.basename(name)}", total=size, unit="B", unit_scale=True) as bar:
        while block := stream.read(READ_BLOCK):
            blocks.append(block)
            bar.update(len(block))
    return b"".join(blocks)


def check_common_values(args: argparse.Namespace) -> None:
    if not 0.0 <= args.alpha <= 1.0:
        raise UsageError(f"--alpha must lie in [0, 1], not {args.alpha}")
    if not -INT32_MAX - 1 <= args.threads <= INT32_MAX:
        raise UsageError(f"--threads must lie in [{-INT32_MAX - 1}, {INT32_MAX}], not {args.threads}")
    # Checked before the input is read, as every other option is.
    if args.walk == "exp" and not (math.isfinite(args.exp_power) and args.exp_power > 0):
        raise UsageError(f"--exp-power must be finite and above 0, not {args.exp_power}")
    if args.walk == "exp" and not (math.isfinite(args.exp_base) and args.exp_base > 1):
        raise UsageError(f"--exp-base must be finite and above 1, not {args.exp_base}")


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


def labels_for(edge_list: EdgeList, nodes: np.ndarray) -> Any:
    labels = edge_list.labels
    if isinstance(labels, np.ndarray):
        return labels[nodes]
    return labels.take(pa.array(nodes))


def read_input(source: Input, args: argparse.Namespace, third: str, fourth: bool = False) -> EdgeList:
    return read_edge_list(source.read(), source.name, args.weighted or args.length, args.header, third, fourth)


def taken_as(edge_list: EdgeList, num_edges: int) -> str:
    """What became of the lines, when not every line is an edge of its own."""
    given = len(edge_list.edges)
    loops = int(np.count_nonzero(edge_list.edges[:, 0] == edge_list.edges[:, 1]))
    merged = given - loops - num_edges
    if not (loops or merged):
        return ""
    parts = [f"{merged} repeated or reversed merged" if merged else "", f"{loops} self-loops dropped" if loops
             else ""]
    return f" (taken as undirected from {given} lines: {', '.join(p for p in parts if p)})"


def summary(name: str, edge_list: EdgeList, result: Any, seconds: float, method: str, threads_asked: int) -> str:
    taken = taken_as(edge_list, len(result.edges))
    k = result.curvatures
    used = result.num_threads
    asked = f" ({threads_asked} asked)" if 0 < threads_asked != used else ""
    gives = METHOD_OBJECTS[method].gives
    return (f"quennet: {name}: {len(result.edges)} edges, {len(result.nodes)} nodes{taken}; {gives}: "
            f"min {k.min():.4f}, mean {k.mean():.4f}, max {k.max():.4f}; {seconds:.2f} s on "
            f"{used} thread{'' if used == 1 else 's'}{asked}")


def open_run(args: argparse.Namespace) -> tuple[str | None, Input, Outputs]:
    """What every command does once its options are checked: the plot's
    format, the input, and the outputs that appear only when complete."""
    # Arrow answers Ctrl-C with handlers of its own while it parses, and loses
    # a signal that comes as the parse ends; Python's own handler raises it
    # once the parse returns.
    pa.enable_signal_handlers(False)
    if args.progress is None:
        args.progress = sys.stderr.isatty()
    plot_format = check_plot_path(args.plot) if args.plot else None
    source = choose_input(args)
    return plot_format, source, Outputs(args.output, args.plot, source.stat, source.name)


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
                               exp_base=args.exp_base, **values)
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


class CtrlC:
    """Ctrl-C as a flag as well as KeyboardInterrupt. pyarrow swallows the
    exception when it comes while pyarrow imports pandas (on its first
    conversion of an array); the flag, checked between the stages, still
    ends the run."""

    def __init__(self) -> None:
        self.pressed = False

    def __call__(self, signum: int, frame: Any) -> None:
        self.pressed = True
        raise KeyboardInterrupt

    def check(self) -> None:
        if self.pressed:
            raise KeyboardInterrupt

    def install(self) -> Any:
        """The handler it replaces, or None off the main thread (where
        signals are not handled)."""
        self.pressed = False
        if threading.current_thread() is not threading.main_thread():
            return None
        return signal.signal(signal.SIGINT, self)


CTRL_C = CtrlC()


def main(argv: list[str] | None = None) -> int:
    previous = CTRL_C.install()
    try:
        return _main(argv)
    finally:
        if previous is not None:
            signal.signal(signal.SIGINT, previous)


def _main(argv: list[str] | None) -> int:
    from quennet import cli_flow, cli_rewire

    arguments = sys.argv[1:] if argv is None else argv
    try:
        if arguments and arguments[0] in cli_flow.COMMANDS:
            cli_flow.main(arguments[0], arguments[1:])
        elif arguments and arguments[0] in cli_rewire.COMMANDS:
            cli_rewire.main(arguments[0], arguments[1:])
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
