"""Concurrent callers, and no leaks of memory or references over many calls."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
import threading

import _quennet
import numpy as np
import pytest

from graphs import hop_distances, lazy_walk_measures, random_edges, symmetric_adjacency
from quennet import _from_graph


def batch(seed, n=120, p=0.06):
    rng = np.random.default_rng(seed)
    edges = random_edges(n, p, rng)
    return edges, lazy_walk_measures(n, edges, rng.random(n) * 0.7), hop_distances(n, edges)


def run_both(edges, measures, distances, threads):
    shell = _quennet.compute_residual_shell(edges, *measures, distances, rbar_mode="global-diam",
                                            num_threads=threads)
    fast = _quennet.compute_fast_algo1(edges, *measures, num_threads=threads)
    return shell["w1_upper_bounds"], fast["w1_upper_bounds"]


def assert_concurrent_calls_match_alone(run, inputs, repeats):
    """Each input's results, computed by its own thread while the others
    run theirs, repeats times, equal to those computed alone."""
    alone = [run(*args, threads=2) for args in inputs]
    got = [None] * len(inputs)
    errors = []

    def worker(k):
        try:
            for _ in range(repeats):
                got[k] = run(*inputs[k], threads=2)
        except BaseException as error:  # reported below, on the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for results, results_alone in zip(got, alone, strict=True):
        for result, result_alone in zip(results, results_alone, strict=True):
            np.testing.assert_array_equal(result, result_alone)


def test_concurrent_callers_get_the_results_they_would_get_alone():
    assert_concurrent_calls_match_alone(run_both, [batch(seed) for seed in range(6)], 5)


def run_graph_module(edges, measures, lengths, threads):
    """The graph module's kernels on one batch: exact W1 with hops and with
    lengths, and the balanced Forman curvature."""
    n = len(measures[0]) - 1
    indptr, indices = symmetric_adjacency(n, edges)
    adjacency_lengths = lengths[indices] + lengths[np.repeat(np.arange(n), np.diff(indptr))]
    hops = _from_graph.compute_exact(edges, *measures, indptr, indices, num_threads=threads)
    with_lengths = _from_graph.compute_exact(edges, *measures, indptr, indices, adjacency_lengths,
                                             num_threads=threads, node_balls=True)
    forman = _from_graph.compute_forman(edges, indptr, indices, "balanced-forman", num_threads=threads)
    return hops["w1"], with_lengths["w1"], forman["curvatures"]


def test_concurrent_callers_of_the_graph_module_get_the_results_they_would_get_alone():
    inputs = []
    for seed in range(4):
        edges, measures, _ = batch(seed)
        # Per-node lengths summed per edge: symmetric and positive.
        inputs.append((edges, measures, np.random.default_rng(seed).uniform(0.2, 1.5, 120)))
    assert_concurrent_calls_match_alone(run_graph_module, inputs, 3)


def test_progress_lines_of_concurrent_calls_never_mix_within_a_line():
    code = textwrap.dedent("""
        import threading, numpy as np, _quennet
        n = 300
        edges = np.stack([np.arange(n), (np.arange(n) + 1) % n], axis=1)
        def call(k):
            e = edges[: 100 + 50 * k]
            _quennet.compute_residual_shell(e, np.arange(n + 1), np.arange(n), np.ones(n),
                                            np.ones((n, n)), num_threads=2, progress_interval=1)
        threads = [threading.Thread(target=call, args=(k,)) for k in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    pattern = re.compile(r"  residual_shell: (\d+)/(100|150|200|250) edges")
    counts = {}
    for line in lines:
        match = pattern.fullmatch(line)
        assert match, repr(line)
        counts.setdefault(int(match.group(2)), []).append(int(match.group(1)))
    assert {total: sorted(c) for total, c in counts.items()} == {
        total: list(range(1, total + 1)) for total in (100, 150, 200, 250)}


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.parametrize("failing", [False, True], ids=["valid calls", "failing calls"])
def test_thousands_of_calls_keep_memory_and_reference_counts_flat(failing):
    edges, measures, distances = batch(3, n=60)
    if failing:
        edges = edges.copy()
        edges[-1, 1] = 10_000  # out of range: the last check to run fails
    arrays = [edges, *measures, distances]
    refs = [sys.getrefcount(a) for a in arrays]

    def calls(count):
        for _ in range(count):
            for func, args in ((_quennet.compute_residual_shell, arrays), (_quennet.compute_fast_algo1, arrays[:4])):
                try:
                    func(*args, num_threads=2)
                except ValueError:
                    assert failing

    calls(300)  # warm up: allocator pools, the thread team
    before = rss_kib()
    calls(3000)
    grown = rss_kib() - before
    # AddressSanitizer keeps freed blocks in quarantine, so its process grows
    # without a leak; its runs check the reference counts only.
    if os.environ.get("QUENNET_SANITIZED") != "1":
        assert grown < 4096, f"resident memory grew by {grown} KiB over 6000 calls"
    assert [sys.getrefcount(a) for a in arrays] == refs
