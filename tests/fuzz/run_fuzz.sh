#!/usr/bin/env bash
# Runs every fuzz target of a QV_FUZZ build for a bounded time.
#   run_fuzz.sh BUILD_DIR [TARGET...]
# QV_FUZZ_SECONDS (default 30) is the time per target. Each target starts from
# its committed seeds and regression inputs plus what earlier runs in this
# build directory found (BUILD_DIR/corpus). A crash or broken property fails
# the run and leaves its input in BUILD_DIR/crashes/; copy it into
# tests/fuzz/regress/TARGET/ once the cause is fixed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
shift
seconds=${QV_FUZZ_SECONDS:-30}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/bin/fuzz_*; do targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=0
passed=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  log="$build/fuzz-$t.log"
  seeds=()
  for d in "$here/corpus/$t" "$here/regress/$t"; do [ -d "$d" ] && seeds+=("$d"); done
  "$build/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 \
      "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: ok, ${runs:-?} executions, ${cov:-cov: ?}, corpus $(ls "$work" | wc -l)"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FAILED (exit $rc); input in $build/crashes/, log $log"
    grep -E 'ERROR|property broken|SUMMARY|runtime error' "$log" | head -5
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ $failed -eq 0 ]
