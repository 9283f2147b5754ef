#!/usr/bin/env bash
# Builds Release with the benchmarks in build-bench/ and runs the server's load
# driver; arguments go to the driver:
#   scripts/bench-server.sh [--users N] [--items N] [--seconds S | --iterations N]
#                           [--connections 1,4]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-3}" --target server_load
exec "$dir/bench/server_load" "$@"
