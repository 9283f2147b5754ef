#!/usr/bin/env bash
# Configures the instrumented tree that the sanitizer run (scripts/test.sh
# --sanitize) and the fuzzers (scripts/fuzz.sh) share: clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and the fuzzers' coverage on every object
# (only the fuzz targets link libFuzzer's driver). The code is built at -O1,
# which the sanitizers and the fuzzers run well at; the test sources, whose
# tests spend their time in that code, at -O0, less than half the compile. Each
# test program runs as 16 shards: under the sanitizers a process is slow to
# start. Both scripts configure it alike, so neither rebuilds
# what the other built.
#   scripts/configure-instrumented.sh [build folder, default build-sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-sanitize}

# Warnings stay warnings here: build/ (scripts/test.sh) makes them errors,
# and clang warns of what gcc takes as meant (a test's "%hhd" of an int).
# CI keeps line tables alone, which is all a report needs.
debug=-g
[ "${CI:-}" = "true" ] && debug=-gline-tables-only
cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DTALLRO_WERROR=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 $debug" -DCMAKE_C_FLAGS_DEBUG="-O1 $debug" \
      -DTALLRO_TEST_OPTIMIZE=-O0 -DTALLRO_SANITIZE=ON -DTALLRO_FUZZ=ON -DTALLRO_BENCH=OFF \
      -DTALLRO_TEST_SHARDS=16 >/dev/null
