#!/usr/bin/env bash
# Builds Release with the benchmarks in build-bench/ and measures the web
# calendar behind lighttpd on a fresh demo installation: the weekly, monthly
# and daily views and the editor through the gateway and webtalyd (when
# webtalyd is built), a static file and the floor of any CGI (a C program
# linked with libc alone, writing its page in one write) of the weekly view's
# size, in turn: latency with one client, pages/s with 4 and 16, and the CPU
# time and page faults of one run of the gateway against the floor's (see
# bench/web_load.cc). The driver's arguments follow:
#   scripts/bench-web.sh [--requests N]      (200 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-3}" --target installation web_load cgi_floor
. scripts/installation-programs.sh
tallrod=$(installation_program "$dir" tallrod)
webtalyd=$(installation_program "$dir" webtalyd)

# Below the system's temporary folder, which lighttpd's own account can reach.
work=$(mktemp -d /tmp/tallro-bench-XXXXXX)
chmod 0755 "$work"
serve_pid=''
cleanup() {
  if [ -n "$serve_pid" ]; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# An offset whose agent port never equals another test's server port (see
# tests/e2e/harness.mjs), and a free port for lighttpd.
while :; do
  offset=$((50 * (20 + RANDOM % 180) + RANDOM % 25))
  in_use $((3726 + offset)) || in_use $((3751 + offset)) || break
done
while :; do
  port=$((20000 + RANDOM % 10000))
  in_use "$port" || break
done

tree=$work/inst
scripts/make-installation.sh --tree "$tree" --build "$dir" --offset "$offset"
install -m 0755 "$dir/bench/cgi_floor" "$tree/cgi-bin/floor.cgi"

args=(--tree "$tree" --port "$port" --tallrod "$tallrod" --offset "$offset")
[ -z "$webtalyd" ] || args+=(--webtalyd "$webtalyd")
setpriv --pdeathsig TERM -- scripts/serve-installation.sh "${args[@]}" >"$work/serve.out" 2>&1 &
serve_pid=$!
for ((i = 0; i < 600; i++)); do
  grep -q '^serving' "$work/serve.out" && break
  kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.out" >&2; exit 1; }
  sleep 0.1
done
grep -q '^serving' "$work/serve.out" || { echo "the service did not start" >&2; exit 1; }

login=()
[ -z "$webtalyd" ] || login=(--login "alice:$(awk '$1 == "alice" {print $2}' "$tree/demo-passwords"):localhost:$offset")
"$dir/bench/web_load" --port "$port" --tree "$tree" "${login[@]}" "$@"
