#!/usr/bin/env bash
# Makes a demo installation tree in <dir> (which must not hold a db/ yet):
# users, server.opts, a week of meetings around today, a weekly meeting and
# to-dos, written by the store itself; the users' passwords (stored as Argon2id
# hashes) are listed in <dir>/demo-passwords.
#   scripts/demo-db.sh <dir>
# The build runs JOBS jobs at once (one per core when JOBS is not set).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <dir>" >&2; exit 2; }
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || {
  echo "demo-db: JOBS is a number of build jobs from 1 to 9999, not \"$jobs\"" >&2
  exit 2
}
target=$(realpath -m "$1")
cd "$(dirname "$0")/.."
dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target demo_db >/dev/null
mkdir -p "$target"
exec "$dir/tests/demo_db" "$target"
