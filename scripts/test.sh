#!/usr/bin/env bash
# Builds and runs every test. Installs what is missing first.
#   scripts/test.sh             normal build in build/, all tests
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build in build-sanitize/, unit and
#                               system tests
# With CI=true warnings are errors. JOBS=N runs N build and test jobs at once
# (one per core when not set).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || {
  echo "test: JOBS is a number of jobs from 1 to 9999, not \"$jobs\"" >&2
  exit 2
}

scripts/install-deps.sh

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# CI keeps line tables alone (-g1): backtraces and sanitizer reports still
# name functions, files and lines, and the compiler spends a quarter less.
debug=-g
[ "${CI:-}" = "true" ] && debug=-g1

if ((sanitize)); then
  # A process under the sanitizers takes about a second to start: each test
  # program runs as 16 shards rather than one process per test.
  dir=build-sanitize
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLRO_WERROR=$werror \
        -DCMAKE_CXX_FLAGS_DEBUG="$debug" -DCMAKE_C_FLAGS_DEBUG="$debug" \
        -DTALLRO_SANITIZE=ON -DTALLRO_BENCH=OFF -DTALLRO_TEST_SHARDS=16
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir "$dir" -L "unit|system" --output-on-failure -j "$jobs"
else
  dir=build
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLRO_WERROR=$werror \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  # Once more, each unit test program as one process running its tests in an
  # order of its own: a test that leans on what an earlier one left fails
  # here. TALLRO_SHUFFLE_SEED repeats a run's order.
  seed=${TALLRO_SHUFFLE_SEED:-$((RANDOM % 100000 + 1))}
  echo "unit tests shuffled: --gtest_shuffle --gtest_random_seed=$seed"
  mapfile -t programs < <(ctest --test-dir "$dir" -L unit --show-only=json-v1 |
    python3 -c 'import json, sys
seen = []
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    # GoogleTest programs only: the compile checks of the unit label run the compiler.
    if not any(arg.startswith("--gtest_filter") for arg in command[1:]): continue
    if command[0] not in seen: seen.append(command[0])
print("\n".join(seen))')
  ((${#programs[@]})) || { echo "no unit test program found" >&2; exit 1; }
  out=$(mktemp -d)
  failed=0
  printf '%s\0' "${programs[@]}" | xargs -0 -P "$jobs" -I{} sh -c \
    'cd "$(dirname "$1")" && "$1" --gtest_shuffle --gtest_random_seed="$2" >"$3/$(basename "$1").out" 2>&1 ||
       mv "$3/$(basename "$1").out" "$3/$(basename "$1").failed"' _ {} "$seed" "$out"
  for log in "$out"/*.failed; do
    [ -e "$log" ] || continue
    failed=1
    echo "$(basename "$log" .failed) failed with --gtest_shuffle --gtest_random_seed=$seed:"
    grep -E -A10 'Failure$' "$log" | head -n 60
    tail -n 20 "$log"
  done
  rm -rf "$out"
  ((!failed)) || exit 1
  echo "unit tests shuffled with seed $seed: all ${#programs[@]} programs passed"
fi
