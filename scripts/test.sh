#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite three times: a plain build,
# one with AddressSanitizer + UndefinedBehaviorSanitizer, and one with ThreadSanitizer.
# Usage: scripts/test.sh [plain|asan|tsan|fuzz]...   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
builds=("$@")
if ((${#builds[@]} == 0)); then builds=(plain asan tsan fuzz); fi

run_build() {
  local name=$1; shift
  local dir=build/test-$name
  echo "=== $name build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

for b in "${builds[@]}"; do
  case $b in
    plain) run_build plain ;;
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
      export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      run_build asan -DLYRABRIDGE_BENCH=OFF \
        "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
        "-DCMAKE_C_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
        "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
      unset ASAN_OPTIONS UBSAN_OPTIONS ;;
    tsan)
      export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
      # ThreadSanitizer's shadow layout needs the default address-space randomisation.
      setarch "$(uname -m)" -R true 2>/dev/null && tsan_wrap=(setarch "$(uname -m)" -R) || tsan_wrap=()
      "${tsan_wrap[@]}" bash -c "$(declare -f run_build); jobs=$jobs; run_build tsan -DLYRABRIDGE_BENCH=OFF \
        '-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer' \
        '-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer' \
        '-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread' '-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread'"
      unset TSAN_OPTIONS ;;
    fuzz)
      if [ -x scripts/fuzz.sh ]; then bash scripts/fuzz.sh; else echo "=== no fuzz targets yet"; fi ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
done
echo "=== all test builds passed"
