#!/usr/bin/env bash
# Installs what is missing, builds both deliverables and runs the bot's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLYRABRIDGE_TESTS=OFF -DLYRABRIDGE_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
echo "Built:"
find build/release -maxdepth 1 \( -name 'liblyrabridge.so' -o -name 'lyrabridge-bot' -o -name 'liblyrabridge_core.a' \) -printf '  %p\n'
