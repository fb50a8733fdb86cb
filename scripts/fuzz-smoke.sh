#!/bin/sh
# Builds the fuzz targets with clang and runs every one on its seed corpus (fuzz/corpus/<name>, with
# fuzz/dict/<name>.dict when there is one) for a bounded time, all at once. Fails when a target does not
# build, or reports a crash, a leak, a time-out, running out of memory or any sanitizer finding; the
# input that did it is kept in build-fuzzing/findings/.
#
#   scripts/fuzz-smoke.sh [seconds per target, default 60] [target names...]
#
# New inputs found on the way go to a scratch directory, never into the seed corpora; with FUZZ_WORK set
# they go to $FUZZ_WORK/<name> and stay there (a longer campaign, coverage reports).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECS=${1:-60}
[ $# -gt 0 ] && shift
BUILD=build-fuzzing
JOBS=${JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DQX_FUZZ=ON -DQX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

if [ $# -gt 0 ]; then
  NAMES="$*"
else
  NAMES=$(cd "$BUILD/fuzz" && ls fuzz_* | sed 's/^fuzz_//')
fi

if [ -n "${FUZZ_WORK:-}" ]; then
  mkdir -p "$FUZZ_WORK"
  work=$(cd "$FUZZ_WORK" && pwd)
  rm -f "$work/pids"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT INT TERM
fi
findings="$ROOT/$BUILD/findings"
mkdir -p "$findings"

# A smaller ASan quarantine keeps a dozen targets in parallel within a small machine's memory; UBSan
# findings stop the run like any crash.
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=32:malloc_context_size=20
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for name in $NAMES; do
  bin="$ROOT/$BUILD/fuzz/fuzz_$name"
  [ -x "$bin" ] || { echo "fuzz-smoke: no target fuzz_$name" >&2; exit 1; }
  mkdir -p "$work/$name"
  dict=""
  [ -f "$ROOT/fuzz/dict/$name.dict" ] && dict="-dict=$ROOT/fuzz/dict/$name.dict"
  seeds=""
  [ -d "$ROOT/fuzz/corpus/$name" ] && seeds="$ROOT/fuzz/corpus/$name"
  # shellcheck disable=SC2086
  (cd "$work" && exec "$bin" -max_total_time="$SECS" -timeout=30 -rss_limit_mb=1536 -print_final_stats=1 \
     -artifact_prefix="$findings/$name-" $dict "$work/$name" $seeds >"$work/$name.log" 2>&1) &
  echo "$! $name" >>"$work/pids"
done

failed=0
while read -r pid name; do
  if wait "$pid" && ! grep -q "runtime error:\|ERROR: \(Address\|Leak\|Undefined\)Sanitizer" "$work/$name.log"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
    cov=$(sed -n 's/^#[0-9]*[[:space:]]*DONE[[:space:]]*cov: \([0-9]*\).*/\1/p' "$work/$name.log")
    echo "fuzz-smoke: $name ok ($runs runs, cov $cov)"
  else
    failed=1
    echo "fuzz-smoke: $name FAILED; its log:"
    tail -n 60 "$work/$name.log"
  fi
done <"$work/pids"
exit $failed
