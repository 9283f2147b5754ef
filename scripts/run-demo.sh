#!/usr/bin/env bash
# The whole web calendar on a demo installation, in the foreground: installs
# what is missing, builds (Release) what install/installation.list names,
# makes the demo installation once, and serves it with tallrod, webtalyd and
# lighttpd running the gateway on 127.0.0.1; prints the login page's address
# and the demo users' passwords. Ctrl-C stops all three, lighttpd first once
# it has handed over the answers it had begun (tallrod writes its week files
# as it stops); when one of them stops by itself, the other two are stopped
# the same way and the script says which one it was.
#   scripts/run-demo.sh [--port P] [--build-dir DIR] [--first-login] [--check]
#                       [socket offset]
# P is lighttpd's port (default 8080); the agent listens on 3726 + offset and
# the server on 3751 + offset (offset 0 to 9999, 0 by default). The
# installation is demo/ at the top of the checkout (TALLRO_DEMO_DIR names
# another folder); as root, when lighttpd's account cannot reach the checkout,
# /var/lib/tallro-demo. Remove the folder to start afresh with new passwords.
# The build runs JOBS jobs at once (one per core when JOBS is not set).
#
# --build-dir DIR  takes the programs from a build tree configured already
#                  (such as build/ of scripts/test.sh) instead of build-release/
# --first-login    starts webtalyd with -firstLogin: a user added to db/users
#                  sets his password at his first login
# --check          serves a fresh demo in a temporary folder on a free port and
#                  offset (unless given), logs a demo user in through lighttpd
#                  and the gateway as the login page does, checks that the
#                  weekly view comes back, stops the demo and checks that all
#                  three programs stopped; then serves it again, stops webtalyd
#                  and checks that the demo stops as a whole, saying so.
#                  Status 0 when all of it holds.
set -euo pipefail
# Paths given relative to where the command was typed, not to the checkout.
caller=$PWD
absolute() { [[ $1 == /* ]] && printf '%s\n' "$1" || printf '%s\n' "$caller/$1"; }
cd "$(dirname "$0")/.."
. scripts/installation-programs.sh

port='' offset='' dir='' check=0 first_login=()
usage() {
  echo "usage: $0 [--port P] [--build-dir DIR] [--first-login] [--check] [socket offset (0 to 9999)]" >&2
  exit 2
}
while (($#)); do
  case "$1" in
    --port) (($# >= 2)) || usage; port=$2; shift 2 ;;
    --build-dir) (($# >= 2)) || usage; dir=$2; shift 2 ;;
    --check) check=1; shift ;;
    --first-login) first_login=(--first-login); shift ;;
    -*) usage ;;
    *) offset=$1; shift ;;
  esac
done
[[ -z $port || ($port =~ ^[0-9]{1,5}$ && 10#$port -ge 1 && 10#$port -le 65535) ]] || usage
[[ -z $offset || $offset =~ ^[0-9]{1,4}$ ]] || usage
[ -z "$offset" ] || offset=$((10#$offset))
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || {
  echo "run-demo: JOBS is a number of build jobs from 1 to 9999, not \"$jobs\"" >&2
  exit 2
}

scripts/install-deps.sh

if [ -n "$dir" ]; then
  dir=$(absolute "$dir")
  [ -f "$dir/CMakeCache.txt" ] || {
    echo "run-demo: $dir is not a configured build tree" >&2
    exit 2
  }
else
  dir=build-release
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLRO_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$jobs" --target installation
tallrod=$(installation_program "$dir" tallrod)
webtalyd=$(installation_program "$dir" webtalyd)

if ((!check)); then
  port=${port:-8080} offset=${offset:-0}
  root=$PWD/demo
  [ -z "${TALLRO_DEMO_DIR:-}" ] || root=$(absolute "$TALLRO_DEMO_DIR")
  if [ -z "${TALLRO_DEMO_DIR:-}" ] && [ "$(id -u)" -eq 0 ] &&
     ! setpriv --reuid="${TALLRO_WEB_USER:-www-data}" \
         --regid="$(id -g "${TALLRO_WEB_USER:-www-data}")" --clear-groups test -x "$PWD"; then
    root=/var/lib/tallro-demo
  fi
  scripts/make-installation.sh --tree "$root" --build "$dir" --offset "$offset"
  host=localhost
  ((offset == 0)) || host=localhost:$offset
  cat <<TEXT
The demo installation is in $root.
Open http://127.0.0.1:$port/ and log in with server "$host" as one of:
$(sed 's/^/    /' "$root/demo-passwords")
Logs: $root/log/ and $root/db/database/server/. Stop with Ctrl-C.
TEXT
  ((!${#first_login[@]})) || cat <<TEXT
A user added to $root/db/users (then kill -HUP \$(cat $root/log/tallrod.pid))
logs in with an empty password to set his own.
TEXT
  exec scripts/serve-installation.sh --tree "$root" --port "$port" --tallrod "$tallrod" \
    --webtalyd "$webtalyd" --offset "$offset" "${first_login[@]}"
fi

# The check: every wait below is bounded, and the demo is stopped and its
# folder removed whatever happens.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ -z "$offset" ]; then
  # N mod 50 below 25, as the end-to-end tests take it: the agent port of one
  # run never equals the server port of another (3726 + N + 25 = 3751 + N).
  for ((tries = 0; ; tries++)); do
    offset=$((50 * (20 + RANDOM % 175) + RANDOM % 25))
    in_use $((3726 + offset)) || in_use $((3751 + offset)) || break
    ((tries < 200)) || { echo "run-demo: no free socket offset" >&2; exit 1; }
  done
fi
if [ -z "$port" ]; then
  for ((tries = 0; ; tries++)); do
    port=$((20000 + RANDOM % 10000))
    in_use "$port" || break
    ((tries < 200)) || { echo "run-demo: no free port" >&2; exit 1; }
  done
fi
work=$(mktemp -d /tmp/tallro-demo-check-XXXXXX)
# lighttpd's own account reaches the installation under it.
chmod 0755 "$work"
root=$work/demo
serve_pid=''
cleanup() {
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    kill -TERM "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
failed() {
  echo "run-demo check FAILED: $1" >&2
  [ -s "$work/serve.out" ] && sed 's/^/  serve | /' "$work/serve.out" >&2
  local name
  for name in tallrod webtalyd lighttpd; do
    [ -s "$root/log/$name.out" ] && tail -n 20 "$root/log/$name.out" | sed "s/^/  $name | /" >&2
  done
  [ -s "$root/db/database/server/webtalyd.log" ] &&
    tail -n 20 "$root/db/database/server/webtalyd.log" | sed 's/^/  webtalyd.log | /' >&2
  exit 1
}

scripts/make-installation.sh --tree "$root" --build "$dir" --offset "$offset"
# Every program the list places in the tree is there.
while read -r kind name _ place; do
  [[ $kind == program && $place != - ]] || continue
  [ -x "$root/$place" ] || failed "the installation lacks $place ($name)"
done <install/installation.list

# True while the demo runs: an ended child that is not collected yet still
# takes kill -0.
alive() {
  local stat
  stat=$(cat "/proc/$serve_pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# Serves the demo in the background until it prints that it serves.
serve() {
  : >"$work/serve.out"
  setpriv --pdeathsig TERM -- scripts/serve-installation.sh --tree "$root" --port "$port" \
    --tallrod "$tallrod" --webtalyd "$webtalyd" --offset "$offset" >"$work/serve.out" 2>&1 &
  serve_pid=$!
  for ((i = 0; i < 900; i++)); do
    grep -q '^serving' "$work/serve.out" && return 0
    alive || failed "the demo did not start"
    sleep 0.1
  done
  failed "the demo did not start within 90 s"
}

# Waits for the demo to end by itself; its status.
ended() {
  for ((i = 0; i < 600; i++)); do
    alive || break
    sleep 0.1
  done
  ! alive || failed "the demo did not stop within 60 s"
  local status=0
  wait "$serve_pid" || status=$?
  serve_pid=''
  return "$status"
}

# None of the three programs runs any more.
all_stopped() {
  local name pid
  for name in tallrod webtalyd lighttpd; do
    pid=$(cat "$root/log/$name.pid")
    ! kill -0 "$pid" 2>/dev/null || failed "$name (PID $pid) still runs after the demo stopped"
  done
}

serve
url=http://127.0.0.1:$port
user=alice
password=$(awk -v user="$user" '$1 == user {print $2}' "$root/demo-passwords")
[ -n "$password" ] || failed "no password for $user in $root/demo-passwords"
login_page=$(curl -sS --max-time 30 "$url/") || failed "no login page at $url/"
grep -q '<title>Tallyra Dovecal: Login</title>' <<<"$login_page" ||
  failed "$url/ is not the login page"
# The form as the login page sends it: its hidden fields and its server field
# as shown, with the user's name and password.
form=()
while IFS= read -r field; do
  name=$(sed -n 's/.*name="\([^"]*\)".*/\1/p' <<<"$field")
  value=$(sed -n 's/.*value="\([^"]*\)".*/\1/p' <<<"$field")
  [[ -n $name && $name != un && $name != pw ]] && form+=(--data-urlencode "$name=$value")
done < <(grep -o '<input [^>]*name="[^"]*"[^>]*value="[^"]*"[^>]*>' <<<"$login_page")
action=$(sed -n 's/.*<form [^>]*action="\([^"]*\)".*/\1/p' <<<"$login_page")
[ -n "$action" ] || failed "the login page has no form"
weekly=$(curl -sS --max-time 60 -L "${form[@]}" --data-urlencode "un=$user" \
  --data-urlencode "pw=$password" "$url$action") || failed "no answer to the login"
grep -q '<title>Tallyra Dovecal: Weekly Calendar</title>' <<<"$weekly" ||
  failed "the login did not give the weekly view: $(head -c 2000 <<<"$weekly")"
grep -q 'Standup' <<<"$weekly" || failed "the weekly view lacks the demo's Standup meeting"
echo "run-demo check: $user logged in through $url$action and got the weekly view"

# Stopped as Ctrl-C stops it (a background job ignores SIGINT, so SIGTERM,
# which takes the same way): all three end, and the demo ends with status 0.
kill -TERM "$serve_pid"
status=0
ended || status=$?
((status == 0)) || failed "the demo ended with status $status when stopped"
all_stopped
echo "run-demo check: stopped, and tallrod, webtalyd and lighttpd are gone"

# One program that stops by itself stops the demo, which says which one.
serve
kill -TERM "$(cat "$root/log/webtalyd.pid")"
status=0
ended || status=$?
((status == 1)) || failed "the demo ended with status $status when webtalyd stopped"
grep -q 'webtalyd stopped by itself' "$work/serve.out" ||
  failed "the demo did not say that webtalyd stopped"
all_stopped
echo "run-demo check: webtalyd stopped, and the demo stopped as a whole, saying so"
echo "run-demo check passed"
