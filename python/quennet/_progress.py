"""Progress bars on standard error, or nothing, behind one small interface."""

from __future__ import annotations

import sys
from types import TracebackType

from tqdm import tqdm


class _Tqdm(tqdm):  # type: ignore[misc]
    # No monitor thread: tqdm starts one per process even for hidden bars,
    # and it would still be alive when the interpreter exits.
    monitor_interval = 0


class Bar:
    """A tqdm bar on standard error when ``show``, else a no-op with the same
    methods, so that callers never test whether a bar is shown."""

    def __init__(self, show: bool, desc: str, total: int | None = None, unit: str = "it",
                 unit_scale: bool = False) -> None:
        self._bar = _Tqdm(total=total, desc=desc, unit=unit, unit_scale=unit_scale, file=sys.stderr,
                         disable=not show, leave=False, dynamic_ncols=True, mininterval=0.2)

    def update(self, count: int) -> None:
        self._bar.update(count)

    def advance_to(self, done: int) -> None:
        if done > self._bar.n:
            self._bar.update(done - self._bar.n)

    def close(self) -> None:
        self._bar.close()

    def __enter__(self) -> Bar:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()
