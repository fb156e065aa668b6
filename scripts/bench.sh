#!/usr/bin/env bash
# Builds and runs every benchmark (Release), then the side-by-side comparisons in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLYRABRIDGE_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
shopt -s nullglob
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b"
done
for s in bench/*.sh; do
  echo "=== $s"
  bash "$s"
done
