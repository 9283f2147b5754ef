#!/usr/bin/env bash
# The whole web calendar on a demo installation, in the foreground: installs
# what is missing, builds (Release), makes the demo installation once, and
# serves it with tallrod, webtalyd and lighttpd running the gateway on
# 127.0.0.1; prints the login page's address and the demo users' passwords.
# Ctrl-C stops all three (tallrod writes its week files first).
#   scripts/run-demo.sh [--port P] [socket offset]
# P is lighttpd's port (default 8080); the agent listens on 3726 + offset and
# the server on 3751 + offset (offset 0 by default). The installation is demo/
# at the top of the checkout (TALLRO_DEMO_DIR names another folder); as root,
# when lighttpd's account cannot reach the checkout, /var/lib/tallro-demo.
# Remove the folder to start afresh with new passwords.
set -euo pipefail
cd "$(dirname "$0")/.."

port=8080 offset=0
while (($#)); do
  case "$1" in
    --port) port=$2; shift 2 ;;
    *) offset=$1; shift ;;
  esac
done
[[ $port =~ ^[0-9]+$ && $offset =~ ^[0-9]+$ ]] || {
  echo "usage: $0 [--port P] [socket offset]" >&2
  exit 2
}

scripts/install-deps.sh

dir=build-release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=OFF >/dev/null
targets=(tallrod webtaly demo_db)
cmake --build "$dir" --target help | grep -q '^webtalyd:' && targets+=(webtalyd)
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
webtalyd=$(find "$dir" -name webtalyd -type f -perm -u+x -print -quit)

root=${TALLRO_DEMO_DIR:-$PWD/demo}
if [ -z "${TALLRO_DEMO_DIR:-}" ] && [ "$(id -u)" -eq 0 ] &&
   ! setpriv --reuid="${TALLRO_WEB_USER:-www-data}" --regid="$(id -g "${TALLRO_WEB_USER:-www-data}")" \
       --clear-groups test -x "$PWD"; then
  root=/var/lib/tallro-demo
fi
scripts/make-installation.sh --tree "$root" --webtaly "$dir/gateway/webtaly" \
  --demo-db "$dir/tests/demo_db" --offset "$offset" --pcal "$dir/webagent/pcal/tallro-pcal"

host=localhost
((offset == 0)) || host=localhost:$offset
cat <<TEXT
The demo installation is in $root.
Open http://127.0.0.1:$port/ and log in with server "$host" as one of:
$(sed 's/^/    /' "$root/demo-passwords")
Logs: $root/log/ and $root/db/database/server/. Stop with Ctrl-C.
TEXT
[ -n "$webtalyd" ] || echo "(webtalyd is not built yet: the login shows the gateway's error page)"
args=(--tree "$root" --port "$port" --tallrod "$dir/server/tallrod" --offset "$offset")
[ -z "$webtalyd" ] || args+=(--webtalyd "$webtalyd")
exec scripts/serve-installation.sh "${args[@]}"
