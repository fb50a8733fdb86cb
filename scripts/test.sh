#!/bin/sh
# Installs the packages, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then runs the threaded subsystems' tests again under ThreadSanitizer, and last runs
# every fuzz target on its seed corpus for a minute (all at once).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BENCH=ON >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout 600

# Threaded subsystems carry the label "tsan" in their tests' extra.cmake.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DQX_TSAN=ON >/dev/null
cmake --build build-tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --timeout 600 -L tsan

# Fuzz targets: built with clang, a bounded run each; a crash, leak or sanitizer report fails the run.
sh scripts/fuzz-smoke.sh 60
