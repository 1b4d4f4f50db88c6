#!/usr/bin/env bash
# Rebuilds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into the active Python environment and runs the whole test suite against
# it. Any sanitizer report aborts the process that hit it, which fails the
# test (or the run). Reinstall normally afterwards: pip install .
set -euo pipefail
cd "$(dirname "$0")/.."

python -m pip install --no-deps --force-reinstall \
    -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.QUENNET_SANITIZE=ON \
    -Cbuild-dir=build/sanitize \
    -Cinstall.strip=false \
    .

# Python itself is not instrumented: the runtimes are preloaded so that they
# come first, and leak detection is off because the interpreter keeps memory
# until exit on purpose (the test suite checks for leaks of its own).
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4096"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export QUENNET_SANITIZED=1
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
python -m pytest -n auto tests -p no:cacheprovider "$@"
