"""The batch frame shared by both functions: the result dict, thread counts,
the released interpreter lock, failures inside workers, untouched inputs."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import threading
import time

import _quennet
import numpy as np
import pytest

from graphs import hop_distances, lazy_walk_measures, random_edges

KEYS = ["w1_upper_bounds", "curvatures", "edge_time_seconds", "elapsed_seconds", "sum_edge_time_seconds",
        "num_threads"]


@pytest.fixture(scope="module")
def graph():
    rng = np.random.default_rng(2)
    n = 150
    edges = random_edges(n, 0.05, rng)
    return edges, lazy_walk_measures(n, edges, 0.5), hop_distances(n, edges)


def both(graph, edges=None, **kwargs):
    all_edges, measures, distances = graph
    edges = all_edges if edges is None else edges
    return (_quennet.compute_residual_shell(edges, *measures, distances, **kwargs),
            _quennet.compute_fast_algo1(edges, *measures, **kwargs))


def test_result_dict(graph):
    for result in both(graph, num_threads=2):
        assert list(result) == KEYS
        num_edges = len(graph[0])
        for key in KEYS[:3]:
            assert result[key].dtype == np.float64 and result[key].shape == (num_edges,)
            assert result[key].flags.c_contiguous and result[key].flags.writeable
        assert np.all(np.isfinite(result["w1_upper_bounds"]))
        assert np.all(result["edge_time_seconds"] >= 0)
        assert type(result["elapsed_seconds"]) is float and result["elapsed_seconds"] >= 0
        assert result["sum_edge_time_seconds"] == float(np.sum(result["edge_time_seconds"]))
        assert type(result["num_threads"]) is int and result["num_threads"] == 2


def test_no_edges(graph):
    for result in both(graph, edges=np.zeros((0, 2), dtype=np.int64)):
        for key in KEYS[:3]:
            assert result[key].dtype == np.float64 and result[key].shape == (0,)
        assert result["sum_edge_time_seconds"] == 0.0
        assert 0.0 <= result["elapsed_seconds"] < 1.0


def test_default_thread_count_is_the_runtime_default():
    code = textwrap.dedent("""
        import _quennet
        for t in (0, -5):
            r = _quennet.compute_fast_algo1([[0, 1]], [0, 1, 2], [1, 0], [1.0, 1.0], num_threads=t)
            print(r["num_threads"])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "OMP_NUM_THREADS": "3"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["3", "3"]


def test_more_threads_than_edges(graph):
    few = graph[0][:5]
    for one, many in zip(both(graph, edges=few, num_threads=1), both(graph, edges=few, num_threads=64)):
        np.testing.assert_array_equal(many["w1_upper_bounds"], one["w1_upper_bounds"])
        assert many["num_threads"] == 64


@pytest.mark.parametrize("num_threads", [2**31 - 1, 100_000])
def test_absurd_thread_counts_complete_with_correct_results(num_threads):
    # In a child: if the runtime were asked for that many threads it would
    # end the whole process.
    code = textwrap.dedent(f"""
        import numpy as np, _quennet
        rng = np.random.default_rng(0)
        n = 400
        edges = rng.integers(0, n, (16 * 400, 2))
        edges = edges[edges[:, 0] != edges[:, 1]]
        indptr = np.arange(0, 3 * n + 1, 3)
        indices = rng.integers(0, n, 3 * n)
        values = np.full(3 * n, 1 / 3)
        dist = np.ones((n, n))
        for f, args in ((_quennet.compute_fast_algo1, ()), (_quennet.compute_residual_shell, (dist,))):
            one = f(edges, indptr, indices, values, *args, num_threads=1)
            many = f(edges, indptr, indices, values, *args, num_threads={num_threads})
            assert many["num_threads"] == {num_threads}
            assert np.array_equal(many["w1_upper_bounds"], one["w1_upper_bounds"])
            small = f(edges[:40], indptr, indices, values, *args, num_threads={num_threads})
            assert np.array_equal(small["w1_upper_bounds"], one["w1_upper_bounds"][:40])
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


SANITIZED = os.environ.get("QUENNET_SANITIZED") == "1"


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reports a failed allocation instead of throwing bad_alloc")
def test_worker_out_of_memory_raises_memory_error_and_the_process_lives():
    # Two rows of 2**16 entries make 2**32 candidate pairs; with the address
    # space capped, the worker fails to grow its shells.
    code = textwrap.dedent("""
        import resource, numpy as np, _quennet
        m = 2**16
        indptr = np.array([0, m, 2 * m])
        indices = np.repeat([0, 1], m)
        values = np.full(2 * m, 1.0 / m)
        dist = np.ones((2, 2))
        ok = _quennet.compute_residual_shell([[0, 1]], [0, 1, 2], [0, 1], [1.0, 1.0], dist, num_threads=2)
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 2**31, resource.RLIM_INFINITY))
        try:
            _quennet.compute_residual_shell([[0, 1], [1, 0]], indptr, indices, values, dist, num_threads=2)
        except MemoryError:
            print("MemoryError")
        again = _quennet.compute_residual_shell([[0, 1]], [0, 1, 2], [0, 1], [1.0, 1.0], dist, num_threads=2)
        assert np.array_equal(again["w1_upper_bounds"], ok["w1_upper_bounds"])
        print("alive")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "alive"]


def test_huge_l_shell_costs_no_memory():
    # Under AddressSanitizer the address space cannot be capped (its shadow
    # memory is huge); a cap on single allocations stands in for it.
    cap = "pass" if SANITIZED else "resource.setrlimit(resource.RLIMIT_AS, (2**31, resource.RLIM_INFINITY))"
    env = dict(os.environ)
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":max_allocation_size_mb=256"
    code = textwrap.dedent(f"""
        import resource, numpy as np, _quennet
        dist = np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 1.0], [2.0, 1.0, 0.0]])
        args = ([[0, 1], [1, 2]], [0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [0.5] * 6, dist)
        small = _quennet.compute_residual_shell(*args, l_shell=2)
        {cap}
        big = _quennet.compute_residual_shell(*args, l_shell=2**31 - 1, num_threads=2)
        assert np.array_equal(big["w1_upper_bounds"], small["w1_upper_bounds"])
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_other_python_threads_run_during_a_call():
    rng = np.random.default_rng(9)
    n = 2000
    indptr = np.arange(0, 400 * n + 1, 400)
    indices = rng.integers(0, n, 400 * n)
    values = np.full(400 * n, 1 / 400)
    distances = rng.integers(1, 4, (n, n)).astype(np.float64)
    edges = rng.integers(0, n, (400, 2))
    state = {"running": False, "ticks": 0}

    def count():
        while not state["running"]:
            time.sleep(0.001)
        while state["running"]:
            state["ticks"] += 1

    counter = threading.Thread(target=count)
    counter.start()
    state["running"] = True
    start = time.perf_counter()
    _quennet.compute_residual_shell(edges, indptr, indices, values, distances, num_threads=1)
    took = time.perf_counter() - start
    state["running"] = False
    counter.join()
    assert took > 0.05, "the call was too short to tell"
    assert state["ticks"] > 1000


def test_inputs_are_read_in_place_and_never_changed(graph):
    edges, measures, distances = graph
    arrays = [edges, *measures, distances]
    copies = [a.copy() for a in arrays]
    for a in arrays:
        a.flags.writeable = False
    try:
        shell, algo1 = both(graph)
    finally:
        for a in arrays:
            a.flags.writeable = True
    for a, c in zip(arrays, copies):
        np.testing.assert_array_equal(a, c)
    assert shell["w1_upper_bounds"].flags.writeable and algo1["w1_upper_bounds"].flags.writeable


FORKED_CHILD_SCRIPT = """
import functools, multiprocessing, os, sys
from concurrent.futures import ProcessPoolExecutor
import numpy as np
import _quennet
from quennet import _from_graph

EDGES = np.array([[0, 1], [1, 2], [0, 2], [2, 3]] * 64)
MEASURES = ([0, 3, 6, 10, 12], [0, 1, 2, 1, 0, 2, 2, 0, 1, 3, 3, 2],
            [.5, .25, .25, .5, .25, .25, .5, 1 / 6, 1 / 6, 1 / 6, .5, .5])
HOPS = np.array([[0, 1, 1, 2], [1, 0, 1, 2], [1, 1, 0, 1], [2, 2, 1, 0]], dtype=float)
ADJACENCY = ([0, 2, 4, 7, 8], [1, 2, 0, 2, 0, 1, 3, 2])


def job(modules, _=None):
    results = []
    if "quennet" in modules:
        fast = _quennet.compute_fast_algo1(EDGES, *MEASURES, num_threads=2)
        shell = _quennet.compute_residual_shell(EDGES, *MEASURES, HOPS, num_threads=2)
        results += [fast["w1_upper_bounds"].tolist(), shell["w1_upper_bounds"].tolist(), fast["num_threads"]]
    if "graph" in modules:
        graph = _from_graph.compute_residual_shell(EDGES, *MEASURES, *ADJACENCY, num_threads=2)
        results += [graph["w1_upper_bounds"].tolist(), graph["num_threads"]]
    return results


if __name__ == "__main__":
    start, in_parent, in_child = sys.argv[1:]
    job(in_parent)  # starts the runtime's threads in this process
    expected = job(in_child)
    if start == "os.fork":
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.write(write, repr(job(in_child)).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        children = [eval(os.read(read, 1 << 20).decode())]
    else:
        context = multiprocessing.get_context(start)
        with ProcessPoolExecutor(2, mp_context=context) as pool:
            children = list(pool.map(functools.partial(job, in_child), range(4)))
    assert all(child == expected for child in children), (children, expected)
    print("ok")
"""


@pytest.mark.parametrize(
    "start, in_parent, in_child",
    [("os.fork", "quennet graph", "quennet graph"), ("fork", "quennet graph", "quennet graph"),
     ("spawn", "quennet graph", "quennet graph"), ("forkserver", "quennet graph", "quennet graph"),
     ("os.fork", "graph", "quennet"), ("os.fork", "quennet", "graph")],
)
def test_processes_started_after_a_threaded_call_run_and_agree(tmp_path, start, in_parent, in_child):
    # A child forked after the parent's team has started inherits none of its
    # threads, whichever of the compiled modules started it; the child must
    # run (on a team of one) instead of waiting for them.
    script = tmp_path / "children.py"
    script.write_text(FORKED_CHILD_SCRIPT)
    proc = subprocess.run([sys.executable, str(script), start, in_parent, in_child], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
