"""Runs each way the command line can end, many times, in fresh processes,
and fails if any run ends abnormally: a signal (an abort, a crash), an exit
status other than the one expected, a traceback or a runtime's complaint on
standard error, or output that is not what it should be.

    python tools/exit_stress.py            # 200 runs of each way
    python tools/exit_stress.py --runs 50

The ways: success to standard output and to a file, a user's error, Ctrl-C
at a random moment once the run is under way, and a reader that closes the
pipe after one line.
"""

from __future__ import annotations

import argparse
import random
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

QUENNET = [sys.executable, "-m", "quennet"]
NOISE = (b"Traceback", b"terminate called", b"Exception ignored", b"Fatal Python error", b"core dumped")


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, check=False, capture_output=True, timeout=300, **kwargs)


def success_to_stdout(folder: Path, k: int) -> str | None:
    proc = run([*QUENNET, "--sample", "--no-progress"])
    if proc.returncode != 0:
        return f"exit {proc.returncode}"
    lines = proc.stdout.count(b"\n")
    if lines != 79:
        return f"{lines} lines on standard output"
    return None


def success_to_file(folder: Path, k: int) -> str | None:
    out = folder / f"out{k}.csv"
    proc = run([*QUENNET, str(folder / "graph.txt"), "-o", str(out), "--no-progress"])
    if proc.returncode != 0:
        return f"exit {proc.returncode}"
    if not out.exists() or proc.stdout:
        return "no file, or output on standard output"
    out.unlink()
    return None


def user_error(folder: Path, k: int) -> str | None:
    out = folder / f"error{k}.csv"
    proc = run([*QUENNET, str(folder / "bad.txt"), "-o", str(out)])
    if proc.returncode != 2:
        return f"exit {proc.returncode}"
    if proc.stderr.count(b"\n") != 1 or out.exists():
        return "not one line, or a file written"
    return None


def ctrl_c(folder: Path, k: int) -> str | None:
    out = folder / f"interrupted{k}.csv"
    # "global-diam" on a long ring: one search per node, far longer than the wait.
    child = subprocess.Popen([*QUENNET, str(folder / "ring.txt"), "-o", str(out), "--method", "residual-shell",
                              "--rbar-mode", "global-diam", "--progress"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stderr is not None
    # Once the first bar is drawn the run is under way: then a random moment.
    first = child.stderr.read(1)
    time.sleep(random.uniform(0.0, 1.5))
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    err = first + err
    if child.returncode != 130:
        return f"exit {child.returncode}"
    if out.exists():
        return "a file written"
    if any(n in err for n in NOISE):
        return "noise on standard error"
    return None


def closed_pipe(folder: Path, k: int) -> str | None:
    proc = run(f"{sys.executable} -m quennet {folder / 'large.txt'} --method fast-algo1 --no-progress | head -1; "
               "exit ${PIPESTATUS[0]}", shell=True, executable="/bin/bash")
    if proc.returncode != 0:
        return f"exit {proc.returncode}"
    if proc.stdout != b"source,target,w1_upper_bound,curvature\n":
        return "not the first line"
    return None


WAYS = {f.__name__.replace("_", " "): f for f in (success_to_stdout, success_to_file, user_error, ctrl_c,
                                                   closed_pipe)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=200, help="runs of each way (default 200)")
    parser.add_argument("--jobs", type=int, default=4, help="runs at a time (default 4)")
    args = parser.parse_args()
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        (folder / "bad.txt").write_bytes(b"a b\nc\n")
        (folder / "graph.txt").write_text("".join(f"{u} {v}\n" for u in range(60) for v in range(u + 1, 60)
                                                  if rng.random() < 0.1))
        n = 100_000
        (folder / "ring.txt").write_text("".join(f"{v} {(v + 1) % n}\n" for v in range(n)))
        (folder / "large.txt").write_text("".join(f"{rng.randrange(20000)} {rng.randrange(20000)}\n"
                                                  for _ in range(300_000)))
        failures = 0
        for way, check in WAYS.items():
            started = time.perf_counter()
            with ThreadPoolExecutor(args.jobs) as pool:
                outcomes = list(pool.map(lambda k: check(folder, k), range(args.runs)))
            bad = [o for o in outcomes if o is not None]
            failures += len(bad)
            print(f"{way}: {args.runs} runs, {len(bad)} abnormal ({time.perf_counter() - started:.0f} s)"
                  + (f": {sorted(set(bad))}" if bad else ""), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
