#!/usr/bin/env bash
# Builds Release with the benchmarks in build-bench/ and runs the delivery
# benchmark of linked domains; arguments go to the driver:
#   scripts/bench-linked.sh [--domains 2,5,10] [--invitations 20] [--burst 1000]
#                           [--users 10] [--burst-limit SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-3}" --target linked_delivery
exec "$dir/bench/linked_delivery" "$@"
