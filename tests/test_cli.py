"""The quennet command line, end to end in a child process: what it writes
where, what it refuses, and what it leaves behind."""

from __future__ import annotations

import csv
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
from importlib import resources
from pathlib import Path

import numpy as np
import pytest

import quennet

# The exact method's header, and the bounds': the W1 column says what it holds.
HEADER = ["source", "target", "w1", "curvature"]
BOUNDS_HEADER = ["source", "target", "w1_upper_bound", "curvature"]


def run_cli(*args, stdin=b"", cwd=None, code=None, env=None, umask=None):
    command = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "quennet", *args]
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    return subprocess.run(command, input=stdin, capture_output=True, timeout=300, cwd=cwd, env=env,
                          preexec_fn=preexec)


def rows_of(data: bytes):
    rows = list(csv.reader(io.StringIO(data.decode())))
    assert rows[0] in (HEADER, BOUNDS_HEADER)
    return rows[1:]


def curvatures_of(data: bytes):
    return {(u, v): float(k) for u, v, _, k in rows_of(data)}


def expected_from(pairs, **options):
    """The library's answer for the edges as written, nodes numbered in order
    of first appearance (as the command line numbers them)."""
    index = {}
    for u, v in pairs:
        index.setdefault(u, len(index))
        index.setdefault(v, len(index))
    edges = np.array([[index[u], index[v]] for u, v in pairs])
    result = quennet.curvature(edges, num_nodes=len(index), **options)
    labels = list(index)
    return {(labels[u], labels[v]): k for (u, v), k in result.as_dict().items()}


def karate_pairs():
    text = resources.files("quennet").joinpath("data/karate.edgelist").read_text()
    return [tuple(line.split()) for line in text.splitlines() if line and not line.startswith("#")]


@pytest.mark.parametrize("method", ["residual-shell", "fast-algo1", "exact"])
def test_sample_graph(method):
    if method == "exact":
        pytest.importorskip("ot")
    proc = run_cli("--sample", "--method", method)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split(b"\n", 1)[0].decode().split(",") == (HEADER if method == "exact" else BOUNDS_HEADER)
    got = curvatures_of(proc.stdout)
    # The bounds depend on node numbering and edge orientation, so the
    # reference takes the file's edges as they are written.
    assert got == expected_from(karate_pairs(), method=method)
    summary = proc.stderr.decode().strip()
    assert "\n" not in summary
    assert summary.startswith("quennet: karate club (built-in sample): 78 edges, 34 nodes; ")
    assert (("exact curvature" if method == "exact" else "lower bounds on curvature (upper bounds on W1)")
            in summary)


def test_default_method_is_exact():
    default = run_cli("--sample")
    exact = run_cli("--sample", "--method", "exact")
    assert default.returncode == 0 and default.stdout == exact.stdout


EDGE_FILE = """\
# a small social graph
# FromNodeId\tToNodeId
alice\tbob
bob, carol  # trailing comment
carol dave
dave alice

alice carol
bob alice
eve eve
"""
EDGE_FILE_PAIRS = [("alice", "bob"), ("bob", "carol"), ("carol", "dave"), ("dave", "alice"), ("alice", "carol"),
                   ("bob", "alice"), ("eve", "eve")]


def test_edge_list_file_with_comments_labels_output_file_and_plot(tmp_path):
    path = tmp_path / "graph.txt"
    path.write_text(EDGE_FILE)
    out = tmp_path / "curv.csv"
    proc = run_cli(str(path), "--alpha", "0.25", "--method", "fast-algo1", "-o", str(out), "--plot",
                   str(tmp_path / "hist.png"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b""
    assert curvatures_of(out.read_bytes()) == expected_from(EDGE_FILE_PAIRS, method="fast-algo1", alpha=0.25)
    assert (tmp_path / "hist.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["curv.csv", "graph.txt", "hist.png"]
    assert ("5 edges, 5 nodes (taken as undirected from 7 lines: 1 repeated or reversed merged, 1 self-loops "
            "dropped)") in proc.stderr.decode()


def test_weighted_file(tmp_path):
    path = tmp_path / "w.csv"
    path.write_text("0,1,1\n1,2,3\n0,2,2\n2,3\n")  # a missing weight counts 1
    proc = run_cli(str(path), "--weighted", "--alpha", "0")
    assert proc.returncode == 0, proc.stderr
    expected = quennet.curvature(np.array([[0, 1], [1, 2], [0, 2], [2, 3]]), alpha=0.0, weight=[1.0, 3.0, 2.0, 1.0])
    assert [float(row[3]) for row in rows_of(proc.stdout)] == expected.curvatures.tolist()


def test_lengths_file_gives_exact_curvature_on_path_lengths(tmp_path):
    path = tmp_path / "lengths.txt"
    path.write_text("0 1 1\n1 2 3\n0 2 2\n2 3\n0 1 0.5\n")  # a missing length counts 1; the repeat is shorter
    proc = run_cli(str(path), "--method", "exact", "--length", "--walk", "exp", "--exp-power", "1")
    assert proc.returncode == 0, proc.stderr
    expected = quennet.curvature(np.array([[0, 1], [1, 2], [0, 2], [2, 3]]), "exact", length=[0.5, 3.0, 2.0, 1.0],
                                 walk="exp", exp_power=1.0)
    assert [float(row[3]) for row in rows_of(proc.stdout)] == expected.curvatures.tolist()


def test_directed_file_gives_each_arc_its_curvature(tmp_path):
    path = tmp_path / "arcs.txt"
    path.write_text("a b 1\nb a 2\nb c 1\nc a 0.5\na b 3\nc c\n")  # a repeat keeps the shortest; a loop drops
    proc = run_cli(str(path), "--directed", "--length")
    assert proc.returncode == 0, proc.stderr
    expected = quennet.curvature(np.array([[0, 1], [1, 0], [1, 2], [2, 0]]), length=[1.0, 2.0, 1.0, 0.5],
                                 directed=True)
    rows = rows_of(proc.stdout)
    assert [(r[0], r[1]) for r in rows] == [("a", "b"), ("b", "a"), ("b", "c"), ("c", "a")]
    assert [float(r[3]) for r in rows] == expected.curvatures.tolist()
    assert b"taken as directed from 6 lines: 1 repeated merged, 1 self-loops dropped" in proc.stderr


def test_third_column_is_ignored_without_weighted(tmp_path):
    # A signed network in SNAP's layout: the third column is a rating.
    path = tmp_path / "signed.txt"
    path.write_text("# FromNodeId\tToNodeId\tSign\n1\t2\t-1\n2\t3\t1\n3\t1\tx\n")
    proc = run_cli(str(path))
    assert proc.returncode == 0, proc.stderr
    assert curvatures_of(proc.stdout) == expected_from([("1", "2"), ("2", "3"), ("3", "1")])


TRIANGLE = b"1 2\n2 3\n3 1\n"
# Fast Algorithm 1 on a triangle with idle mass 0.5: W1 = 0.75, curvature 0.25.
TRIANGLE_FAST = {("1", "2"): 0.25, ("2", "3"): 0.25, ("3", "1"): 0.25}


@pytest.mark.parametrize(
    "text, args",
    [
        (TRIANGLE, ["-"]),
        (TRIANGLE, []),  # no file, standard input not a terminal
        (b"\xef\xbb\xbf" + TRIANGLE, ["-"]),  # byte-order mark
        (b"source,target,weight\n1,2,1\n2,3,1\n3,1,1\n", ["-"]),  # pandas' and networkx's header
        (b"FromNodeId\tToNodeId\n1\t2\n2\t3\n3\t1\n", ["-"]),
        (b"from to\n1 2\n2 3\n3 1\n", ["-", "--header"]),
        (b"1 2\r\n2 3\r\n3 1\r\n", ["-"]),  # Windows line ends
        (b"  1   2 \n\t2\t\t3\n3,1\n", ["-"]),  # runs of blanks, tabs and a comma as blanks
    ],
    ids=["dash", "no file", "byte-order mark", "csv header", "snap header", "--header", "crlf", "ragged blanks"],
)
def test_standard_input_and_what_people_have(text, args):
    proc = run_cli(*args, "--method", "fast-algo1", stdin=text)
    assert proc.returncode == 0, proc.stderr
    assert curvatures_of(proc.stdout) == TRIANGLE_FAST
    assert "3 edges, 3 nodes" in proc.stderr.decode()


def test_no_header_keeps_a_first_line_of_words():
    proc = run_cli("-", "--no-header", "--method", "fast-algo1", stdin=b"source target\ntarget x\n")
    assert proc.returncode == 0, proc.stderr
    assert set(curvatures_of(proc.stdout)) == {("source", "target"), ("target", "x")}


@pytest.mark.parametrize("label", ['a,b', 'say "hi"', "  spaced  ", "semi;colon", "ünïcode", "'quote'", "x\ty"])
def test_any_label_round_trips_through_csv_and_pandas(tmp_path, label):
    pd = pytest.importorskip("pandas")
    path = tmp_path / "labels.csv"
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows([[label, "b"], ["b", "c"], ["c", label]])
    proc = run_cli(str(path))
    assert proc.returncode == 0, proc.stderr
    expected_label = label.strip()
    assert {(u, v) for u, v, _, _ in rows_of(proc.stdout)} == {(expected_label, "b"), ("b", "c"),
                                                               ("c", expected_label)}
    frame = pd.read_csv(io.BytesIO(proc.stdout), keep_default_na=False, dtype={"source": str, "target": str})
    assert list(frame.columns) == HEADER
    assert set(frame["source"]) | set(frame["target"]) == {expected_label, "b", "c"}


def test_integer_labels_are_written_as_written():
    proc = run_cli("-", stdin=b"10 -3\n-3 007\n007 10\n")
    assert proc.returncode == 0, proc.stderr
    assert {(u, v) for u, v, _, _ in rows_of(proc.stdout)} == {("10", "-3"), ("-3", "007"), ("007", "10")}


def test_progress_goes_to_standard_error_and_the_csv_stays_clean(tmp_path):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(0)
    edges = rng.integers(0, 300, (3000, 2))
    path = tmp_path / "g.txt"
    np.savetxt(path, edges, fmt="%d")
    for method in ("residual-shell", "fast-algo1"):
        proc = run_cli(str(path), "--method", method, "--progress")
        assert proc.returncode == 0, proc.stderr
        frame = pd.read_csv(io.BytesIO(proc.stdout))
        assert list(frame.columns) == BOUNDS_HEADER and len(frame) > 2000
        assert "edge" in proc.stderr.decode()  # the bar's unit


@pytest.mark.parametrize("link", ["same name", "symbolic link", "hard link"])
def test_output_naming_the_input_is_refused_before_reading(tmp_path, link):
    path = tmp_path / "self.txt"
    path.write_bytes(TRIANGLE)
    out = {"same name": path, "symbolic link": tmp_path / "sym.txt", "hard link": tmp_path / "hard.txt"}[link]
    if link == "symbolic link":
        out.symlink_to(path)
    elif link == "hard link":
        os.link(path, out)
    proc = run_cli(str(path), "-o", str(out))
    assert proc.returncode == 2
    assert proc.stderr.decode() == f"quennet: error: {out}: is the input ({path}); refusing to write over it\n"
    assert path.read_bytes() == TRIANGLE
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_output_file_gets_the_permissions_of_the_umask(tmp_path):
    path = tmp_path / "g.txt"
    path.write_bytes(TRIANGLE)
    for umask, mode in ((0o022, 0o644), (0o077, 0o600), (0o002, 0o664)):
        out = tmp_path / f"out{umask:o}.csv"
        proc = run_cli(str(path), "-o", str(out), "--plot", str(tmp_path / f"p{umask:o}.png"), umask=umask)
        assert proc.returncode == 0, proc.stderr
        assert stat.S_IMODE(out.stat().st_mode) == mode
        assert stat.S_IMODE((tmp_path / f"p{umask:o}.png").stat().st_mode) == mode


# (name, file content or None for a missing file, arguments, the error after "quennet: error: ")
# "{path}" is the input, "{dir}" its folder.
FAILURES = [
    ("line with one field", b"a b\nc\n", [], "{path}:2: expected 'source target [weight]', got 1 fields"),
    ("line with four fields", b"a b 1 2\n", [], "{path}:1: expected 'source target [weight]', got 4 fields"),
    ("bad weight", b"a b\nb c heavy\n", ["--weighted"], "{path}:2: weight 'heavy' is not a number"),
    ("negative weight", b"a b -1\n", ["--weighted"], "{path}:1: weight '-1' must be finite and positive"),
    ("NaN weight", b"a b nan\n", ["--weighted"], "{path}:1: weight 'nan' must be finite and positive"),
    ("only comments", b"# only comments\n\n", [], "{path}: no edges between distinct nodes"),
    ("only a loop", b"a a\n", [], "{path}: no edges between distinct nodes"),
    ("not UTF-8", b"a b\n\xff\xfe c\n", [], "{path}:2: not UTF-8 text"),
    ("missing file", None, [], "{path}: cannot read: No such file or directory"),
    ("input is a folder", "dir", [], "{path}: cannot read: Is a directory"),
    ("output is a folder", TRIANGLE, ["-o", "{dir}"], "{dir}: is a directory"),
    ("output in a missing folder", TRIANGLE, ["-o", "{dir}/nowhere/out.csv"],
     "{dir}/nowhere/out.csv: cannot write: No such file or directory"),
    ("plot format", TRIANGLE, ["--plot", "{dir}/plot.txt"], "{dir}/plot.txt: unknown plot format 'txt': name a "
     ".png, .pdf or .svg file (or another format matplotlib writes)"),
    ("threads beyond 32 bits", TRIANGLE, ["--threads", "99999999999"],
     "--threads must lie in [-2147483648, 2147483647], not 99999999999"),
    ("threads not a number", TRIANGLE, ["--threads", "many"], "argument --threads: invalid int value: 'many'"),
    ("alpha", TRIANGLE, ["--alpha", "1.5"], "--alpha must lie in [0, 1], not 1.5"),
    ("l-shell negative", TRIANGLE, ["--l-shell", "-1"], "--l-shell must lie in [0, 2147483647], not -1"),
    ("l-shell with fast-algo1", TRIANGLE, ["--method", "fast-algo1", "--l-shell", "3"],
     "--l-shell applies to --method residual-shell only, not to fast-algo1"),
    ("rbar-mode with exact", TRIANGLE, ["--method", "exact", "--rbar-mode", "global-diam"],
     "--rbar-mode applies to --method residual-shell only, not to exact"),
    ("length with a bound", TRIANGLE, ["--method", "residual-shell", "--length"],
     "--length applies to --method exact only, not to residual-shell: the bounds hold for hop counts"),
    ("exp walk without lengths", TRIANGLE, ["--method", "exact", "--walk", "exp"], "--walk exp needs --length"),
    ("bad length", b"a b\nb c far\n", ["--method", "exact", "--length"], "{path}:2: length 'far' is not a number"),
    ("zero length", b"a b 0\n", ["--method", "exact", "--length"], "{path}:1: length '0' must be finite and positive"),
    ("weights and lengths", TRIANGLE, ["--weighted", "--length"],
     "argument --length: not allowed with argument --weighted"),
    ("directed with a bound", TRIANGLE, ["--method", "residual-shell", "--directed"],
     "--directed applies to --method exact and forman only, not to residual-shell"),
    ("unknown method", TRIANGLE, ["--method", "best"],
     "argument --method: invalid choice: 'best' (choose from 'exact', 'residual-shell', 'fast-algo1', 'forman', "
     "'augmented-forman', 'balanced-forman', 'lly')"),
]


@pytest.mark.parametrize("content, args, message", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_failures_are_one_line_exit_2_and_no_output(tmp_path, content, args, message):
    folder = tmp_path / "work"
    folder.mkdir()
    path = folder / "in.txt"
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    before = sorted(p.name for p in folder.iterdir())
    args = [a.format(dir=folder) for a in args]
    proc = run_cli(str(path), "-o", str(folder / "out.csv"), *args)
    assert proc.returncode == 2
    assert proc.stderr.decode() == "quennet: error: " + message.format(path=path, dir=folder) + "\n"
    assert proc.stdout == b""
    assert sorted(p.name for p in folder.iterdir()) == before


def test_no_input_at_a_terminal_is_a_usage_error():
    # Standard input is a terminal here: a pseudo-terminal from the pty module.
    code = textwrap.dedent("""
        import os, pty, sys
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(sys.executable, [sys.executable, "-m", "quennet"])
        out = b""
        while True:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), out.decode().strip())
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.stdout.strip() == ("2 quennet: error: no edge list: name a file, '-' for standard input, or "
                                   "--sample")


def test_plot_without_matplotlib_says_so_and_writes_nothing(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "from quennet.cli import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    out = tmp_path / "out.csv"
    proc = run_cli("--sample", "-o", str(out), "--plot", str(tmp_path / "h.png"), code=code)
    assert proc.returncode == 2
    assert proc.stderr.decode() == "quennet: error: --plot needs matplotlib: pip install 'quennet[plot]'\n"
    assert list(tmp_path.iterdir()) == []


def test_exact_curvature_needs_no_matrix_under_an_address_space_limit(tmp_path):
    if os.environ.get("QUENNET_SANITIZED") == "1":
        pytest.skip("AddressSanitizer's shadow memory does not fit under an address-space limit")
    # 30,000 nodes: a hop matrix would need 6.7 GiB; the limit leaves far less.
    path = tmp_path / "ring.txt"
    n = 30000
    np.savetxt(path, np.stack([np.arange(n), (np.arange(n) + 1) % n], axis=1), fmt="%d")
    code = ("import resource, sys\n"
            "resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, resource.RLIM_INFINITY))\n"
            "from quennet.cli import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    proc = run_cli(str(path), "--method", "exact", "-o", str(tmp_path / "out.csv"), code=code)
    assert proc.returncode == 0, proc.stderr
    # A long cycle has curvature zero everywhere.
    assert set(curvatures_of((tmp_path / "out.csv").read_bytes()).values()) == {0.0}


def test_a_closed_pipe_ends_quietly(tmp_path):
    rng = np.random.default_rng(1)
    path = tmp_path / "g.txt"
    np.savetxt(path, rng.integers(0, 5000, (200_000, 2)), fmt="%d")
    proc = subprocess.run(f"{sys.executable} -m quennet {path} --method fast-algo1 | head -1", shell=True,
                          capture_output=True, timeout=300)
    assert proc.stdout == b"source,target,w1_upper_bound,curvature\n"
    assert b"Traceback" not in proc.stderr and b"BrokenPipe" not in proc.stderr


def test_ctrl_c_ends_with_130_and_no_output_file(tmp_path):
    # "global-diam" on a long cycle: the largest distance takes a search per
    # node, hours in all.
    path = tmp_path / "ring.txt"
    n = 200_000
    np.savetxt(path, np.stack([np.arange(n), (np.arange(n) + 1) % n], axis=1), fmt="%d")
    out = tmp_path / "out.csv"
    child = subprocess.Popen([sys.executable, "-m", "quennet", str(path), "-o", str(out), "--method",
                              "residual-shell", "--rbar-mode", "global-diam", "--plot", str(tmp_path / "p.png")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(4.0)
    sent = time.perf_counter()
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=120)
    waited = time.perf_counter() - sent
    assert child.returncode == 130, err
    assert waited < 3.0, "the command went on long after Ctrl-C"
    assert b"Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ring.txt"]


def test_console_script_is_installed_and_help_says_what_the_numbers_are():
    script = shutil.which("quennet") or str(Path(sys.executable).parent / "quennet")
    proc = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0
    help_text = " ".join(proc.stdout.split())
    assert "exact by default, or lower bounds on it (upper bounds on W1)" in help_text
    assert "exact (default): exact W1 by optimal transport" in help_text
    assert "fast-algo1: corrected fast Algorithm 1: no distances, the fastest and the loosest" in help_text
