#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds the tree the way packagers and plugin
# users configure it, then builds and runs the whole test suite in four builds: a plain one, one with
# AddressSanitizer + UndefinedBehaviorSanitizer, one with ThreadSanitizer, and a short run of the
# libFuzzer targets.
# Usage: scripts/test.sh [format|options|plain|asan|tsan|fuzz]...   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
builds=("$@")
if ((${#builds[@]} == 0)); then builds=(format options plain asan tsan fuzz); fi

# run_build <name> [cmake options...]: configures build/test-<name>, builds it and runs CTest there.
# The run fails, too, when any process it started is still alive 10 s after it ended
# (tests/build/no_leftovers.py), whatever the tests' own outcome.
run_build() {
  local name=$1; shift
  local dir=build/test-$name
  local guard=$PWD/tests/build/no_leftovers.py
  echo "=== $name build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && python3 "$guard" -- ctest --output-on-failure -j "$jobs" --timeout 600)
}

for b in "${builds[@]}"; do
  case $b in
    format)
      # Every C++ source, test and benchmark follows .clang-format; `clang-format -i` on a file fixes it.
      echo "=== format check"
      find src include tests bench platform \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 clang-format --dry-run --Werror ;;
    options)
      # Built, not run: the tests off, first with the benchmarks off too, then on (the benchmarks then
      # make the tests' support library themselves; the second build adds only what they need), and
      # a vendor plugin SDK folder given. tests/build/fake_plugin_sdk stands in for the vendor's
      # folder: its headers end every compile but the plugin's, so a whole-tree build shows that the
      # folder reaches the plugin alone. The plain build has everything on, the sanitizer builds have
      # the benchmarks off.
      for bench in OFF ON; do
        echo "=== options build: tests off, benchmarks $bench, a vendor plugin SDK folder"
        cmake -S . -B build/test-options -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLYRABRIDGE_TESTS=OFF \
          -DLYRABRIDGE_BENCH=$bench -DLYRABRIDGE_TS3_SDK_INCLUDE="$PWD/tests/build/fake_plugin_sdk" >/dev/null
        cmake --build build/test-options -j "$jobs"
      done ;;
    plain) run_build plain ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_build asan -DLYRABRIDGE_BENCH=OFF -DLYRABRIDGE_SANITIZE=address,undefined ;;
    tsan)
      # This toolchain's ThreadSanitizer cannot map its shadow memory on kernels that randomise
      # mmap addresses with many bits; address-space randomisation is switched off for its run
      # where setarch may do so.
      tsan_wrap=()
      if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_wrap=(setarch "$(uname -m)" -R); fi
      # tests/tsan.supp names the one library whose reports are not ours to fix, and says why.
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
        "${tsan_wrap[@]}" bash -c "$(declare -f run_build); jobs=$jobs; \
          run_build tsan -DLYRABRIDGE_BENCH=OFF -DLYRABRIDGE_SANITIZE=thread" ;;
    fuzz) bash scripts/fuzz.sh ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
done
echo "=== all test builds passed"
