"""Where the command line's results go, written only once they are complete.

A new file, or an existing regular file, is written to a temporary file
beside it and renamed onto it, so that it appears whole or not at all; a
symbolic link is followed and the file it names is the one replaced, so the
link stays. A device, a named pipe or a socket (``/dev/null``,
``/dev/stdout``, a FIFO another program reads) is opened and written
directly, never renamed over. Standard output is written once everything
is ready. Every write error is an InputError naming the path."""

from __future__ import annotations

import contextlib
import io
import os
import re
import stat
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import IO, Any

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv

from quennet import _from_graph
from quennet._edgelist import InputError
from quennet._progress import Bar


def csv_header(w1_column: str | None) -> bytes:
    """The curvature CSV's header: the W1 column named for what it holds, or
    none for a method without W1."""
    return (f"source,target,{w1_column},curvature\n" if w1_column else "source,target,curvature\n").encode()


CSV_HEADER = csv_header("w1")
ROWS_PER_BATCH = 1 << 18
STDOUT_NAME = "<stdout>"


def write_error(name: str, error: BaseException) -> InputError:
    """One line naming the path and the system's reason; Arrow's writer
    reports the errno inside its own message."""
    reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
    number = re.search(r"\[errno (\d+)\]", reason)
    if number:
        reason = os.strerror(int(number.group(1)))
    return InputError(f"{name}: cannot write: {reason}")


def _same_file(path: str, other: os.stat_result | None) -> bool:
    if other is None or not stat.S_ISREG(other.st_mode):
        return False
    try:
        mine = os.stat(path)
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (other.st_dev, other.st_ino)


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class Destination:
    """One output the user named: ``target`` is where its bytes go. Either a
    temporary file beside the (link-resolved) path, renamed onto it by
    commit(), or, for a device, FIFO or socket, a buffer in memory written to
    the path by commit()."""

    def __init__(self, path: str, input_stat: os.stat_result | None, input_name: str) -> None:
        self.path = path
        try:
            existing: os.stat_result | None = os.stat(path)  # through links
        except FileNotFoundError:
            existing = None
        except OSError as error:
            raise write_error(path, error) from None
        if existing is not None and stat.S_ISDIR(existing.st_mode):
            raise InputError(f"{path}: is a directory")
        # Links included: the same inode is the same file.
        if _same_file(path, input_stat):
            raise InputError(f"{path}: is the input ({input_name}); refusing to write over it")
        self.direct = existing is not None and not stat.S_ISREG(existing.st_mode)
        self.temporary: str | None = None
        self.buffer: io.BytesIO | None = None
        if self.direct:
            self.buffer = io.BytesIO()
            return
        # A link (even one to a file yet to be made) is followed, and the
        # file it names is the one replaced.
        self._real = os.path.realpath(path) if os.path.islink(path) else path
        target = Path(self._real)
        try:
            fd, self.temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part",
                                                  dir=target.parent if str(target.parent) else ".")
        except OSError as error:
            raise write_error(path, error) from None
        os.close(fd)
        # mkstemp makes its file private: a replaced file keeps its mode (and,
        # where allowed, its owner); a new one gets what the umask gives.
        try:
            if existing is not None:
                os.chmod(self.temporary, stat.S_IMODE(existing.st_mode))
                if (existing.st_uid, existing.st_gid) != (os.geteuid(), os.getegid()):
                    with contextlib.suppress(OSError):
                        os.chown(self.temporary, existing.st_uid, existing.st_gid)
            else:
                os.chmod(self.temporary, 0o666 & ~_umask())
        except OSError as error:
            self.discard()
            raise write_error(path, error) from None

    @property
    def target(self) -> Any:
        """A path (the temporary file) or a binary buffer to write into."""
        return self.buffer if self.buffer is not None else self.temporary

    def write_direct(self, data: Any = None) -> None:
        """Devices, FIFOs and sockets: the bytes (`data`, or what was written
        into the buffer) go to the path itself."""
        if self.buffer is None:
            return
        try:
            with open(self.path, "wb") as f:
                f.write(memoryview(self.buffer.getbuffer() if data is None else data))
        except OSError as error:
            raise write_error(self.path, error) from None

    def rename(self) -> None:
        if self.temporary is None:
            return
        try:
            os.replace(self.temporary, self._real)
        except OSError as error:
            self.discard()
            raise write_error(self.path, error) from None
        self.temporary = None

    def discard(self) -> None:
        if self.temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)
            self.temporary = None


class Outputs:
    """The CSV (a destination, or standard output once complete) and the plot."""

    def __init__(self, csv_path: str | None, plot_path: str | None, input_stat: os.stat_result | None,
                 input_name: str) -> None:
        self._destinations: list[Destination] = []
        try:
            self.csv = Destination(csv_path, input_stat, input_name) if csv_path else None
            if self.csv:
                self._destinations.append(self.csv)
            self.plot = Destination(plot_path, input_stat, input_name) if plot_path else None
            if self.plot:
                self._destinations.append(self.plot)
        except BaseException:
            self.discard()
            raise
        self._buffer: pa.BufferOutputStream | None = None

    @property
    def csv_name(self) -> str:
        return self.csv.path if self.csv is not None else STDOUT_NAME

    def csv_stream(self) -> Any:
        if self.csv is not None and self.csv.temporary is not None:
            return pa.OSFile(self.csv.temporary, "wb")
        self._buffer = pa.BufferOutputStream()
        return self._buffer

    def commit(self, stdout: IO[bytes]) -> None:
        """Direct writes first, as they are the ones that can fail for want of
        room; then the renames; standard output last."""
        for destination in self._destinations:
            direct_csv = destination is self.csv and self._buffer is not None
            destination.write_direct(self._buffer.getvalue() if direct_csv and self._buffer else None)
        for destination in self._destinations:
            destination.rename()
        self._destinations = []
        if self._buffer is not None and self.csv is None:
            data = self._buffer.getvalue()
            try:
                stdout.write(memoryview(data))
                stdout.flush()
            except BrokenPipeError:
                raise
            except OSError as error:
                raise write_error(STDOUT_NAME, error) from None

    def discard(self) -> None:
        for destination in self._destinations:
            destination.discard()
        self._destinations = []


def _formatted(table: pa.Table) -> Any:
    out = pa.BufferOutputStream()
    pacsv.write_csv(table, out, write_options=pacsv.WriteOptions(include_header=False))
    return out.getvalue()


def write_csv(stream: Any, sources: Any, targets: Any, w1: np.ndarray | None, kappa: np.ndarray, bar: Bar,
              header: bytes = CSV_HEADER) -> None:
    """Labels as written (strings quoted as CSV needs, plain integers bare);
    floats in the shortest form that reads back to the same double. Slices
    are formatted on every core and written in order: integer labels by the
    compiled formatter, others by Arrow's CSV writer (which lets go of the
    interpreter lock). Without ``w1`` the rows have three columns."""
    if w1 is not None and isinstance(sources, np.ndarray) and isinstance(targets, np.ndarray):
        with stream:
            stream.write(header)
            for start in range(0, len(w1), ROWS_PER_BATCH):
                part = slice(start, start + ROWS_PER_BATCH)
                stream.write(_from_graph.csv_rows(sources[part], targets[part], w1[part], kappa[part]))
                bar.update(len(w1[part]))
        return
    columns = {"source": sources, "target": targets, "third": w1, "curvature": kappa}
    table = pa.table({name: column for name, column in columns.items() if column is not None})
    slices = [table.slice(start, ROWS_PER_BATCH) for start in range(0, table.num_rows, ROWS_PER_BATCH)]
    with stream, ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        stream.write(header)
        for piece, text in zip(slices, pool.map(_formatted, slices), strict=True):
            stream.write(text)
            bar.update(piece.num_rows)


def write_node_values(stream: Any, header: str, labels: Any, values: np.ndarray) -> None:
    """One row per node: its label as written (quoted as CSV needs) and a
    value (an integer for integer values)."""
    kind = pa.int64() if np.issubdtype(values.dtype, np.integer) else pa.float64()
    table = pa.table({"node": labels, "value": pa.array(values, type=kind)})
    with stream:
        stream.write(header.encode() + b"\n")
        stream.write(_formatted(table))


def plot_formats() -> dict[str, str]:
    """Formats matplotlib writes, by extension; InputError without it."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise InputError("--plot needs matplotlib: pip install 'quennet[plot]'") from None
    return dict.fromkeys(FigureCanvasAgg(Figure()).get_supported_filetypes(), "")


def check_plot_path(path: str) -> str:
    formats = plot_formats()
    extension = Path(path).suffix.lstrip(".").lower()
    if extension not in formats:
        raise InputError(f"{path}: unknown plot format {extension!r}: name a .png, .pdf or .svg file (or another "
                         "format matplotlib writes)")
    return extension


def plot_histogram(target: Any, name: str, extension: str, kappa: np.ndarray, title: str, xlabel: str) -> None:
    """Draws into `target` (a path or a binary buffer); `name` is the path
    the user gave, for messages."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6, 4))
    ax = fig.subplots()
    ax.hist(kappa, bins=min(50, max(10, len(kappa) // 10)), color="#4477aa")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("edges")
    ax.set_title(title, fontsize=9)
    save_figure(fig, target, name, extension)


def save_figure(fig: Any, target: Any, name: str, extension: str) -> None:
    """Write errors as one line naming the file, as every other write."""
    fig.tight_layout()
    try:
        fig.savefig(target, format=extension, dpi=110)
    except OSError as error:
        raise write_error(name, error) from None
    except ValueError as error:
        raise InputError(f"{name}: cannot draw the plot: {error}") from None


def plot_flow(target: Any, name: str, extension: str, before: np.ndarray | None, after: np.ndarray | None,
              curve: Any, cutoff: float | None, title: str) -> None:
    """The lengths before and after a flow (on a log scale where they are all
    positive) and, for communities, the modularity against the cutoff with
    the chosen one marked."""
    from matplotlib.figure import Figure

    panels = (curve is not None) + (before is not None)
    fig = Figure(figsize=(6 * panels, 4))
    axes = list(np.atleast_1d(fig.subplots(1, panels)))
    if curve is not None:
        ax = axes.pop(0)
        ax.step(curve.cutoffs, curve.modularity, where="post", color="#4477aa", lw=1.2)
        if cutoff is not None and len(curve.cutoffs):
            best = int(np.searchsorted(curve.cutoffs, cutoff, side="right")) - 1
            if best >= 0:
                ax.axvline(cutoff, color="#cc6677", lw=0.8, ls="--")
                ax.plot([cutoff], [curve.modularity[best]], "o", color="#cc6677",
                        label=f"cutoff {cutoff:.4g}: modularity {curve.modularity[best]:.3f}")
                ax.legend(fontsize=8, loc="lower right")
        if len(curve.cutoffs) and curve.cutoffs[0] > 0:
            ax.set_xscale("log")
        ax.set_xlabel("cutoff (edges longer are cut)")
        ax.set_ylabel("modularity")
    if before is not None and after is not None:
        ax = axes.pop(0)
        both = np.concatenate([before, after])
        log = len(both) > 0 and bool(np.all(both > 0))
        values = np.log10(both) if log else both
        bins = np.linspace(values.min(), values.max(), 51) if len(values) and values.max() > values.min() else 10
        ax.hist(np.log10(before) if log else before, bins=bins, color="#999999", alpha=0.6, label="before")
        ax.hist(np.log10(after) if log else after, bins=bins, color="#4477aa", alpha=0.7, label="after the flow")
        if cutoff is not None and (cutoff > 0 or not log):
            ax.axvline(np.log10(cutoff) if log else cutoff, color="#cc6677", lw=0.8, ls="--")
        ax.set_xlabel("log10 length" if log else "length")
        ax.set_ylabel("edges")
        ax.legend(fontsize=8)
    fig.suptitle(title, fontsize=9)
    save_figure(fig, target, name, extension)
