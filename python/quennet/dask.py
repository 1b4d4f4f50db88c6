"""Curvature and the Ricci flow on a Dask cluster, from a graph store.

The edges are cut into blocks in the order the kernel runs them in; each
block is one Dask task, which maps the store (``quennet.save_graph``),
builds the walks of its edges' ends only, calls the compiled kernel and
writes its results to the output directory itself, atomically. Nothing is
gathered in one process unless asked for. Each edge's result depends on the
graph and the edge alone, so the bits are those of one machine whatever the
workers, threads, blocks and the order tasks finish in.

An output directory remembers its run (``_run.json``, written first) and
says it is complete only in ``_manifest.json``, written last: a run
started again with the same arguments does only the blocks still missing,
and a partial output is never read as a whole one.
"""

from __future__ import annotations

import json
import math
import os
import time
import uuid
from collections.abc import Callable, Sequence
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from quennet import _from_graph
from quennet._graph import FloatArray, IntArray
from quennet._progress import Bar
from quennet.curvature import CurvatureResult, check_int32, check_method_options, check_options
from quennet.flow import FlowUpdate, RicciFlowResult, _own, check_flow_numbers, warn_held
from quennet.measures import Measures, check_walk, exp_masses
from quennet.methods import (
    EXACT_DISTANCES,
    HUB_DEGREE,
    METHODS,
    hub_runs,
    labelled_memory_error,
    length_scale,
    renumbered_measures,
)
from quennet.store import GraphStore, StoreError, open_graph

RUN = "_run.json"
MANIFEST = "_manifest.json"
# Edges gathered into one array at a time where the driver streams a whole column.
CHUNK_EDGES = 1 << 22

__all__ = ["StoredCurvatures", "curvature", "read_curvatures", "ricci_flow"]


@dataclass(frozen=True)
class _Spec:
    """What a block's task needs besides the store: the method's options,
    and with lengths the files of this run's lengths (per edge, and on the
    kernel's renumbered adjacency, scaled by 2 ** -scale)."""

    method: str
    alpha: float
    l_shell: int
    rbar_mode: str
    walk: str
    exp_power: float
    exp_base: float
    weighted: bool
    threads: int
    lengths: str | None = None
    kernel_lengths: str | None = None
    scale: int = 0


def _open(store: Any) -> GraphStore:
    if isinstance(store, GraphStore):
        return store
    if isinstance(store, (str, os.PathLike)):
        return open_graph(store)
    raise TypeError(f"quennet.dask runs on a graph store (quennet.save_graph, quennet.open_graph), not "
                    f"{type(store).__name__}")


def _check_stored(graph: GraphStore, weight: Any, length: Any, walk: str, exp_power: float,
                  exp_base: float) -> None:
    """The store holds the weights and lengths asked for; the exp walk's
    numbers are sound (checked before any work)."""
    if weight is not None and not graph.weighted:
        raise ValueError(f"{graph.path}: the store holds no weights")
    if length is not None and not graph.has_lengths:
        raise ValueError(f"{graph.path}: the store holds no lengths")
    if walk == "exp":
        exp_masses(np.zeros(1, dtype=np.int64), np.zeros(0), exp_power, exp_base)


def _run_order(store: GraphStore, spec: _Spec, start: int, stop: int) -> IntArray:
    """The edges at run positions [start, stop), as indices in the graph's edge order."""
    exact = METHODS[spec.method].exact
    if exact and spec.kernel_lengths is not None:
        ids: IntArray = store.array("kernel_back")[start:stop]
    elif exact:
        ids = store.array("locality")[store.array("hop_order")[start:stop]]
    else:
        ids = store.array("locality")[start:stop]
    return np.ascontiguousarray(ids)


def _walk_rows(store: GraphStore, nodes: IntArray, spec: _Spec) -> Measures:
    """The walks of ``nodes`` as the whole graph's would be (each row is
    built from its own adjacency row alone); every other node's row is its
    node alone, which no kernel reads."""
    indptr = store.array("indptr")
    n = store.num_nodes
    keep = np.zeros(n, dtype=bool)
    keep[nodes] = True
    degree = np.diff(indptr)
    counts = np.where(keep, degree, 0)
    sub_indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts, out=sub_indptr[1:])
    kept = counts[keep]
    take = np.repeat(indptr[:-1][keep] - sub_indptr[:-1][keep], kept) + np.arange(sub_indptr[-1])
    sub_indices = np.ascontiguousarray(store.array("indices")[take])
    spread = None
    if spec.walk == "weight" and spec.weighted:
        spread = np.ascontiguousarray(store.array("adjacency_weights")[take])
    elif spec.walk == "exp":
        assert spec.lengths is not None
        lengths = np.load(spec.lengths, mmap_mode="r")
        spread = exp_masses(sub_indptr, np.ascontiguousarray(lengths[store.array("entry_edge")[take]]),
                            spec.exp_power, spec.exp_base)
    return _from_graph.lazy_walks(sub_indptr, sub_indices, spread, spec.alpha, spec.threads)


def compute_block(store: GraphStore, spec: _Spec, start: int, stop: int) -> tuple[IntArray, FloatArray, FloatArray]:
    """The edges at run positions [start, stop): their indices in the
    graph's edge order, W1 (NaN for the Forman-type methods) and the
    curvatures, as the whole graph's call gives them."""
    method = METHODS[spec.method]
    ids, w1, kappa = _block_transport(store, spec, start, stop)
    return ids, w1, method.finished(kappa)


def _block_transport(store: GraphStore, spec: _Spec, start: int,
                     stop: int) -> tuple[IntArray, FloatArray, FloatArray]:
    method = METHODS[spec.method]
    ids = _run_order(store, spec, start, stop)
    threads = spec.threads
    w1: FloatArray
    if method.exact and spec.kernel_lengths is not None:
        edges = np.ascontiguousarray(store.array("kernel_edges")[start:stop])
        old_of_new = store.array("old_of_new")
        measures = renumbered_measures(_walk_rows(store, old_of_new[np.unique(edges)], spec),
                                       store.array("new_label"), old_of_new)
        result = _from_graph.compute_exact(edges, *measures, store.array("kernel_indptr"),
                                           store.array("kernel_indices"), np.load(spec.kernel_lengths, mmap_mode="r"),
                                           num_threads=threads, **EXACT_DISTANCES)
        w1 = result["w1"]
        if spec.scale:
            with np.errstate(over="ignore"):
                w1 = np.ldexp(w1, spec.scale)
        return ids, w1, result["curvatures"]
    if method.exact:
        edges = np.ascontiguousarray(store.array("ordered_edges")[store.array("hop_order")[start:stop]])
    else:
        edges = np.ascontiguousarray(store.array("ordered_edges")[start:stop])
    indptr, indices = store.array("indptr"), store.array("indices")
    if not method.transport:
        weights = store.array("adjacency_weights") if spec.weighted else None
        order = None
        if spec.method != "forman" and len(edges) and np.diff(indptr).max() >= HUB_DEGREE:
            order = hub_runs(indptr, edges)
            edges = np.ascontiguousarray(edges[order])
        result = _from_graph.compute_forman(edges, indptr, indices, spec.method, weights, num_threads=threads)
        kappa: FloatArray = result["curvatures"]
        if order is not None:
            kappa = np.empty(len(edges))
            kappa[order] = result["curvatures"]
        return ids, np.full(len(ids), np.nan), kappa
    measures = _walk_rows(store, np.unique(edges), spec)
    if method.exact:
        w1 = _from_graph.compute_exact(edges, *measures, indptr, indices, None, num_threads=threads,
                                       **EXACT_DISTANCES)["w1"]
    elif spec.method == "residual-shell":
        w1 = _from_graph.compute_residual_shell(edges, *measures, indptr, indices, l_shell=spec.l_shell,
                                                rbar_mode=spec.rbar_mode, num_threads=threads)["w1_upper_bounds"]
    else:
        w1 = _from_graph.compute_fast_algo1(edges, *measures, num_threads=threads)["w1_upper_bounds"]
    # As on one machine: every edge of a simple graph is one hop long.
    return ids, w1, 1.0 - w1


def _computed(store: GraphStore, spec: _Spec, start: int, stop: int) -> tuple[IntArray, FloatArray, FloatArray]:
    try:
        return compute_block(store, spec, start, stop)
    except MemoryError as error:
        # The kernel names the edge by its own nodes: the caller's labels instead.
        labels = store.node_labels()
        old = store.array("old_of_new") if spec.kernel_lengths is not None else None
        raise labelled_memory_error(error, lambda v: labels[v if old is None else int(old[v])]) from None


def _atomic(path: Path, write: Callable[[Path], None]) -> None:
    """Writes through ``write`` to a new file beside ``path`` and renames it
    onto ``path``: a reader sees the whole file or none."""
    partial = path.with_name(f".{path.name}.{uuid.uuid4().hex}")
    try:
        write(partial)
        os.replace(partial, path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise


def _write_json(path: Path, value: Any) -> None:
    def write(to: Path) -> None:
        with open(to, "w") as out:
            json.dump(value, out, indent=1)
            out.flush()
            os.fsync(out.fileno())

    _atomic(path, write)


def _read_json(path: Path) -> Any:
    try:
        with open(path) as handle:
            return json.load(handle)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        raise StoreError(f"{path}: cannot read: {error}") from None


def _block_bounds(num_edges: int, blocks: int) -> list[tuple[int, int]]:
    cuts = [num_edges * b // blocks for b in range(blocks + 1)]
    return [(cuts[b], cuts[b + 1]) for b in range(blocks)]


def _blocks(client: Any, blocks: int | None, num_edges: int) -> int:
    if blocks is None:
        # A few tasks per worker thread, so that a lost worker costs little
        # and the last tasks do not wait on one slow block.
        threads = sum(client.nthreads().values()) if client is not None else 1
        blocks = 4 * max(threads, 1)
    blocks = check_int32("blocks", blocks, 1)
    return max(1, min(blocks, num_edges))


def _begin(output: Path, run: dict[str, Any]) -> None:
    """Makes the output directory for ``run``, or checks that the one there
    is for the same run."""
    output.mkdir(parents=True, exist_ok=True)
    found = _read_json(output / RUN)
    if found is None:
        _write_json(output / RUN, run)
    elif found != run:
        raise StoreError(f"{output / RUN}: the output holds another run; give another output directory")


def _store_identity(store: GraphStore) -> dict[str, Any]:
    return {"path": str(store.path.resolve()), "num_nodes": store.num_nodes, "num_edges": store.num_edges,
            "arrays": store.manifest["arrays"]}


def _run_blocks(client: Any, task: Callable[..., Any], calls: Sequence[tuple[Any, ...]], bar: Bar,
                sizes: Sequence[int]) -> None:
    """Runs ``task(*call)`` for every call as a Dask task (or here, without a
    client), moving the bar as each ends; the first error is raised once the
    rest are cancelled."""
    if not calls:
        return
    if client is None:
        for call, size in zip(calls, sizes, strict=True):
            task(*call)
            bar.update(size)
        return
    from distributed import as_completed

    futures = [client.submit(task, *call, pure=False) for call in calls]
    size_of = {f.key: s for f, s in zip(futures, sizes, strict=True)}
    try:
        for future in as_completed(futures):
            future.result()
            bar.update(size_of[future.key])
    except BaseException:
        client.cancel(futures)
        raise


def _stream_lengths(store: GraphStore, lengths: npt.NDArray[np.float64], directory: Path) -> tuple[str, str, int]:
    """Writes a run's lengths (per edge) and their values on the kernel's
    renumbered adjacency, scaled as the kernel takes them, a chunk at a
    time; their files and the scale."""
    scale = length_scale(np.asarray(lengths))
    per_edge = directory / "lengths.npy"
    on_kernel = directory / "kernel_lengths.npy"
    if not per_edge.exists():
        _atomic(per_edge, lambda to: _save_chunked(to, lengths, None))
    entry_edge = store.array("kernel_entry_edge")
    if not on_kernel.exists():
        def scaled(chunk: IntArray) -> FloatArray:
            values = lengths[chunk]
            return values if scale == 0 else np.ldexp(values, -scale)

        _atomic(on_kernel, lambda to: _save_chunked(to, entry_edge, scaled))
    return str(per_edge), str(on_kernel), scale


def _save_chunked(to: Path, values: npt.NDArray[Any], transform: Callable[[Any], FloatArray] | None) -> None:
    out = np.lib.format.open_memmap(to, mode="w+", dtype=np.float64, shape=(len(values),))
    for begin in range(0, len(values), CHUNK_EDGES):
        chunk = np.asarray(values[begin:begin + CHUNK_EDGES])
        out[begin:begin + CHUNK_EDGES] = chunk if transform is None else transform(chunk)
    out.flush()
    del out


# --- curvature -----------------------------------------------------------


def _curvature_part(store: GraphStore, spec: _Spec, block: int, start: int, stop: int, output: str) -> int:
    """One block's task: its results as a Parquet file of the output."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    ids, w1, kappa = _computed(store, spec, start, stop)
    edges = store.array("edges")[ids]
    labels = store.label_column()
    columns: dict[str, Any] = {"edge": ids}
    if labels is None:
        columns["source"], columns["target"] = edges[:, 0], edges[:, 1]
    else:
        columns["source"], columns["target"] = labels.take(edges[:, 0]), labels.take(edges[:, 1])
    w1_column = METHODS[spec.method].w1_column
    if w1_column is not None:
        columns[w1_column] = w1
    columns["curvature"] = kappa
    table = pa.table(columns)
    _atomic(Path(output) / f"part-{block:05d}.parquet", lambda to: pq.write_table(table, to))
    return len(ids)


class StoredCurvatures:
    """A complete output of :func:`curvature`: a Parquet dataset of
    ``edge`` (the edge's index in the store's order), ``source``,
    ``target``, W1 (``w1``, ``w1_upper_bound`` or none) and
    ``curvature``, one file per block. Readers that gather the whole
    column into this process are the methods below."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        manifest = _read_json(self.path / MANIFEST)
        if manifest is None:
            raise StoreError(f"{self.path / MANIFEST}: no such file: the run did not finish (run it again with the "
                             "same arguments to finish it)")
        self.manifest: dict[str, Any] = manifest
        self.method: str = manifest["method"]
        self.num_edges: int = manifest["num_edges"]
        self.parts: list[str] = manifest["parts"]

    def __repr__(self) -> str:
        return f"StoredCurvatures({str(self.path)!r}, method={self.method!r}, num_edges={self.num_edges})"

    def _column(self, name: str) -> FloatArray:
        import pyarrow.parquet as pq

        out = np.empty(self.num_edges)
        for part in self.parts:
            table = pq.read_table(self.path / part, columns=["edge", name])
            out[table.column("edge").to_numpy()] = table.column(name).to_numpy()
        return out

    @property
    def curvatures(self) -> FloatArray:
        """Every curvature, in the store's edge order (gathered here)."""
        return self._column("curvature")

    @property
    def w1(self) -> FloatArray:
        column = METHODS[self.method].w1_column
        return np.full(self.num_edges, np.nan) if column is None else self._column(column)

    def to_pandas(self) -> Any:
        """The dataset as one DataFrame, in the store's edge order (gathered here)."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        tables = [pq.read_table(self.path / part) for part in self.parts]
        if not tables:
            import pandas as pd

            return pd.DataFrame()
        frame = pa.concat_tables(tables).to_pandas()
        return frame.sort_values("edge", kind="stable").reset_index(drop=True)

    def result(self, store: Any) -> CurvatureResult:
        """As :func:`quennet.curvature` returns it (gathered here)."""
        graph = _open(store)
        return CurvatureResult(np.array(graph.array("edges")), graph.node_labels(), self.w1, self.curvatures,
                               self.method, 0.0, 0)


def read_curvatures(output: str | os.PathLike[str]) -> StoredCurvatures:
    """A finished output of :func:`curvature`; an unfinished one is an error."""
    return StoredCurvatures(output)


def curvature(store: Any, method: str = "exact", *, client: Any, output: str | os.PathLike[str],
              blocks: int | None = None, alpha: float = 0.5, l_shell: int | None = None, rbar_mode: str | None = None,
              weight: Any = None, length: Any = None, walk: str | None = None, exp_power: float = 2.0,
              exp_base: float = math.e, threads: int = 1, progress: bool = False) -> StoredCurvatures:
    """The curvature of every edge of the graph store ``store``, as
    :func:`quennet.curvature` computes it (the same bits), as Dask tasks
    of ``client`` (None: here, block by block), written to the directory
    ``output`` as a Parquet dataset.

    ``blocks`` (default: four per worker thread) cuts the edges into that
    many tasks; ``threads`` is each task's thread count. ``weight`` and
    ``length`` (any true value) use the store's weights and lengths. A run
    stopped part way (a lost client, Ctrl-C) is finished by running it
    again with the same arguments: only the missing blocks are computed."""
    graph = _open(store)
    options = check_options(method, alpha, l_shell, rbar_mode, threads)
    walk = check_method_options(options.method, weight, length, walk)
    _check_stored(graph, weight, length, walk, exp_power, exp_base)
    out = Path(output)
    count = _blocks(client, blocks, graph.num_edges)
    spec = _Spec(options.method, METHODS[options.method].walk_alpha(options.alpha), options.l_shell,
                 options.rbar_mode, walk, float(exp_power),
                 float(exp_base), weight is not None, options.num_threads)
    run = {"kind": "curvature", "store": _store_identity(graph), "spec": asdict(spec), "blocks": count,
           "length": length is not None}
    _begin(out, run)
    if (out / MANIFEST).exists():
        return StoredCurvatures(out)
    if length is not None and METHODS[options.method].exact:
        files = _stream_lengths(graph, graph.array("lengths"), out)
        spec = _Spec(**{**asdict(spec), "lengths": files[0], "kernel_lengths": files[1], "scale": files[2]})
    elif walk == "exp":
        spec = _Spec(**{**asdict(spec), "lengths": str(graph.path / "lengths.npy")})
    bounds = _block_bounds(graph.num_edges, count) if graph.num_edges else []
    missing = [b for b in range(len(bounds)) if not (out / f"part-{b:05d}.parquet").exists()]
    with Bar(progress, f"curvature ({options.method})", total=graph.num_edges, unit="edge", unit_scale=True) as bar:
        bar.update(graph.num_edges - sum(bounds[b][1] - bounds[b][0] for b in missing))
        _run_blocks(client, _curvature_part, [(graph, spec, b, *bounds[b], str(out)) for b in missing], bar,
                    [bounds[b][1] - bounds[b][0] for b in missing])
    _write_json(out / MANIFEST, {"complete": True, "method": options.method, "num_edges": graph.num_edges,
                                 "parts": [f"part-{b:05d}.parquet" for b in range(len(bounds))]})
    return StoredCurvatures(out)


# --- the Ricci flow ------------------------------------------------------


def _flow_part(store: GraphStore, spec: _Spec, block: int, start: int, stop: int, directory: str) -> int:
    """One block's task of one iteration: its curvatures, in run order."""
    _, _, kappa = _computed(store, spec, start, stop)
    _atomic(Path(directory) / f"part-{block:05d}.npy", lambda to: _save_npy(to, kappa))
    return stop - start


def _save_npy(to: Path, values: npt.NDArray[Any]) -> None:
    with open(to, "wb") as out:
        np.save(out, values, allow_pickle=False)


def ricci_flow(store: Any, iterations: int = 20, *, client: Any, output: str | os.PathLike[str],
               length: Any = None, alpha: float = 0.5, step: float = 1.0, delta: float = 1e-4, walk: str = "exp",
               weight: Any = None, exp_power: float = 2.0, exp_base: float = math.e, length_floor: float = 1e-10,
               blocks: int | None = None, threads: int = 1, progress: bool = False) -> RicciFlowResult:
    """Discrete Ricci flow on the graph store ``store`` as
    :func:`quennet.ricci_flow` runs it (the same bits), each iteration's
    curvatures as Dask tasks of ``client`` (None: here). Each iteration's
    lengths and curvatures are kept in ``output`` (``iteration-NNNN``):
    run again with the same arguments, a flow that stopped part way goes
    on from its last complete iteration, and one that ended early with
    more ``iterations`` goes on from its last. ``length`` (any true value)
    starts from the store's lengths, else from 1."""
    graph = _open(store)
    iterations, step, delta, length_floor, alpha = check_flow_numbers(iterations, step, delta, length_floor, alpha)
    threads = check_int32("threads", threads, -(2**31))
    walk = check_walk(walk, weight, length if length is not None else True)
    _check_stored(graph, weight, length, walk, exp_power, exp_base)
    out = Path(output)
    count = _blocks(client, blocks, graph.num_edges)
    labels = graph.node_labels()
    edges = graph.array("edges")
    spec = _Spec("exact", alpha, 2, "local-max", walk, float(exp_power), float(exp_base), weight is not None, threads)
    # (iterations is not part of the run: a flow may be taken further.)
    run = {"kind": "ricci_flow", "store": _store_identity(graph), "spec": asdict(spec), "blocks": count,
           "length": length is not None, "step": step, "delta": delta, "length_floor": length_floor}
    _begin(out, run)
    weights = None if not graph.weighted else _own(graph.array("weights"))
    if graph.num_edges == 0:
        empty = _own(np.zeros(0))
        return RicciFlowResult(_own(edges), labels, empty, empty, empty, 0, True, empty, empty, empty, empty, None,
                               None, 0, _own(np.zeros(1, dtype=np.int64)), weights)
    update = FlowUpdate(edges, labels, graph.array("component"), graph.array("edge_count"))
    bounds = _block_bounds(graph.num_edges, count)
    order = graph.array("kernel_back")
    initial: FloatArray = np.array(graph.array("lengths")) if length is not None else np.ones(graph.num_edges)
    lengths, kappa = initial, np.zeros(0)
    figures: list[tuple[float, float, float, float]] = []
    held: list[int] = []
    done = 0
    with Bar(progress, "ricci flow", total=(iterations + 1) * graph.num_edges, unit="edge", unit_scale=True) as bar:
        while True:
            directory = out / f"iteration-{done:04d}"
            record = _read_json(directory / "done.json")
            if record is None:
                started = time.perf_counter()
                held_now = 0
                if done:
                    lengths, held_now = update.next_lengths(lengths, kappa, step, length_floor, done)
                directory.mkdir(exist_ok=True)
                files = _stream_lengths(graph, lengths, directory)
                it_spec = _Spec(**{**asdict(spec), "lengths": files[0], "kernel_lengths": files[1],
                                   "scale": files[2]})
                missing = [b for b in range(count) if not (directory / f"part-{b:05d}.npy").exists()]
                bar.update(sum(bounds[b][1] - bounds[b][0] for b in range(count) if b not in missing))
                _run_blocks(client, _flow_part, [(graph, it_spec, b, *bounds[b], str(directory)) for b in missing],
                            bar, [bounds[b][1] - bounds[b][0] for b in missing])
                kappa = np.empty(graph.num_edges)
                for b, (start, stop) in enumerate(bounds):
                    kappa[order[start:stop]] = np.load(directory / f"part-{b:05d}.npy")
                final = kappa
                _atomic(directory / "curvatures.npy", lambda to: _save_npy(to, final))
                record = {"low": float(kappa.min()), "high": float(kappa.max()), "mean": float(kappa.mean()),
                          "seconds": time.perf_counter() - started, "held": held_now}
                _write_json(directory / "done.json", record)
            else:
                # Done before: its lengths and curvatures as they were written.
                lengths = np.load(directory / "lengths.npy")
                kappa = np.load(directory / "curvatures.npy")
                bar.update(graph.num_edges)
            figures.append((record["low"], record["high"], record["mean"], record["seconds"]))
            held.append(int(record["held"]))
            converged = record["high"] - record["low"] < delta
            if converged or done >= iterations:
                break
            done += 1
    warn_held(held, length_floor)
    low_a, high_a, mean_a, seconds_a = (_own(np.array(column)) for column in zip(*figures, strict=True))
    return RicciFlowResult(_own(edges), labels, _own(lengths), _own(kappa), _own(initial), done, converged, low_a,
                           high_a, mean_a, seconds_a, None, None, threads, _own(np.array(held, dtype=np.int64)),
                           weights)
