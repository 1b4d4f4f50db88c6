"""Where the command line writes, as users mean it: a new or regular file
replaced whole; a symbolic link followed; devices, named pipes and standard
output written directly, never renamed over; every write error one line and
exit status 2, with no partial file where a regular file was asked for."""

from __future__ import annotations

import os
import resource
import stat
import subprocess
import sys
import threading

import pytest

from test_cli import TRIANGLE, rows_of, run_cli

ROOT = os.geteuid() == 0
# The character devices of /dev/null and /dev/full, made anew in a test's
# folder (as root) so that the real ones are never at stake.
NULL_DEVICE, FULL_DEVICE = os.makedev(1, 3), os.makedev(1, 7)


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


@pytest.fixture
def graph(tmp_path):
    path = tmp_path / "g.txt"
    path.write_bytes(TRIANGLE)
    return path


def test_a_link_is_followed_and_stays_a_link(tmp_path, graph):
    (tmp_path / "results").mkdir()
    real = tmp_path / "results" / "real.csv"
    real.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(os.path.join("results", "real.csv"))
    plot_real, plot_link = tmp_path / "results" / "real.png", tmp_path / "hist.png"
    plot_link.symlink_to(plot_real)  # to a file yet to be made
    proc = run_cli(str(graph), "-o", str(link), "--plot", str(plot_link))
    assert proc.returncode == 0, proc.stderr
    assert link.is_symlink() and os.readlink(link) == os.path.join("results", "real.csv")
    assert len(rows_of(real.read_bytes())) == 3
    assert plot_link.is_symlink() and plot_real.read_bytes()[:4] == b"\x89PNG"
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "results") == []


def test_a_replaced_file_keeps_its_mode(tmp_path, graph):
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    out.chmod(0o640)
    proc = run_cli(str(graph), "-o", str(out))
    assert proc.returncode == 0, proc.stderr
    assert stat.S_IMODE(out.stat().st_mode) == 0o640 and len(rows_of(out.read_bytes())) == 3


def test_a_named_pipe_is_written_not_replaced(tmp_path, graph):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    proc = run_cli(str(graph), "-o", str(fifo))
    reader.join(timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert len(rows_of(received[0])) == 3
    assert leftovers(tmp_path) == []


def test_dev_null_is_written_through(tmp_path, graph):
    # The plot's format comes from its name: a link named .png to the device.
    plot = tmp_path / "hist.png"
    plot.symlink_to("/dev/null")
    proc = run_cli(str(graph), "-o", "/dev/null", "--plot", str(plot))
    assert proc.returncode == 0, proc.stderr
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode) and plot.is_symlink()
    assert leftovers(tmp_path) == []


def test_dev_stdout_carries_the_csv(graph):
    proc = run_cli(str(graph), "-o", "/dev/stdout")
    assert proc.returncode == 0, proc.stderr
    assert len(rows_of(proc.stdout)) == 3
    assert proc.stderr.count(b"\n") == 1  # the summary


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


@pytest.mark.skipif(not ROOT, reason="runs as an ordinary user already")
def test_dev_null_as_an_ordinary_user(tmp_path, graph):
    # As root the test drops to "nobody", who may not rename into /dev.
    tmp_path.chmod(0o755)
    graph.chmod(0o644)
    try:
        probe = subprocess.run([sys.executable, "-c", "import quennet"], preexec_fn=as_nobody, capture_output=True)
    except OSError:
        probe = None
    if probe is None or probe.returncode != 0:
        pytest.skip("this interpreter or package cannot be run as nobody")
    proc = subprocess.run([sys.executable, "-m", "quennet", str(graph), "-o", "/dev/null"], preexec_fn=as_nobody,
                          capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.mark.skipif(not ROOT, reason="making device nodes needs root")
def test_devices_are_written_through_as_root(tmp_path, graph):
    null, full = tmp_path / "null", tmp_path / "full"
    os.mknod(null, 0o666 | stat.S_IFCHR, NULL_DEVICE)
    os.mknod(full, 0o666 | stat.S_IFCHR, FULL_DEVICE)
    ok = run_cli(str(graph), "-o", str(null), "--plot", str(tmp_path / "null.png"))
    assert ok.returncode == 0, ok.stderr
    failed = run_cli(str(graph), "-o", str(full))
    assert failed.returncode == 2
    assert failed.stderr.decode() == f"quennet: error: {full}: cannot write: No space left on device\n"
    for device, number in ((null, NULL_DEVICE), (full, FULL_DEVICE)):
        info = device.lstat()
        assert stat.S_ISCHR(info.st_mode) and info.st_rdev == number
    assert leftovers(tmp_path) == []


def test_dev_full_is_an_error_and_stays_a_device(tmp_path, graph):
    if ROOT:
        # The same road on a copy of the device first: were it renamed over,
        # the real one would be too.
        copy = tmp_path / "full"
        os.mknod(copy, 0o666 | stat.S_IFCHR, FULL_DEVICE)
        run_cli(str(graph), "-o", str(copy))
        assert stat.S_ISCHR(copy.lstat().st_mode)
    proc = run_cli(str(graph), "-o", "/dev/full")
    assert proc.returncode == 2
    assert proc.stderr.decode() == "quennet: error: /dev/full: cannot write: No space left on device\n"
    assert stat.S_ISCHR(os.lstat("/dev/full").st_mode)


def test_standard_output_that_fails_is_one_line(graph):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([sys.executable, "-m", "quennet", str(graph)], stdout=full, stderr=subprocess.PIPE,
                              timeout=300)
    assert proc.returncode == 2
    assert proc.stderr.decode() == "quennet: error: <stdout>: cannot write: No space left on device\n"


def test_a_file_that_cannot_grow_leaves_nothing_and_the_old_file_whole(tmp_path):
    # A file-size limit of 4 KiB: the CSV of a graph of 2,000 edges is larger.
    path = tmp_path / "g.txt"
    path.write_text("".join(f"{v} {v + 1}\n" for v in range(2000)))
    out = tmp_path / "out.csv"
    out.write_text("old\n")
    proc = subprocess.run([sys.executable, "-m", "quennet", str(path), "-o", str(out), "--method", "fast-algo1"],
                          capture_output=True, timeout=300,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096)))
    assert proc.returncode == 2
    assert proc.stderr.decode() == f"quennet: error: {out}: cannot write: File too large\n"
    assert out.read_text() == "old\n"
    assert leftovers(tmp_path) == []


def test_the_summary_gives_the_threads_used_and_asked(graph):
    proc = run_cli(str(graph), "--threads", "100000")
    assert proc.returncode == 0, proc.stderr
    # Three edges make one chunk of work: one thread.
    assert proc.stderr.decode().rstrip().endswith(" s on 1 thread (100000 asked)")
