"""python -m quennet, end to end in a child process."""

from __future__ import annotations

import csv
import io
import subprocess
import sys

import numpy as np
import pytest
from importlib import resources

import quennet


def run_cli(*args, cwd=None, code=None):
    command = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "quennet", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=cwd)


def read_csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["source", "target", "w1_upper_bound", "curvature"]
    return {(u, v): (float(w), float(k)) for u, v, w, k in rows[1:]}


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


@pytest.mark.parametrize("method", ["fast-algo1", "residual-shell"])
def test_sample_graph(method):
    proc = run_cli("--method", method)
    assert proc.returncode == 0, proc.stderr
    got = read_csv(proc.stdout)
    # The bounds depend on node numbering and edge orientation, so the
    # reference takes the file's edges as they are written.
    text = resources.files("quennet").joinpath("data/karate.edgelist").read_text()
    pairs = [tuple(line.split()) for line in text.splitlines() if line and not line.startswith("#")]
    assert len(pairs) == 78 and len({v for p in pairs for v in p}) == 34
    expected = expected_from(pairs, method=method)
    assert {edge: k for edge, (_, k) in got.items()} == expected
    summary = proc.stderr.strip()
    assert "\n" not in summary
    assert summary.startswith("quennet: karate club (built-in sample): 78 edges, 34 nodes; method " + method)
    assert "curvature min " in summary and " mean " in summary and " max " in summary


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


def test_edge_list_file_with_comments_labels_and_output_file(tmp_path):
    path = tmp_path / "graph.txt"
    path.write_text(EDGE_FILE)
    out = tmp_path / "curv.csv"
    proc = run_cli(str(path), "--alpha", "0.25", "--method", "residual-shell", "-o", str(out),
                   "--plot", str(tmp_path / "hist.png"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    got = read_csv(out.read_text())
    pairs = [("alice", "bob"), ("bob", "carol"), ("carol", "dave"), ("dave", "alice"), ("alice", "carol"),
             ("bob", "alice"), ("eve", "eve")]
    expected = expected_from(pairs, method="residual-shell", alpha=0.25)
    assert {edge: k for edge, (_, k) in got.items()} == expected
    assert (tmp_path / "hist.png").stat().st_size > 0
    assert "5 edges, 5 nodes" in proc.stderr


def test_weighted_file(tmp_path):
    path = tmp_path / "w.csv"
    path.write_text("0,1,1\n1,2,3\n0,2,2\n2,3\n")  # a missing weight counts 1
    proc = run_cli(str(path), "--weighted", "--alpha", "0")
    assert proc.returncode == 0, proc.stderr
    got = read_csv(proc.stdout)
    edges = np.array([[0, 1], [1, 2], [0, 2], [2, 3]])
    expected = quennet.curvature(edges, alpha=0.0, weight=[1.0, 3.0, 2.0, 1.0])
    assert [k for _, k in got.values()] == expected.curvatures.tolist()


def test_third_column_is_ignored_without_weighted(tmp_path):
    # A signed network in SNAP's layout: the third column is a rating.
    path = tmp_path / "signed.txt"
    path.write_text("# FromNodeId\tToNodeId\tSign\n1\t2\t-1\n2\t3\t1\n3\t1\tx\n")
    proc = run_cli(str(path))
    assert proc.returncode == 0, proc.stderr
    got = read_csv(proc.stdout)
    expected = expected_from([("1", "2"), ("2", "3"), ("3", "1")])
    assert {edge: k for edge, (_, k) in got.items()} == expected


@pytest.mark.parametrize(
    "content, args, message",
    [
        ("a b\nc\n", [], ":2: expected 'source target [weight]', got 1 fields"),
        ("a b 1 2\n", [], ":1: expected 'source target [weight]', got 4 fields"),
        ("a b\nb c heavy\n", ["--weighted"], ":2: weight 'heavy' is not a number"),
        ("a b -1\n", ["--weighted"], ":1: weight '-1' must be finite and positive"),
        ("a b nan\n", ["--weighted"], ":1: weight 'nan' must be finite and positive"),
        ("# only comments\n\n", [], ": no edges between distinct nodes"),
        ("a a\n", [], ": no edges between distinct nodes"),
        (b"\xff\xfe a b\n", [], ": not a UTF-8 text file"),
        (None, [], ": cannot read: No such file or directory"),
    ],
)
def test_bad_input_is_one_line_exit_2_and_no_output(tmp_path, content, args, message):
    path = tmp_path / "bad.txt"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    out = tmp_path / "out.csv"
    proc = run_cli(str(path), "-o", str(out), *args)
    assert proc.returncode == 2
    assert proc.stderr == f"quennet: error: {path}{message}\n"
    assert proc.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == (["bad.txt"] if content is not None else [])


def test_plot_without_matplotlib_says_so_and_writes_nothing(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "from quennet.cli import main\n"
            "sys.exit(main(sys.argv[1:]))\n")
    out = tmp_path / "out.csv"
    proc = run_cli("-o", str(out), "--plot", str(tmp_path / "h.png"), code=code)
    assert proc.returncode == 2
    assert proc.stderr == "quennet: error: --plot needs matplotlib: pip install 'quennet[plot]'\n"
    assert list(tmp_path.iterdir()) == []


def test_console_script_is_installed():
    import shutil
    from pathlib import Path

    script = shutil.which("quennet") or str(Path(sys.executable).parent / "quennet")
    proc = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and "--method" in proc.stdout
