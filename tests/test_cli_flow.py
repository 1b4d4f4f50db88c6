"""`quennet flow` and `quennet communities` end to end in a child process:
the data they write, the files they leave, and what they refuse."""

from __future__ import annotations

import csv
import io
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import quennet
from test_cli import karate_pairs, run_cli


def table(data: bytes):
    rows = list(csv.reader(io.StringIO(data.decode())))
    return rows[0], rows[1:]


def numbered(pairs):
    index = {}
    for u, v in pairs:
        index.setdefault(u, len(index))
        index.setdefault(v, len(index))
    return index, np.array([[index[u], index[v]] for u, v in pairs])


def test_flow_writes_the_library_result():
    proc = run_cli("flow", "--sample", "--iterations", "4")
    assert proc.returncode == 0, proc.stderr
    header, rows = table(proc.stdout)
    assert header == ["source", "target", "length", "curvature"]
    index, edges = numbered(karate_pairs())
    result = quennet.ricci_flow(edges, 4, num_nodes=len(index))
    labels = list(index)
    assert [(u, v) for u, v, _, _ in rows] == [(labels[a], labels[b]) for a, b in result.edges.tolist()]
    assert [float(r[2]) for r in rows] == result.lengths.tolist()
    assert [float(r[3]) for r in rows] == result.curvatures.tolist()
    summary = proc.stderr.decode().strip()
    assert "\n" not in summary
    assert summary.startswith("quennet flow: karate club (built-in sample): 78 edges, 34 nodes; ricci flow: 4 "
                              "iterations, not converged")


def test_communities_from_a_file_and_from_the_flow_output(tmp_path):
    edges = tmp_path / "g.txt"
    edges.write_text("# two cliques and a bridge\n" + "".join(
        f"{a}{i} {a}{j}\n" for a in "ab" for i in range(6) for j in range(i + 1, 6)) + "a0 b0\n")
    proc = run_cli("communities", str(edges), "-o", str(tmp_path / "c.csv"), "--plot", str(tmp_path / "c.png"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b""
    header, rows = table((tmp_path / "c.csv").read_bytes())
    assert header == ["node", "community"]
    groups: dict[str, set] = {}
    for node, community in rows:
        groups.setdefault(community, set()).add(node)
    assert sorted(map(sorted, groups.values())) == [[f"a{i}" for i in range(6)], [f"b{i}" for i in range(6)]]
    assert (tmp_path / "c.png").read_bytes()[:4] == b"\x89PNG"
    assert "2 communities at cutoff" in proc.stderr.decode()
    # The flow's own output, cut as it stands, gives the same communities.
    flowed = run_cli("flow", str(edges), "-o", str(tmp_path / "f.csv"))
    assert flowed.returncode == 0, flowed.stderr
    again = run_cli("communities", str(tmp_path / "f.csv"), "--no-flow", "--length")
    assert again.returncode == 0, again.stderr
    assert table(again.stdout)[1] == rows


@pytest.mark.parametrize(
    "args, message",
    [
        (["communities", "--sample", "--no-flow"], "quennet: error: --no-flow needs --length: the lengths to cut "
                                                   "come from the file's third field"),
        (["flow", "--sample", "--step", "0"], "quennet: error: --step must be finite and above 0, not 0.0"),
        (["flow", "--sample", "--iterations", "-2"], r"quennet: error: --iterations must lie in \[0, 2147483647\], "
                                                     "not -2"),
        (["flow", "--sample", "--walk", "weight"], "quennet: error: --walk weight needs --weighted"),
        (["communities", "--sample", "--cutoff", "inf"], "quennet: error: --cutoff must be a finite number, not inf"),
        (["flow", "--sample", "--step", "30"], r"quennet: error: karate club \(built-in sample\): ricci_flow: "
                                               r"iteration 1: the update would give edge"),
        (["flow", "--sample", "--plot", "out.xyz"], "quennet: error: out.xyz: unknown plot format 'xyz'"),
    ],
)
def test_mistakes_are_one_line_exit_2_and_nothing_written(tmp_path, args, message):
    out = tmp_path / "out.csv"
    proc = run_cli(*args, "-o", str(out), cwd=tmp_path)
    assert proc.returncode == 2
    lines = proc.stderr.decode().splitlines()
    assert len(lines) == 1 and re.match(message, lines[0]), lines
    assert not out.exists() and proc.stdout == b""
    assert os.listdir(tmp_path) == []


def test_ctrl_c_ends_the_flow_with_130_and_no_file(tmp_path):
    rng = np.random.default_rng(3)
    edges = tmp_path / "big.txt"
    np.savetxt(edges, rng.integers(0, 30000, (300000, 2)), fmt="%d")
    out = tmp_path / "out.csv"
    proc = subprocess.Popen([sys.executable, "-m", "quennet", "flow", str(edges), "-o", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(4)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert not out.exists()
    assert sorted(os.listdir(tmp_path)) == ["big.txt"]
