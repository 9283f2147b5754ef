#!/usr/bin/env bash
# Builds Release with the benchmarks in build-bench/ and runs the server's load
# driver; arguments go to the driver:
#   scripts/bench-server.sh [--users N] [--items N] [--seconds S | --iterations N]
#                           [--connections 1,4] [--writedelay S]
# With --linked first, the delivery driver of linked domains runs instead:
#   scripts/bench-server.sh --linked [--domains 2,5,10] [--invitations 20]
#                           [--burst 1000] [--users 10] [--burst-limit SECONDS]
#                           [--backlog N [--refused K]]
set -euo pipefail
cd "$(dirname "$0")/.."
driver=server_load
if [[ "${1:-}" == "--linked" ]]; then
  driver=linked_delivery
  shift
fi
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-3}" --target "$driver"
exec "$dir/bench/$driver" "$@"
