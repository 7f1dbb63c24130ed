#!/usr/bin/env bash
# Line coverage of the engine and front-end files reached by the fuzz corpora.
#   coverage.sh [CORPUS_ROOT]
# Builds the corpus replayers with clang's source-based coverage in
# build/coverage, replays the committed seeds and regression inputs plus
# CORPUS_ROOT/TARGET (default build/fuzz/corpus, what fuzz runs found), and
# prints llvm-cov's report per file.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/programs.sh
programs cmake clang-14 clang++-14 llvm-profdata-14 llvm-cov-14
corpus_root=${1:-build/fuzz/corpus}
build=build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
      -DCMAKE_CXX_COMPILER=clang++-14 -DQV_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
targets=$(sed -n 's/^set(QV_FUZZ_TARGETS \(.*\)/\1/p;/^ *fuzz_[a-z_ ]*)$/p' tests/fuzz/CMakeLists.txt |
          tr -d ')' | tr ' ' '\n' | grep '^fuzz_' )
cmake --build "$build" -j "${QV_JOBS:-4}" $(for t in $targets; do echo --target replay_$t; done)
rm -f "$build"/*.profraw
objects=()
for t in $targets; do
  LLVM_PROFILE_FILE="$build/$t-%p.profraw" "$build/tests/fuzz/replay_$t" \
      "tests/fuzz/corpus/$t" "tests/fuzz/regress/$t" "$corpus_root/$t" >/dev/null 2>&1 || true
  objects+=(-object "$build/tests/fuzz/replay_$t")
done
llvm-profdata-14 merge -o "$build/fuzz.profdata" "$build"/*.profraw
llvm-cov-14 report -instr-profile "$build/fuzz.profdata" "${objects[@]:1}" \
    $(ls src/dns_core/*.cpp src/dns_dll/*.cpp)
