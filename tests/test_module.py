"""The module as a Python caller meets it: names, docstrings, signatures,
argument conversion and how errors surface."""

from __future__ import annotations

import glob
import importlib
import os
import subprocess
import sys

import _quennet
import numpy as np
import pytest

from graphs import csr_from_rows

I64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.int64]"
F64 = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
INT = "typing.SupportsInt | typing.SupportsIndex"
FLOAT = "typing.SupportsFloat | typing.SupportsIndex"

RESIDUAL_SHELL_SIGNATURE = (
    f"compute_residual_shell(edges: {I64}, measure_indptr: {I64}, measure_indices: {I64}, "
    f"measure_values: {F64}, distances: {F64}, l_shell: {INT} = 2, rbar_mode: str = 'local-max', "
    f"tol: {FLOAT} = 1e-12, num_threads: {INT} = 0, progress_interval: {INT} = 0) -> dict"
)
FAST_ALGO1_SIGNATURE = (
    f"compute_fast_algo1(edges: {I64}, measure_indptr: {I64}, measure_indices: {I64}, "
    f"measure_values: {F64}, tol: {FLOAT} = 1e-12, num_threads: {INT} = 0) -> dict"
)
RESIDUAL_SHELL_DOC = (
    "\nCompute residual-shell W1 upper bounds and curvature values for many edges.\n\n"
    "All graph nodes must already be represented by contiguous integer indices\n"
    "0..n-1. The measure arrays use CSR layout:\n"
    "measure_indices[measure_indptr[x]:measure_indptr[x+1]] are support nodes for x,\n"
    "and measure_values over the same range are their masses.\n"
    "Set progress_interval > 0 to print a progress line every N completed edges.\n"
)
FAST_ALGO1_DOC = (
    "\nCompute corrected fast Algorithm 1 W1 upper bounds for many unweighted edges.\n\n"
    "The implementation matches algorithms.fast_upper_bound_algo1: it sums over\n"
    "the common measure support excluding the edge endpoints. Curvature is returned\n"
    "as 1 - W1 because each input edge has unweighted hop distance one.\n"
)

# Path 0 - 1 - 2 - 3 with uniform neighbour measures; hop distances.
PATH_EDGES = np.array([[0, 1], [1, 2], [2, 3]], dtype=np.int64)
PATH_CSR = csr_from_rows([[(1, 1.0)], [(0, 0.5), (2, 0.5)], [(1, 0.5), (3, 0.5)], [(2, 1.0)]])
PATH_DIST = np.abs(np.subtract.outer(np.arange(4), np.arange(4))).astype(np.float64)


def shell(*args, **kwargs):
    return _quennet.compute_residual_shell(PATH_EDGES, *PATH_CSR, PATH_DIST, *args, **kwargs)


def algo1(*args, **kwargs):
    return _quennet.compute_fast_algo1(PATH_EDGES, *PATH_CSR, *args, **kwargs)


def run_python(code: str, executable: str = sys.executable) -> subprocess.CompletedProcess:
    return subprocess.run([executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_module_surface():
    assert _quennet.__doc__ == "OpenMP curvature approximation kernels"
    public = [name for name in vars(_quennet) if not name.startswith("__")]
    assert public == ["compute_residual_shell", "compute_fast_algo1"]


@pytest.mark.parametrize(
    "func, signature, doc",
    [
        (_quennet.compute_residual_shell, RESIDUAL_SHELL_SIGNATURE, RESIDUAL_SHELL_DOC),
        (_quennet.compute_fast_algo1, FAST_ALGO1_SIGNATURE, FAST_ALGO1_DOC),
    ],
)
def test_docstring_is_signature_then_text(func, signature, doc):
    # The binding library ends the signature line with a blank line and the
    # text with a line feed, around the docstring that starts and ends with one.
    assert func.__doc__ == signature + "\n\n" + doc + "\n"


def test_reimport_returns_cached_module():
    first = _quennet
    del sys.modules["_quennet"]
    try:
        again = importlib.import_module("_quennet")
    finally:
        sys.modules["_quennet"] = first
    assert again is first
    assert again.compute_fast_algo1 is first.compute_fast_algo1


def test_import_does_not_import_numpy():
    proc = run_python("import sys, _quennet; print('numpy' in sys.modules)")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"


def test_missing_numpy_fails_at_first_call_not_at_import():
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import _quennet\n"
        "try:\n"
        "    _quennet.compute_fast_algo1([[0, 1]], [0, 0, 0], [], [])\n"
        "except ImportError:\n"
        "    print('ImportError')\n"
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ImportError"


def _other_python():
    for pattern in ("/usr/bin/python3.1[2-9]", "/usr/local/bin/python3.1[2-9]",
                    os.path.expanduser("~/.pyenv/versions/3.1[2-9]*/bin/python3")):
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


@pytest.mark.skipif(_other_python() is None, reason="needs a CPython other than 3.11 on this machine")
def test_import_under_another_python_reports_version_mismatch():
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"path = {_quennet.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('_quennet', path)\n"
        "spec = importlib.util.spec_from_file_location('_quennet', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(str(e) == 'Python version mismatch: module was compiled for Python 3.11, but the '\n"
        "          'interpreter version is incompatible: ' + sys.version + '.')\n"
    )
    proc = run_python(code, _other_python())
    assert proc.stdout.strip() == "True", proc.stdout + proc.stderr


def same_results(a, b):
    for key in ("w1_upper_bounds", "curvatures"):
        np.testing.assert_array_equal(a[key], b[key])
    assert a["num_threads"] == b["num_threads"]


def test_defaults_match_explicit_values():
    same_results(shell(), shell(2, "local-max", 1e-12, 0, 0))
    same_results(algo1(), algo1(1e-12, 0))


def test_every_parameter_by_keyword():
    result = _quennet.compute_residual_shell(
        edges=PATH_EDGES, measure_indptr=PATH_CSR[0], measure_indices=PATH_CSR[1],
        measure_values=PATH_CSR[2], distances=PATH_DIST, l_shell=1, rbar_mode="global-diam",
        tol=0.0, num_threads=3, progress_interval=0)
    assert result["num_threads"] == 3
    result = _quennet.compute_fast_algo1(
        edges=PATH_EDGES, measure_indptr=PATH_CSR[0], measure_indices=PATH_CSR[1],
        measure_values=PATH_CSR[2], tol=0.0, num_threads=3)
    assert result["num_threads"] == 3


def test_ninth_positional_is_num_threads_and_tenth_progress_interval(capfd):
    result = shell(2, "local-max", 1e-12, 4, 1)
    assert result["num_threads"] == 4
    lines = capfd.readouterr().out.splitlines()
    assert sorted(lines) == [f"  residual_shell: {c}/3 edges" for c in (1, 2, 3)]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: _quennet.compute_fast_algo1([[0, 1], [1, 2]], *PATH_CSR), "list edges"),
        (lambda: _quennet.compute_fast_algo1(np.array([[0.9, 1.7], [1.2, 2.99]]), *PATH_CSR), "truncated"),
        (lambda: _quennet.compute_fast_algo1(np.array([[0, 1], [1, 2]], dtype=np.int32), *PATH_CSR), "int32"),
        (lambda: _quennet.compute_fast_algo1(np.array([[0, 1, 9], [1, 2, 9]])[:, :2], *PATH_CSR), "strided view"),
        (lambda: _quennet.compute_fast_algo1(np.array([[0, 1], [1, 2]], dtype=">i8"), *PATH_CSR), "big-endian"),
        (lambda: _quennet.compute_fast_algo1(PATH_EDGES[:2], *PATH_CSR, tol=0), "int tol"),
        (lambda: _quennet.compute_fast_algo1(PATH_EDGES[:2], *PATH_CSR, num_threads=np.int64(2)), "np.int64"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_array_and_scalar_conversions_are_accepted(call, expected):
    reference = _quennet.compute_fast_algo1(PATH_EDGES[:2], *PATH_CSR)
    np.testing.assert_array_equal(call()["w1_upper_bounds"], reference["w1_upper_bounds"])


def test_strided_and_fortran_distances_are_copied_not_refused():
    wide = np.zeros((4, 8))
    wide[:, ::2] = PATH_DIST
    for distances in (np.asfortranarray(PATH_DIST), wide[:, ::2], PATH_DIST.astype(">f8")):
        got = _quennet.compute_residual_shell(PATH_EDGES, *PATH_CSR, distances)
        same_results(got, shell())


def test_scalar_conversions():
    same_results(shell(np.int64(1)), shell(1))
    assert not np.array_equal(shell(1)["w1_upper_bounds"], shell(0)["w1_upper_bounds"])
    assert shell(num_threads=True)["num_threads"] == 1
    same_results(shell(2, b"global-diam"), shell(2, "global-diam"))
    same_results(shell(tol=0), shell(tol=0.0))


@pytest.mark.parametrize(
    "call",
    [
        lambda: shell(2.0),
        lambda: shell(np.float64(2.0)),
        lambda: shell(num_threads=2**31),
        lambda: shell(progress_interval=-(2**31) - 1),
        lambda: shell(rbar_mode=None),
        lambda: shell(tol="0.1"),
        lambda: shell(bogus=1),
        lambda: shell(1e-12, tol=1e-12),
        lambda: algo1(1e-12, 0, 0),
        lambda: _quennet.compute_fast_algo1(PATH_EDGES, PATH_CSR[0], PATH_CSR[1]),
        lambda: _quennet.compute_fast_algo1([[0, 1], [1]], *PATH_CSR),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError, match=r"^compute_\w+\(\): incompatible "):
        call()


def test_check_failure_surfaces_as_value_error():
    with pytest.raises(ValueError, match="^l_shell must be non-negative$"):
        shell(-1)


def test_scalar_arrays_are_rejected_by_their_dimension_count():
    with pytest.raises(ValueError, match=r"^edges must have shape \(num_edges, 2\)$"):
        _quennet.compute_fast_algo1(np.int64(3), *PATH_CSR)
