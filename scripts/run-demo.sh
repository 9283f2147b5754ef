#!/usr/bin/env bash
# Builds tallrod (Release) and runs it on a demo database, in the foreground.
#   scripts/run-demo.sh [socket offset, default 0]
# The demo tree (users alice, bob, carol, dave and room1; a week of meetings
# around today, a weekly lunch, to-dos) is made once in demo/ at the top of
# the checkout; remove that folder to start afresh. Ctrl-C stops the server,
# which writes its week files and removes its lock.
set -euo pipefail
cd "$(dirname "$0")/.."
offset=${1:-0}

scripts/install-deps.sh

dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=OFF
cmake --build "$dir" -j "$(nproc)" --target tallrod demo_db

root=$PWD/demo
[ -d "$root/db" ] || "$dir/tests/demo_db" "$root"

port=$((3751 + offset))
cat <<TEXT
tallrod serves the demo database in $root on port $port.
  - a browser on http://localhost:$port/ gets the server's page (sent without
    HTTP headers: curl --http0.9 http://localhost:$port/ shows it);
  - programs of this system reach it with the native protocol on that port,
    proving the site key in $root/db/database/server/site.key;
  - the log is $root/db/database/server/server.log.
Stop it with Ctrl-C (or: kill <pid>, SIGTERM).
TEXT
export TALLROPATH=$root
exec "$dir/server/tallrod" -noFork -socketOffset "$offset"
