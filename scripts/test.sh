#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: an optimised
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
status=0
for cfg in release asan; do
  case $cfg in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF) ;;
  esac
  echo "=== $cfg build ==="
  cmake -S . -B "build/$cfg" "${flags[@]}" >/dev/null
  cmake --build "build/$cfg" -j "$jobs"
  echo "=== $cfg tests ==="
  ctest --test-dir "build/$cfg" --output-on-failure -j "$jobs" || status=1
done
exit $status
