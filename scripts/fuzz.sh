#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time
# on its seed corpus. A crash or sanitizer report fails the run.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

scripts/install-deps.sh

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLRO_FUZZ=ON -DTALLRO_BENCH=OFF
cmake --build "$dir" --target fuzzers -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
found=0
while IFS= read -r src; do
  name=$(basename "$src" .cc)
  bin=$(find "$dir" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz target $name was not built" >&2; exit 1; }
  corpus=$(dirname "$src")/corpus/${name%_fuzz}
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzzing $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "$work" "${seeds[@]}"
  rm -rf "$work"
  found=$((found + 1))
done < <(find lib server webagent gateway -path '*/fuzz/*_fuzz.cc' | sort)
echo "$found fuzz target(s) ran clean"
