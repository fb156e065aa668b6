#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a short while.
# FUZZ_SECONDS sets the time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then echo "=== fuzz: no clang, skipped"; exit 0; fi
shopt -s nullglob
targets=(tests/fuzz/fuzz_*.cpp)
if ((${#targets[@]} == 0)); then echo "=== fuzz: no targets"; exit 0; fi
dir=build/fuzz
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLYRABRIDGE_FUZZ=ON -DLYRABRIDGE_BENCH=OFF -DLYRABRIDGE_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" -j "$(nproc)" --target $(for t in "${targets[@]}"; do basename "$t" .cpp; done)
for t in "${targets[@]}"; do
  name=$(basename "$t" .cpp)
  corpus=$dir/corpus-$name
  mkdir -p "$corpus"
  seeds=(); [ -d "tests/fuzz/seeds-${name#fuzz_}" ] && seeds=("$PWD/tests/fuzz/seeds-${name#fuzz_}")
  echo "=== fuzz: $name for ${FUZZ_SECONDS:-20}s"
  (cd "$dir" && "./tests/$name" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 "$(pwd)/corpus-$name" \
     "${seeds[@]}" 2>&1 | tail -n 4)
done
