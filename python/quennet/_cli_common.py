"""What every command of the command line shares: reading the input, the
options they all take, the outputs that appear only when complete, usage
errors and Ctrl-C. The commands (``cli``, ``cli_flow``, ``cli_rewire``)
import from here, and ``cli`` dispatches to the others."""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
import textwrap
import threading
from dataclasses import dataclass
from importlib import resources
from typing import Any, NoReturn

import numpy as np
import pyarrow as pa

from quennet._edgelist import EdgeList, InputError, read_edge_list
from quennet._output import Outputs, check_plot_path
from quennet._progress import Bar
from quennet.curvature import INT32_MAX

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


def labels_for(edge_list: EdgeList, nodes: np.ndarray) -> Any:
    labels = edge_list.labels
    if isinstance(labels, np.ndarray):
        return labels[nodes]
    return labels.take(pa.array(nodes))


def read_input(source: Input, args: argparse.Namespace, third: str, fourth: bool = False) -> EdgeList:
    return read_edge_list(source.read(), source.name, args.weighted or args.length, args.header, third, fourth)


def taken_as(edge_list: EdgeList, num_edges: int, directed: bool = False) -> str:
    """What became of the lines, when not every line is an edge of its own."""
    given = len(edge_list.edges)
    loops = int(np.count_nonzero(edge_list.edges[:, 0] == edge_list.edges[:, 1]))
    merged = given - loops - num_edges
    if not (loops or merged):
        return ""
    parts = [f"{merged} {'repeated' if directed else 'repeated or reversed'} merged" if merged else "",
             f"{loops} self-loops dropped" if loops else ""]
    return f" (taken as {'directed' if directed else 'undirected'} from {given} lines: " \
           f"{', '.join(p for p in parts if p)})"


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
