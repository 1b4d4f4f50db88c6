"""Command line for graph stores, with the conventions of the other
commands:

    quennet store [EDGE_LIST | -] STORE_DIR [--weighted | --length] ...

writes the edge list as a graph store (``quennet.save_graph``) that the
Python package, and ``quennet.dask`` on a cluster, map in any process. The
store appears whole or not at all; nothing goes to standard output.
"""

from __future__ import annotations

import argparse
import sys
import time

from quennet._cli_common import (
    CTRL_C,
    Parser,
    UsageError,
    _paragraph,
    add_input_arguments,
    choose_input,
    read_input,
    taken_as,
)
from quennet._edgelist import InputError
from quennet.store import save_graph

COMMANDS = ("store",)


def build_parser() -> argparse.ArgumentParser:
    what = ("Writes the edge list as a graph store: the simple graph's arrays (its edges, adjacency, weights or "
            "lengths, components and the orders the kernels run in), as .npy files any process can map, and "
            "the node labels, for quennet.open_graph and quennet.dask. The store is written beside STORE_DIR "
            "and renamed onto it once complete.")
    parser = Parser(prog="quennet store", formatter_class=argparse.RawDescriptionHelpFormatter,
                    description=_paragraph(what))
    add_input_arguments(parser)
    parser.add_argument("store", metavar="STORE_DIR", help="the store's directory (new, or with --overwrite)")
    third = parser.add_mutually_exclusive_group()
    third.add_argument("--weighted", action="store_true", help="keep the third field as the edge weight")
    third.add_argument("--length", action="store_true", help="keep the third field as the edge length")
    parser.add_argument("--overwrite", action="store_true", help="replace a store already at STORE_DIR")
    return parser


def run(args: argparse.Namespace) -> None:
    if args.output is not None:
        raise UsageError("quennet store writes STORE_DIR, not -o")
    if not -(2**31) <= args.threads <= 2**31 - 1:
        raise UsageError(f"--threads must lie in [{-(2**31)}, {2**31 - 1}], not {args.threads}")
    if args.progress is None:
        args.progress = sys.stderr.isatty()
    source = choose_input(args)
    started = time.perf_counter()
    try:
        edge_list = read_input(source, args, "length" if args.length else "weight")
        CTRL_C.check()
        values = {"length" if args.length else "weight": edge_list.weights}
        store = save_graph(edge_list.edges, args.store, num_nodes=len(edge_list.labels), nodes=edge_list.labels,
                           num_threads=args.threads, overwrite=args.overwrite, **values)
    except FileExistsError:
        raise InputError(f"{args.store}: exists (--overwrite replaces it)") from None
    except OSError as error:
        raise InputError(f"{args.store}: cannot write: {error.strerror}") from None
    except (ValueError, ImportError) as error:
        raise InputError(f"{source.name}: {error}") from None
    except MemoryError:
        raise InputError(f"{source.name}: not enough memory to build the store") from None
    print(f"quennet store: {source.name}: {store.num_edges} edges, {store.num_nodes} nodes"
          f"{taken_as(edge_list, store.num_edges)}; written to {args.store} in "
          f"{time.perf_counter() - started:.2f} s", file=sys.stderr)


def main(command: str, argv: list[str]) -> None:
    run(build_parser().parse_args(argv))
