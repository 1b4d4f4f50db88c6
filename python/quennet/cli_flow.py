"""Command line for the Ricci flow and its communities, from the same edge
lists and with the same conventions as the curvature command:

    quennet flow [EDGE_LIST | -] [-o OUT.csv] [--plot LENGTHS.png] ...
    quennet communities [EDGE_LIST | -] [-o OUT.csv] [--plot CURVE.png] ...

``flow`` writes ``source,target,length,curvature`` (the final lengths and
the exact curvatures on them); ``communities`` runs the flow (unless
``--no-flow``: the file's third field is then the length to cut) and writes
``node,community``.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Hashable, Sequence
from typing import Any, overload

import pyarrow as pa

from quennet._cli_common import (
    CTRL_C,
    Input,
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
from quennet._output import plot_flow, write_csv, write_error, write_node_values
from quennet._progress import Bar
from quennet.communities import Communities, communities
from quennet.flow import RicciFlowResult, ricci_flow
from quennet.measures import WALKS

FLOW_HEADER = b"source,target,length,curvature\n"
COMMANDS = ("flow", "communities")


def build_parser(command: str) -> argparse.ArgumentParser:
    if command == "flow":
        what = ("Discrete Ricci flow on the exact curvature (Ni, Lin, Luo and Gao 2019): each iteration takes "
                "every edge's length w to w - step * curvature * w, scales each connected component's lengths "
                "to sum to its number of edges, and computes the exact curvatures again. Writes CSV to standard "
                "output or -o: source,target,length,curvature (the final lengths and their curvatures).")
    else:
        what = ("Communities by Ricci flow: runs the flow, then cuts every edge longer than a cutoff (by default "
                "the one of greatest modularity over every distinct length) and takes the connected components "
                "of what is left. Writes CSV to standard output or -o: node,community (communities numbered "
                "from 0 by decreasing size).")
    parser = Parser(prog=f"quennet {command}", formatter_class=argparse.RawDescriptionHelpFormatter,
                    description=_paragraph(what))
    add_input_arguments(parser)
    parser.add_argument("--iterations", type=int, default=20, help="iterations of the flow at most (default 20)")
    parser.add_argument("--step", type=float, default=1.0, help="the step of each update (default 1)")
    parser.add_argument("--delta", type=float, default=1e-4,
                        help="stop once the largest minus the smallest curvature is below this (default 1e-4)")
    parser.add_argument("--alpha", type=float, default=0.5, help="mass each walk keeps on its node (default 0.5)")
    third = parser.add_mutually_exclusive_group()
    third.add_argument("--length", action="store_true",
                       help="read the third field as the edge's starting length (missing: 1; default: 1 on "
                            "every edge)")
    third.add_argument("--weighted", action="store_true",
                       help="read the third field as the edge weight: for --walk weight and the modularity")
    parser.add_argument("--walk", choices=WALKS, default="exp",
                        help="how each walk spreads 1 - alpha over the neighbours: in proportion to "
                             "exp-base ** -(length ** exp-power) of the current lengths (exp, the default), "
                             "evenly (uniform), or to the weights (weight, with --weighted)")
    add_exp_arguments(parser)
    if command == "communities":
        parser.add_argument("--cutoff", type=float, default=None,
                            help="cut the edges longer than this (default: the cutoff of greatest modularity)")
        parser.add_argument("--no-flow", action="store_true",
                            help="cut the file's own lengths (--length) instead of running the flow")
    plot = ("draw the distribution of the lengths before and after the flow" if command == "flow" else
            "draw the modularity against the cutoff, the chosen cutoff marked, beside the lengths before and "
            "after the flow")
    parser.add_argument("--plot", metavar="FILE.png", help=plot)
    return parser


def check_values(command: str, args: argparse.Namespace) -> None:
    check_common_values(args)
    if args.iterations < 0 or args.iterations > 2**31 - 1:
        raise UsageError(f"--iterations must lie in [0, {2**31 - 1}], not {args.iterations}")
    if not (math.isfinite(args.step) and args.step > 0):
        raise UsageError(f"--step must be finite and above 0, not {args.step}")
    if not (math.isfinite(args.delta) and args.delta >= 0):
        raise UsageError(f"--delta must be finite and at least 0, not {args.delta}")
    if args.walk == "weight" and not args.weighted:
        raise UsageError("--walk weight needs --weighted")
    if command == "communities":
        if args.no_flow and not args.length:
            raise UsageError("--no-flow needs --length: the lengths to cut come from the file's third field")
        if args.cutoff is not None and not math.isfinite(args.cutoff):
            raise UsageError(f"--cutoff must be a finite number, not {args.cutoff}")


def run(command: str, args: argparse.Namespace) -> None:
    check_values(command, args)
    plot_format, source, outputs = open_run(args)
    try:
        started = time.perf_counter()
        flow: RicciFlowResult | None = None
        found: Communities | None = None
        try:
            # (A flow's own output, source,target,length,curvature, reads back
            # with --length: lengths to go on from, or to cut.)
            edge_list = read_input(source, args, "length" if args.length else "weight", fourth=args.length)
            CTRL_C.check()
            lengths = edge_list.weights if args.length else None
            weights = edge_list.weights if args.weighted else None
            if command == "communities" and args.no_flow:
                found = communities(edge_list.edges, length=lengths, weight=weights, cutoff=args.cutoff,
                                    num_nodes=len(edge_list.labels))
            else:
                flow = ricci_flow(edge_list.edges, args.iterations, length=lengths, weight=weights,
                                  alpha=args.alpha, step=args.step, delta=args.delta, walk=args.walk,
                                  exp_power=args.exp_power, exp_base=args.exp_base, num_nodes=len(edge_list.labels),
                                  nodes=FileLabels(edge_list.labels), num_threads=args.threads,
                                  progress=args.progress)
                if command == "communities":
                    found = communities(flow, cutoff=args.cutoff, weight=_flow_weights(flow, edge_list, weights))
        except (ValueError, ImportError) as error:
            raise InputError(f"{source.name}: {error}") from None
        except MemoryError:
            raise InputError(f"{source.name}: not enough memory for the flow") from None
        CTRL_C.check()
        try:
            if found is not None:
                write_node_values(outputs.csv_stream(), "node,community", edge_list.labels, found.labels)
            else:
                assert flow is not None
                with Bar(args.progress, "writing", total=len(flow.edges), unit="row", unit_scale=True) as bar:
                    write_csv(outputs.csv_stream(), labels_for(edge_list, flow.edges[:, 0]),
                              labels_for(edge_list, flow.edges[:, 1]), flow.lengths, flow.curvatures, bar,
                              FLOW_HEADER)
        except (OSError, pa.ArrowException) as error:
            raise write_error(outputs.csv_name, error) from None
        if outputs.plot is not None and plot_format is not None:
            before = flow.initial_lengths if flow is not None else None
            after = flow.lengths if flow is not None else None
            plot_flow(outputs.plot.target, outputs.plot.path, plot_format, before, after,
                      found.curve if found is not None else None, found.cutoff if found is not None else None,
                      f"{source.name}: {len(edge_list.edges)} lines")
        CTRL_C.check()
        outputs.commit(sys.stdout.buffer)
    except BaseException:
        outputs.discard()
        raise
    print(summary(command, source, edge_list, flow, found, time.perf_counter() - started, args.threads),
          file=sys.stderr)


class FileLabels(Sequence[Hashable]):
    """The file's labels by node index, as Python values: what messages name
    nodes by (an edge (alice, bob), not (3, 4))."""

    def __init__(self, labels: Any) -> None:
        self.labels = labels

    def __len__(self) -> int:
        return len(self.labels)

    @overload
    def __getitem__(self, index: int) -> Hashable: ...

    @overload
    def __getitem__(self, index: slice) -> Sequence[Hashable]: ...

    def __getitem__(self, index: int | slice) -> Any:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        value = self.labels[index]
        return value.as_py() if isinstance(value, pa.Scalar) else value.item() if hasattr(value, "item") else value


def _flow_weights(flow: RicciFlowResult, edge_list: EdgeList, weights: Any) -> Any:
    """The file's weights aligned with the flow's edges (merged edges add up,
    as the flow's graph merges them)."""
    if weights is None or len(flow.edges) == 0:
        return None
    from quennet._graph import as_simple_graph

    g = as_simple_graph(edge_list.edges, weights, len(edge_list.labels))
    return g.weights


def summary(command: str, source: Input, edge_list: EdgeList, flow: RicciFlowResult | None,
            found: Communities | None, seconds: float, threads_asked: int) -> str:
    num_edges = len(flow.edges) if flow is not None else None
    parts = []
    if flow is not None:
        assert num_edges is not None
        head = f"{num_edges} edges, {len(flow.nodes)} nodes{taken_as(edge_list, num_edges)}"
        k = flow.curvatures
        stop = ("converged" if flow.converged else
                f"not converged (curvatures spread {k.max() - k.min():.4g} at the end)") if len(k) else "converged"
        figures = f"; curvature min {k.min():.4f}, mean {k.mean():.4f}, max {k.max():.4f}" if len(k) else ""
        parts.append(f"ricci flow: {flow.iterations} iteration{'' if flow.iterations == 1 else 's'}, {stop}{figures}")
    else:
        head = f"{len(edge_list.labels)} nodes"
    if found is not None:
        parts.append(f"{found.num_communities} communities at cutoff {found.cutoff:.6g}, modularity "
                     f"{found.modularity:.4f}")
    threads = ""
    if flow is not None and flow.num_threads:
        used = flow.num_threads
        asked = f" ({threads_asked} asked)" if 0 < threads_asked != used else ""
        threads = f" on {used} thread{'' if used == 1 else 's'}{asked}"
    return f"quennet {command}: {source.name}: {head}; {'; '.join(parts)}; {seconds:.2f} s{threads}"


def main(command: str, argv: list[str]) -> None:
    run(command, build_parser(command).parse_args(argv))
