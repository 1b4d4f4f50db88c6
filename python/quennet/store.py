"""A graph written once to disk, as arrays any process can memory-map.

A store is a directory: the simple graph (its edges in their order, the
CSR adjacency, the weights and lengths), its connected components, the
renumbered graph and the edge orders the exact kernel runs in, each a
``.npy`` file; the labels, if any, a Parquet column; and ``graph.json``,
which says what is there and is written last, so that a store whose
writing stopped part way is no store at all. Everything a kernel reads
about the graph is in it, computed once, so that a process working on a
block of edges maps the files and touches only the pages its edges read.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from collections.abc import Hashable, Sequence
from functools import cached_property
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from quennet._graph import Adjacency, FloatArray, IntArray, SimpleGraph, as_simple_graph

STORE_FORMAT = "quennet-graph"
STORE_VERSION = 1
MANIFEST = "graph.json"
LABELS = "labels.parquet"


class StoreError(ValueError):
    """A store that cannot be read: one line naming the file."""


class GraphStore:
    """An opened store: its arrays mapped read-only, loaded on first use.
    ``curvature()`` and ``ricci_flow()`` take it as a graph (``weight=True``
    and ``length=True`` use the stored weights and lengths);
    ``quennet.dask`` runs on it across processes and machines."""

    def __init__(self, path: str | os.PathLike[str], manifest: dict[str, Any]) -> None:
        self.path = Path(path)
        self.manifest = manifest
        self.num_nodes: int = manifest["num_nodes"]
        self.num_edges: int = manifest["num_edges"]
        self.weighted: bool = manifest["weighted"]
        self.has_lengths: bool = manifest["lengths"]
        self._arrays: dict[str, npt.NDArray[Any]] = {}
        self._labels: Any = None

    def __repr__(self) -> str:
        return f"GraphStore({str(self.path)!r}, num_nodes={self.num_nodes}, num_edges={self.num_edges})"

    def __getstate__(self) -> dict[str, Any]:
        # Sent to other processes as its path and manifest: each maps the files itself.
        return {"path": str(self.path), "manifest": self.manifest}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__init__(state["path"], state["manifest"])  # type: ignore[misc]

    def array(self, name: str) -> npt.NDArray[Any]:
        if name not in self._arrays:
            self._arrays[name] = _mapped(self.path / f"{name}.npy", *self.manifest["arrays"][name])
        return self._arrays[name]

    def has(self, name: str) -> bool:
        return name in self.manifest["arrays"]

    @cached_property
    def labels(self) -> list[Hashable] | None:
        column = self.label_column()
        if column is None:
            return None
        out: list[Hashable] = column.to_pylist()
        return out

    def label_column(self) -> Any:
        """The labels as an Arrow array (None: the nodes are 0..n-1)."""
        if not self.manifest["labels"]:
            return None
        if self._labels is None:
            import pyarrow.parquet as pq

            file = self.path / LABELS
            try:
                column = pq.read_table(file).column("label").combine_chunks()
            except Exception as error:
                raise StoreError(f"{file}: cannot read the labels: {error}") from None
            if len(column) != self.num_nodes:
                raise StoreError(f"{file}: {len(column)} labels for {self.num_nodes} nodes")
            self._labels = column
        return self._labels

    def node_labels(self) -> list[Hashable]:
        return list(range(self.num_nodes)) if self.labels is None else list(self.labels)

    def simple_graph(self, weight: Any = None, length: Any = None) -> SimpleGraph:
        """The graph as the kernels read it, on mapped arrays; with its
        weights and lengths only where asked for (any true value)."""
        if weight is not None and not self.weighted:
            raise ValueError(f"{self.path}: the store holds no weights")
        if length is not None and not self.has_lengths:
            raise ValueError(f"{self.path}: the store holds no lengths")
        want_weights = weight is not None and self.weighted
        adjacency = Adjacency(self.array("indptr"), self.array("indices"),
                              self.array("adjacency_weights") if want_weights else None,
                              self.array("adjacency_lengths") if length is not None else None)
        return SimpleGraph(self.num_nodes, self.array("weights") if want_weights else None, self.labels,
                           self.array("locality"), self.array("ordered_edges"), adjacency, self.array("edges"))

    def edge_values(self, name: str, values: FloatArray) -> FloatArray:
        """One value per edge onto each of its adjacency entries, in the
        graph (``"entry_edge"``) or the kernel's renumbered graph
        (``"kernel_entry_edge"``)."""
        out: FloatArray = np.ascontiguousarray(values[self.array(name)])
        return out


def save_graph(graph: Any, path: str | os.PathLike[str], *, weight: Any = None, length: Any = None,
               num_nodes: int | None = None, nodes: Sequence[Hashable] | None = None, num_threads: int = 0,
               overwrite: bool = False) -> GraphStore:
    """Writes ``graph`` (any graph ``curvature()`` takes, ``weight`` and
    ``length`` as it takes them) to the directory ``path`` as a store, and
    returns it opened. ``nodes`` names the nodes 0..n-1 of an edge array
    (the labels of the file it came from). The store appears whole or not
    at all: it is written beside ``path`` and renamed onto it once
    complete. An existing ``path`` is an error unless ``overwrite``."""
    from quennet.methods import ExactRunner

    target = Path(path)
    if target.exists() and not overwrite:
        raise FileExistsError(f"{target}: exists (overwrite=True replaces it)")
    g = as_simple_graph(graph, weight, num_nodes, num_threads, length)
    labels = g.labels
    if nodes is not None:
        if len(nodes) != g.num_nodes:
            raise ValueError(f"nodes must name every node ({g.num_nodes}), not {len(nodes)}")
        given = nodes.tolist() if hasattr(nodes, "tolist") else list(nodes)
        labels = None if given == list(range(g.num_nodes)) else given
    if labels is not None:
        _check_labels(labels, target)
    arrays: dict[str, npt.NDArray[Any]] = {
        "edges": g.edges, "locality": g.locality, "ordered_edges": g.ordered_edges,
        "indptr": g.adjacency.indptr, "indices": g.adjacency.indices}
    if g.weights is not None and g.adjacency.data is not None:
        arrays["weights"] = g.weights
        arrays["adjacency_weights"] = g.adjacency.data
    entry_edge = _entry_edge(g)
    arrays["entry_edge"] = entry_edge
    if g.adjacency.lengths is not None:
        lengths = np.empty(g.num_edges)
        lengths[entry_edge] = g.adjacency.lengths
        arrays["lengths"] = lengths
        arrays["adjacency_lengths"] = g.adjacency.lengths
    arrays.update(_components(g))
    # The exact kernel's two ways through the graph: hop counts on the
    # graph as it is, lengths on the graph renumbered for locality.
    hops = ExactRunner(g, num_threads)
    arrays["hop_order"] = hops.order
    renumbered = ExactRunner(g, num_threads, relabel=True)
    h = renumbered.h
    arrays["kernel_edges"] = renumbered.edges
    arrays["kernel_back"] = h.locality[renumbered.order] if g.num_edges else np.zeros(0, dtype=np.int64)
    arrays["kernel_indptr"] = h.adjacency.indptr
    arrays["kernel_indices"] = h.adjacency.indices
    arrays["kernel_entry_edge"] = _entry_edge(h)
    identity = np.arange(g.num_nodes, dtype=np.int64)
    arrays["new_label"] = identity if renumbered.new_label is None else renumbered.new_label
    arrays["old_of_new"] = identity if renumbered.old_of_new is None else renumbered.old_of_new

    target.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{target.name}.", dir=target.parent))
    try:
        listed: dict[str, tuple[list[int], str]] = {}
        for name, given in arrays.items():
            values = np.ascontiguousarray(given)
            np.save(staging / f"{name}.npy", values, allow_pickle=False)
            listed[name] = (list(values.shape), values.dtype.str)
        if labels is not None:
            import pyarrow as pa
            import pyarrow.parquet as pq

            pq.write_table(pa.table({"label": list(labels)}), staging / LABELS)
        manifest = {"format": STORE_FORMAT, "version": STORE_VERSION, "num_nodes": g.num_nodes,
                    "num_edges": g.num_edges, "weighted": g.weights is not None,
                    "lengths": g.adjacency.lengths is not None, "labels": labels is not None, "arrays": listed}
        with open(staging / MANIFEST, "w") as out:
            json.dump(manifest, out)
            out.flush()
            os.fsync(out.fileno())
        if target.exists():
            shutil.rmtree(target)
        os.replace(staging, target)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return open_graph(target)


def open_graph(path: str | os.PathLike[str]) -> GraphStore:
    """Opens a store written by :func:`save_graph`: its description read and
    every array's file checked (present, of the size and type it should
    have); the arrays are mapped when first used."""
    root = Path(path)
    file = root / MANIFEST
    try:
        with open(file) as handle:
            manifest = json.load(handle)
    except FileNotFoundError:
        raise StoreError(f"{file}: no such file: not a graph store, or one whose writing did not finish") from None
    except (OSError, ValueError) as error:
        raise StoreError(f"{file}: cannot read: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != STORE_FORMAT:
        raise StoreError(f"{file}: not a graph store")
    if manifest.get("version") != STORE_VERSION:
        raise StoreError(f"{file}: a store of version {manifest.get('version')!r}; this quennet reads version "
                         f"{STORE_VERSION}: write it again with save_graph")
    for name, (shape, dtype) in manifest["arrays"].items():
        _check_array(root / f"{name}.npy", shape, dtype)
    return GraphStore(root, manifest)


def _check_array(file: Path, shape: Sequence[int], dtype: str) -> None:
    try:
        with open(file, "rb") as handle:
            version = np.lib.format.read_magic(handle)
            read = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
            if version not in read:
                raise ValueError(f"an .npy file of version {version}")
            found_shape, _, found_dtype = read[version](handle)
            offset = handle.tell()
        size = os.path.getsize(file)
    except FileNotFoundError:
        raise StoreError(f"{file}: no such file") from None
    except (OSError, ValueError) as error:
        raise StoreError(f"{file}: cannot read: {error}") from None
    if list(found_shape) != list(shape) or np.dtype(found_dtype).str != dtype:
        raise StoreError(f"{file}: holds {found_dtype} {tuple(found_shape)}, not the {np.dtype(dtype)} "
                         f"{tuple(shape)} the store lists")
    expected = offset + int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize
    if size != expected:
        raise StoreError(f"{file}: {size} bytes, not {expected}: truncated or overwritten")


def _mapped(file: Path, shape: Sequence[int], dtype: str) -> npt.NDArray[Any]:
    if int(np.prod(shape, dtype=np.int64)) == 0:
        # (A file of no data cannot be mapped.)
        return np.zeros(shape, dtype=dtype)
    try:
        values: npt.NDArray[Any] = np.load(file, mmap_mode="r", allow_pickle=False)
    except (OSError, ValueError) as error:
        raise StoreError(f"{file}: cannot map: {error}") from None
    return values


def _check_labels(labels: Sequence[Hashable], target: Path) -> None:
    ints = all(isinstance(v, (int, np.integer)) and not isinstance(v, bool) for v in labels)
    if not ints and not all(isinstance(v, str) for v in labels):
        raise ValueError(f"{target}: a store keeps node labels that are all integers or all strings")


def _components(g: SimpleGraph) -> dict[str, npt.NDArray[Any]]:
    """Each edge's connected component and each component's edge count, as
    the flow scales lengths by them."""
    from scipy.sparse.csgraph import connected_components

    if not g.num_edges:
        return {"component": np.zeros(0, dtype=np.int64), "edge_count": np.zeros(0)}
    _, parts = connected_components(g.adjacency.matrix(), directed=False)
    component = parts[g.edges[:, 0]].astype(np.int64)
    return {"component": component, "edge_count": np.bincount(component).astype(np.float64)}


def _entry_edge(g: SimpleGraph) -> IntArray:
    """The edge (in ``g.edges``' order) of each adjacency entry."""
    out = np.empty(len(g.adjacency.indices), dtype=np.int64)
    if g.num_edges:
        forward, backward = g.adjacency_positions
        ids = np.arange(g.num_edges, dtype=np.int64)
        out[forward] = ids
        out[backward] = ids
    return out
