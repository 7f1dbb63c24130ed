#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: an optimised
# build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
. scripts/programs.sh
programs cmake ctest clang-14 clang++-14
jobs=$(nproc)
status=0
for cfg in release asan; do
  case $cfg in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON) ;;
    asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF -DQV_WERROR=ON) ;;
  esac
  echo "=== $cfg build ==="
  cmake -S . -B "build/$cfg" "${flags[@]}" >/dev/null
  cmake --build "build/$cfg" -j "$jobs"
  echo "=== $cfg tests ==="
  ctest --test-dir "build/$cfg" --output-on-failure -j "$jobs" || status=1
done

# Fuzz targets (clang, libFuzzer, ASan + UBSan): each runs for QV_FUZZ_SECONDS
# (30 s in CI, 5 s by default elsewhere); a finding fails the run and leaves
# its input in build/fuzz/crashes/.
stage_start=$SECONDS
echo "=== fuzz build ==="
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
      -DCMAKE_CXX_COMPILER=clang++-14 -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
echo "=== fuzz runs ==="
[ "${CI:-}" = true ] && default_fuzz_seconds=30 || default_fuzz_seconds=5
QV_FUZZ_SECONDS=${QV_FUZZ_SECONDS:-$default_fuzz_seconds} tests/fuzz/run_fuzz.sh build/fuzz || status=1
echo "fuzz stage: $((SECONDS - stage_start)) s"

# The Debian package: built and its contents checked; as root in CI also
# installed with apt-get, tried and removed again.
# Release builds with tests (-O3) under GCC 12 and clang 14 stay free of
# warnings; built only, the tests ran above. Under clang the library and
# quorvane-dnsd are also built with -Wthread-safety (CMakeLists.txt), so a
# lock annotation the code breaks fails this stage.
stage_start=$SECONDS
for cc in gcc clang; do
  echo "=== $cc Release build (warnings are errors) ==="
  [ $cc = gcc ] && compilers=() || compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
  cmake -S . -B "build/warn-$cc" -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON -DQV_BENCH=OFF \
        "${compilers[@]}" >/dev/null
  if ! log=$(cmake --build "build/warn-$cc" -j "$jobs" 2>&1); then
    grep -E -B2 -A6 "error|warning" <<<"$log" | head -60; echo "$cc Release build failed"; status=1
  fi
done
echo "warnings stage: $((SECONDS - stage_start)) s"

stage_start=$SECONDS
echo "=== package ==="
scripts/package.sh --try || status=1
echo "package stage: $((SECONDS - stage_start)) s"

# ThreadSanitizer stress: the runtime and the host API under load in one
# process, then the front end with a misbehaving upstream; QV_STRESS_SECONDS
# each (30 s in CI, 5 s by default elsewhere). Any report fails the stage.
stage_start=$SECONDS
echo "=== tsan build ==="
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE_THREAD=ON \
      -DQV_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target stress_runtime quorvane-dnsd
echo "=== tsan stress ==="
[ "${CI:-}" = true ] && default_stress_seconds=30 || default_stress_seconds=5
stress_seconds=${QV_STRESS_SECONDS:-$default_stress_seconds}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0 exitcode=66 second_deadlock_stack=1}
QV_STRESS_SECONDS=$stress_seconds build/tsan/tests/stress/stress_runtime || status=1
tests/stress/frontend_stress.py build/tsan/bin/quorvane-dnsd "$stress_seconds" || status=1
# The hostile clients against the ThreadSanitizer front end: a report makes
# its exit status 66 and the test fails.
(cd tests/system && QV_DNSD="$PWD/../../build/tsan/bin/quorvane-dnsd" \
   QV_LIB="$PWD/../../build/release/lib/libquorvane_dns.so" \
   PYTHONPATH="$PWD/../../bindings/python" PYTHONDONTWRITEBYTECODE=1 \
   ./run_pytest.sh test_hostile.py) || status=1
unset TSAN_OPTIONS
echo "tsan stage: $((SECONDS - stage_start)) s"

exit $status
