"""Where the command line's results go: standard output, or files that
appear, with the permissions the umask gives, only once they are complete."""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import IO, Any

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv

from quennet._edgelist import InputError
from quennet._progress import Bar

CSV_HEADER = b"source,target,w1_upper_bound,curvature\n"
ROWS_PER_BATCH = 1 << 18


def _same_file(path: str, other: os.stat_result | None) -> bool:
    if other is None or not stat.S_ISREG(other.st_mode):
        return False
    try:
        mine = os.stat(path)
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (other.st_dev, other.st_ino)


class PendingFile:
    """A temporary file beside `path`, renamed onto it by commit()."""

    def __init__(self, path: str, input_stat: os.stat_result | None, input_name: str) -> None:
        self.path = path
        target = Path(path)
        if target.is_dir():
            raise InputError(f"{path}: is a directory")
        # Links included: the same inode is the same file.
        if _same_file(path, input_stat):
            raise InputError(f"{path}: is the input ({input_name}); refusing to write over it")
        try:
            fd, self.temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part",
                                                  dir=target.parent if str(target.parent) else ".")
        except OSError as error:
            raise InputError(f"{path}: cannot write: {error.strerror}") from None
        os.close(fd)
        # mkstemp makes its file private; the result gets what the umask gives.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(self.temporary, 0o666 & ~umask)

    def commit(self) -> None:
        os.replace(self.temporary, self.path)

    def discard(self) -> None:
        with contextlib.suppress(OSError):
            os.unlink(self.temporary)


class Outputs:
    """The CSV (a file, or standard output once complete) and the plot."""

    def __init__(self, csv_path: str | None, plot_path: str | None, input_stat: os.stat_result | None,
                 input_name: str) -> None:
        self._pending: list[PendingFile] = []
        try:
            self.csv = PendingFile(csv_path, input_stat, input_name) if csv_path else None
            if self.csv:
                self._pending.append(self.csv)
            self.plot = PendingFile(plot_path, input_stat, input_name) if plot_path else None
            if self.plot:
                self._pending.append(self.plot)
        except BaseException:
            self.discard()
            raise
        self._buffer: pa.BufferOutputStream | None = None

    def csv_stream(self) -> Any:
        if self.csv is not None:
            return pa.OSFile(self.csv.temporary, "wb")
        self._buffer = pa.BufferOutputStream()
        return self._buffer

    def commit(self, stdout: IO[bytes]) -> None:
        for pending in self._pending:
            pending.commit()
        self._pending = []
        if self._buffer is not None:
            data = self._buffer.getvalue()
            stdout.write(memoryview(data))
            stdout.flush()

    def discard(self) -> None:
        for pending in self._pending:
            pending.discard()
        self._pending = []


def _formatted(table: pa.Table) -> Any:
    out = pa.BufferOutputStream()
    pacsv.write_csv(table, out, write_options=pacsv.WriteOptions(include_header=False))
    return out.getvalue()


def write_csv(stream: Any, sources: Any, targets: Any, w1: np.ndarray, kappa: np.ndarray, bar: Bar) -> None:
    """Labels as written (strings quoted as CSV needs, plain integers bare);
    floats in the shortest form that reads back to the same double. Slices
    are formatted on every core (the writer lets go of the interpreter lock)
    and written in order."""
    table = pa.table({"source": sources, "target": targets, "w1_upper_bound": w1, "curvature": kappa})
    slices = [table.slice(start, ROWS_PER_BATCH) for start in range(0, table.num_rows, ROWS_PER_BATCH)]
    with stream, ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        stream.write(CSV_HEADER)
        for piece, text in zip(slices, pool.map(_formatted, slices), strict=True):
            stream.write(text)
            bar.update(piece.num_rows)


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


def plot_histogram(path: str, extension: str, kappa: np.ndarray, title: str, xlabel: str) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6, 4))
    ax = fig.subplots()
    ax.hist(kappa, bins=min(50, max(10, len(kappa) // 10)), color="#4477aa")
    ax.set_xlabel(xlabel)
    ax.set_ylabel("edges")
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    try:
        fig.savefig(path, format=extension, dpi=110)
    except (OSError, ValueError) as error:
        raise InputError(f"{path}: cannot draw the plot: {error}") from None
