#!/usr/bin/env bash
# Serves an installation laid out by make-installation.sh in the foreground:
# tallrod, webtalyd (when given) and lighttpd running the gateway, all on
# 127.0.0.1. SIGINT (Ctrl-C) or SIGTERM stops the three and ends with status 0:
# lighttpd first, once it has handed over the answers it had begun, then the
# others; tallrod writes its week files and removes its lock as it stops. A
# tallrod whose stop could not write them, or that ended by itself with a
# failure while lighttpd finished, ends the run with status 1, its last lines
# shown.
#   scripts/serve-installation.sh --tree DIR --port P --tallrod PATH
#                                 [--webtalyd PATH] [--offset N] [--first-login]
# --first-login starts webtalyd with -firstLogin: a user of db/users without a
# stored password sets one at his first login.
# Prints "serving http://127.0.0.1:P/" once each of them answers on its port.
# When one fails to come up or stops by itself, the others are stopped and the
# status is 1 (a Ctrl-C during that stop too), and the message says which one
# stopped. Each program's output
# goes to <tree>/log/<name>.out and its process ID to <tree>/log/<name>.pid;
# lighttpd's own log is <tree>/log/lighttpd/lighttpd.log, the server's and the
# agent's logs are in <tree>/db/database/server/.
# Run as root, none of the three runs as root: lighttpd and the gateway run as
# TALLRO_WEB_USER (default www-data), which may write only in htdocs/tmp/ and
# log/lighttpd/; tallrod and webtalyd run as the service account
# (TALLRO_SERVICE_USER, default tallro, made when missing), which owns db/,
# from copies in <tree>/sbin/ that it can reach wherever the build is. Root
# writes only in folders of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/accounts.sh"

tree='' port='' tallrod='' webtalyd='' offset=0 first_login=()
while (($#)); do
  case "$1" in
    --tree) tree=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --tallrod) tallrod=$2; shift 2 ;;
    --webtalyd) webtalyd=$2; shift 2 ;;
    --offset) offset=$2; shift 2 ;;
    --first-login) first_login=(-firstLogin); shift ;;
    *) echo "serve-installation: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -d $tree/db && $port =~ ^[0-9]+$ && -x $tallrod && $offset =~ ^[0-9]+$ ]] &&
  [[ -z $webtalyd || -x $webtalyd ]] || {
  echo "usage: $0 --tree DIR --port P --tallrod PATH [--webtalyd PATH] [--offset N] [--first-login]" >&2
  exit 2
}
tree=$(cd "$tree" && pwd)
offset=$((10#$offset))
# Seconds each program gets to answer on its port.
start_limit=${TALLRO_START_SECONDS:-30}

mkdir -p "$tree/log"
if [ "$(id -u)" -eq 0 ] && [ "$(stat -c %u "$tree/log")" -ne 0 ]; then
  # A folder that another account had (the web server's, in earlier
  # versions): taken back, and what that account may have placed in it for
  # root to write through is removed.
  chown 0:0 "$tree/log"
  chmod 0755 "$tree/log"
  find "$tree/log" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
fi
# One run a tree: a second would write over the first one's logs and process
# IDs, and take its programs' answers on the ports for its own.
exec 9>>"$tree/log/serve.lock"
flock -n 9 || {
  echo "serve-installation: $tree is served already (log/serve.lock)" >&2
  exit 1
}
# A port that answers before its program starts would pass for that program.
for listen in "tallrod $((3751 + offset))" ${webtalyd:+"webtalyd $((3726 + offset))"} \
              "lighttpd $port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/${listen#* }") 2>/dev/null; then
    echo "serve-installation: port ${listen#* } of ${listen% *} is in use already" >&2
    exit 1
  fi
done
user_lines=''
# lighttpd opens its log as the web server's account, in a folder of its own.
mkdir -p "$tree/log/lighttpd"
service=()
if [ "$(id -u)" -eq 0 ]; then
  web_user=$(web_account) || exit 1
  service_user=$(service_account) || exit 1
  web_group=$(id -gn "$web_user")
  chown "$web_user:" "$tree/log/lighttpd"
  chmod 0700 "$tree/log/lighttpd"
  user_lines="server.username = \"$web_user\"
server.groupname = \"$web_group\""
  # The build may lie where the service account cannot go (under /root).
  install -d -m 0755 "$tree/sbin"
  install -m 0755 "$tallrod" "$tree/sbin/tallrod"
  tallrod=$tree/sbin/tallrod
  if [ -n "$webtalyd" ]; then
    install -m 0755 "$webtalyd" "$tree/sbin/webtalyd"
    webtalyd=$tree/sbin/webtalyd
  fi
  give_database "$tree" "$service_user"
  service=(--reuid="$service_user" --regid="$(id -g "$service_user")" --clear-groups)
fi
conf=$tree/log/lighttpd.conf
# The replacements are quoted: unquoted, bash 5.2 puts the matched text in
# place of every "&" of a folder's name.
while IFS= read -r line; do
  line=${line//@PORT@/"$port"}
  line=${line//@TREE@/"$tree"}
  line=${line//@LOG@/"$tree/log/lighttpd/lighttpd.log"}
  [ "$line" = "@USER@" ] && line=$user_lines
  printf '%s\n' "$line"
done <"$here/install/lighttpd.conf.in" >"$conf"

declare -A pids=()
order=()
stopping=0

# Each program runs in a session of its own, so that Ctrl-C reaches this
# script alone and the stop goes in order; it dies with the script even when
# the script is killed. Options of setpriv (the account to run as) come
# before "--".
start() {
  local name=$1
  shift
  local account=()
  while [ "$1" != -- ]; do
    account+=("$1")
    shift
  done
  shift
  TALLROPATH=$tree setsid setpriv --pdeathsig TERM "${account[@]}" -- "$@" </dev/null \
    >"$tree/log/$name.out" 2>&1 9>&- &
  pids[$name]=$!
  echo "$!" >"$tree/log/$name.pid"
  order=("$name" "${order[@]}")
}

# Stops the programs still running: lighttpd first, gracefully (SIGINT): it
# takes no new request and ends once it has handed over the answers it had
# begun (each within the gateway's 10 seconds, lighttpd.conf's limit above
# it), which webtalyd and tallrod, still running, give it. Then the others.
# tallrod's stop writes its weeks: one that could not (status 1, or 110 after
# a failed folder sync) kept them in rescue copies, which is said with its
# last lines, and sets stop_failed; so does a tallrod that ended by itself
# while lighttpd finished (its weeks were written as it ended, or not). A
# second Ctrl-C runs it again inside the first: lighttpd, asked again, stops at
# once; the programs the first asked to stop stay asked, so a tallrod that
# ended in between is judged too. The program that fail() names as stopped by
# itself is told already.
stop_failed=0
failed=0
gone=''
declare -A asked=()
stop_all() {
  stopping=1
  local name
  for name in "${order[@]}"; do
    [ "$name" = lighttpd ] || continue
    kill -INT "${pids[$name]}" 2>/dev/null || true
    collect "$name" 200
  done
  for name in "${order[@]}"; do
    [ "$name" = lighttpd ] || [ "$name" = "$gone" ] && continue
    kill -TERM "${pids[$name]}" 2>/dev/null || true
    asked[$name]=1
  done
  for name in "${order[@]}"; do
    [ "$name" = lighttpd ] || collect "$name" 150
  done
}

# Waits up to $2 tenths of a second for program $1 to end (then kills it),
# and collects it.
collect() {
  local name=$1 tenths=$2 code i
  local pid=${pids[$name]}
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "serve-installation: $name did not stop within $((tenths / 10)) s; killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  code=0
  wait "$pid" 2>/dev/null || code=$?
  if [[ $name == tallrod && -n ${asked[$name]:-} ]] && ((code != 0)); then
    stop_failed=1
    echo "serve-installation: tallrod's stop failed (status $code)" >&2
    [ -s "$tree/log/tallrod.out" ] && tail -n 20 "$tree/log/tallrod.out" | sed 's/^/  | /' >&2
  fi
}

# A run that fails ends with 1, also when it is stopped (Ctrl-C) on the way.
fail() {
  failed=1
  [[ $1 != *" stopped "* ]] || gone=$2
  echo "serve-installation: $1" >&2
  local out=$tree/log/$2.out
  [ -s "$out" ] && tail -n 20 "$out" | sed 's/^/  | /' >&2
  stop_all
  exit 1
}

wait_port() {
  local name=$1 listen=$2
  for ((i = 0; i < start_limit * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$listen") 2>/dev/null && return 0
    kill -0 "${pids[$name]}" 2>/dev/null || fail "$name stopped as it started" "$name"
    sleep 0.1
  done
  fail "$name did not answer on port $listen within $start_limit s" "$name"
}

trap 'stop_all; exit $((stop_failed || failed))' INT TERM

start tallrod "${service[@]}" -- "$tallrod" -noFork -socketOffset "$offset" -listenAddress 127.0.0.1
wait_port tallrod $((3751 + offset))
if [ -n "$webtalyd" ]; then
  start webtalyd "${service[@]}" -- "$webtalyd" -noFork -socketOffset "$offset" \
    "${first_login[@]}"
  wait_port webtalyd $((3726 + offset))
fi
# Debian keeps it in /usr/sbin, which a user's PATH may lack.
start lighttpd -- "$(command -v lighttpd || echo /usr/sbin/lighttpd)" -D -f "$conf"
wait_port lighttpd "$port"
echo "serving http://127.0.0.1:$port/"

while :; do
  wait -n || true
  ((stopping)) && exit 0
  for name in "${order[@]}"; do
    kill -0 "${pids[$name]}" 2>/dev/null || fail "$name stopped by itself" "$name"
  done
done
