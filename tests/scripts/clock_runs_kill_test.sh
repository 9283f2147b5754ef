#!/usr/bin/env bash
# The clock runs of scripts/test.sh, at all their clocks, on stand-ins for
# the system tests (ctest) and a unit program, run by the runs as they run
# the real ones (libfaketime and its settings preloaded):
# - stand-ins whose children loop on stat() and are killed (SIGKILL) or
#   stopped (SIGSTOP) there: each stand-in's own stat() still returns and
#   the runs end and pass, the times of files still shown and set on the
#   faked clock;
# - a unit program, or system tests, that never end and start a child in a
#   session of its own: the run fails, naming what passed its limit.
# Every case ends within a bound, and leaves no process of it running.
#   tests/scripts/clock_runs_kill_test.sh SOURCE_DIR
# Status 77 (a skip) without libfaketime, which the runs need.
set -uo pipefail
source_dir=$1
dpkg -L libfaketime 2>/dev/null | grep -q '/libfaketime\.so\.1$' ||
  { echo "SKIPPED: no libfaketime"; exit 77; }

work=$(mktemp -d)
# Every process a case starts carries this in its environment: what is left
# of one after it ended is found by it (and killed).
marker="TALLRO_CLOCK_KILL_TEST=$work"
left_behind() {
  grep -l -s -z -x -F -- "$marker" /proc/[0-9]*/environ | cut -d/ -f3
}
cleanup() {
  local pids
  pids=$(left_behind)
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

python=$(python3 -c 'import sys; print(sys.executable)')
mkdir -p "$work/bin" "$work/build"
# The stand-in, in the mode STANDIN_UNIT (as the unit program) or
# STANDIN_SYSTEM (as ctest running the system tests) names.
cat >"$work/standin.py" <<'EOF'
import ctypes, os, signal, struct, subprocess, sys

mode = sys.argv[1]
if mode == "pass":
    sys.exit(0)
if mode == "hang":
    # A child in a session (and process group) of its own, as the router
    # takes, and this process, both waiting for good.
    if os.fork() == 0:
        os.setsid()
        signal.pause()
    signal.pause()

# mode "kill": children looping on libc's stat(), which libfaketime wraps in
# its semaphore, killed or stopped all at once: one of them is mostly inside.
name = os.path.join(os.environ["TMPDIR"], f"standin-{os.getpid()}")
path = name.encode()
open(name, "w").close()
libc = ctypes.CDLL(None, use_errno=True)
buf = ctypes.create_string_buffer(512)
loop = """import ctypes, sys
stat, buf, path = ctypes.CDLL(None).stat, ctypes.create_string_buffer(512), sys.argv[1].encode()
stat(path, buf)
print(flush=True)
while True: stat(path, buf)
"""
def shown_mtime():
    if libc.stat(path, buf) != 0:
        sys.exit(f"stat: {os.strerror(ctypes.get_errno())}")
    return struct.unpack_from("=q", buf, 88)[0]  # st_mtim.tv_sec on x86-64

for round in range(10):
    children = [subprocess.Popen([sys.executable, "-c", loop, name], stdout=subprocess.PIPE)
                for _ in range(4)]
    for child in children:
        child.stdout.readline()
    signal_sent = signal.SIGKILL if round % 2 == 0 else signal.SIGSTOP
    for child in children:
        os.kill(child.pid, signal_sent)
    shown_mtime()  # never returns when a child holds the semaphore for good
    for child in children:
        os.kill(child.pid, signal.SIGKILL)
        child.wait()

# File times are still shown and set on the faked clock (FAKE_UTIME).
offset = int(os.environ["FAKETIME"])
def real_mtime():
    return int(subprocess.check_output(
        ["env", "-u", "LD_PRELOAD", sys.executable, "-c",
         "import os, sys; print(os.stat(sys.argv[1]).st_mtime_ns // 10**9)", name]))
if shown_mtime() - real_mtime() != offset:
    sys.exit(f"a file's time is shown {shown_mtime() - real_mtime()} s off, not {offset}")
os.utime(name, (1700000000, 1700000000))
if (shown_mtime(), real_mtime()) != (1700000000, 1700000000 - offset):
    sys.exit(f"a file's time set to 1700000000 is {real_mtime()}, shown {shown_mtime()}")
os.unlink(name)
EOF
printf '#!/bin/sh\nexec "%s" "%s" "$STANDIN_UNIT"\n' "$python" "$work/standin.py" \
  >"$work/build/unit_tests"
cat >"$work/bin/ctest" <<EOF
#!/bin/sh
case " \$* " in
  *" --show-only=json-v1 "*)
    echo '{"tests": [{"command": ["$work/build/unit_tests", "--gtest_filter=*"]}]}'
    exit 0 ;;
esac
exec "$python" "$work/standin.py" "\$STANDIN_SYSTEM"
EOF
# No ramfs (the runs say so and go on): nothing is mounted.
printf '#!/bin/sh\nexit 32\n' >"$work/bin/mount"
chmod +x "$work/build/unit_tests" "$work/bin/ctest" "$work/bin/mount"

first="2026-12-17 23:30:00 in America/Los_Angeles"
# name | unit program | system tests | unit limit, clock limit (s; empty:
# the runs' own) | bound (s) | status expected | a line the run must print
cases=(
  "children killed and stopped inside stat()|kill|kill|||400|0|clock runs: all 5 passed"
  "a unit program that hangs|hang|pass|2|60|150|1|unit program unit_tests passed its limit of 2 s"
  "system tests that hang|pass|hang|60|3|150|1|the system tests of clock run $first passed its limit of 3 s"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name unit system unit_limit clock_limit bound want line <<<"$c"
  rm -rf "$work/tmp"
  mkdir -p "$work/tmp"
  env "$marker" PATH="$work/bin:$PATH" TMPDIR="$work/tmp" CI= STANDIN_UNIT="$unit" \
    STANDIN_SYSTEM="$system" ${unit_limit:+TALLRO_UNIT_LIMIT=$unit_limit} \
    ${clock_limit:+TALLRO_CLOCK_LIMIT=$clock_limit} \
    timeout "$bound" bash -c '. "$1/scripts/test.sh" && jobs=1 &&
      echo "clocks to run: ${#clock_pairs[@]}" && clock_runs "$2"' _ \
    "$source_dir" "$work/build" >"$work/out" 2>&1 </dev/null
  got=$?
  if ((got == 124)); then
    fail "$name: the clock runs did not end within $bound s: $(tail -n 20 "$work/out")"
  else
    ((got == want)) || fail "$name: status $got, not $want: $(cat "$work/out")"
    grep -qF -- "$line" "$work/out" || fail "$name: no line \"$line\": $(cat "$work/out")"
    clocks=$(grep -c '^clock run: .* took' "$work/out")
    all=$(sed -n 's/^clocks to run: //p' "$work/out")
    ((clocks == all && all > 0)) || fail "$name: $clocks clocks ran, not $all: $(cat "$work/out")"
  fi
  left=$(left_behind)
  if [ -n "$left" ]; then
    fail "$name: left running: $(ps -o pid=,stat=,args= -p "$(echo $left | tr ' ' ,)")"
    kill -KILL $left 2>/dev/null
  fi
done

((failures == 0)) || exit 1
echo "passed"
