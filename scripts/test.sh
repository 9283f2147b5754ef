#!/usr/bin/env bash
# Builds and runs every test. Installs what is missing first.
#   scripts/test.sh             normal build in build/, all tests
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build with clang in build-sanitize/
#                               (scripts/configure-instrumented.sh, the fuzzers' tree too),
#                               unit and system tests
#   scripts/test.sh --clocks    as without it, then the unit and system tests again on a
#                               wall clock libfaketime moves to each zone and hour of
#                               clock_pairs below, TMPDIR on a ramfs (the unit programs
#                               shuffled there, not before)
# With CI=true warnings are errors, and the clock runs fail when no ramfs can
# be mounted for their TMPDIR (elsewhere they say so and go on). JOBS=N runs N
# build and test jobs at once (one per core when not set).
set -euo pipefail

# Runs a command within a limit and kills what it leaves running (see there).
limited=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/run-limited.py

# Runs the command and says how long it took, under the name $1.
timed() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "test: $name took $((SECONDS - start)) s"
  return "$status"
}

# Runs each unit test program of build folder $1 as one process, its tests
# shuffled; the words after $1 (a faketime command) go before each program.
# Each program has TALLRO_UNIT_LIMIT seconds (600 when not set): one that runs
# longer fails, named, and nothing it started is left running.
shuffled_units() {
  local dir=$1 seed programs out failed=0 log limit=${TALLRO_UNIT_LIMIT:-600}
  shift
  seed=${TALLRO_SHUFFLE_SEED:-$((RANDOM % 100000 + 1))}
  echo "unit tests shuffled: --gtest_shuffle --gtest_random_seed=$seed"
  mapfile -t programs < <(ctest --test-dir "$dir" -L unit --show-only=json-v1 |
    python3 -c 'import json, sys
seen = []
for test in json.load(sys.stdin)["tests"]:
    command = test["command"]
    # GoogleTest programs only: the compile checks of the unit label run the compiler.
    if not any(arg.startswith("--gtest_filter") for arg in command[1:]): continue
    if command[0] not in seen: seen.append(command[0])
print("\n".join(seen))')
  ((${#programs[@]})) || { echo "no unit test program found" >&2; exit 1; }
  out=$(mktemp -d)
  printf '%s\0' "${programs[@]}" | xargs -0 -P "$jobs" -I{} sh -c \
    'p=$1 seed=$2 out=$3 limited=$4 limit=$5; shift 5
     cd "$(dirname "$p")" &&
       python3 "$limited" "unit program $(basename "$p")" "$limit" \
         "$@" "$p" --gtest_shuffle --gtest_random_seed="$seed" \
       >"$out/$(basename "$p").out" 2>&1 ||
       mv "$out/$(basename "$p").out" "$out/$(basename "$p").failed"' \
    _ {} "$seed" "$out" "$limited" "$limit" "$@"
  for log in "$out"/*.failed; do
    [ -e "$log" ] || continue
    failed=1
    echo "$(basename "$log" .failed) failed with --gtest_shuffle --gtest_random_seed=$seed:"
    # (A program that crashed or passed its limit has no failure lines.)
    grep -E -A10 'Failure$' "$log" | head -n 60 || true
    tail -n 20 "$log"
  done
  rm -rf "$out"
  ((!failed)) || return 1
  echo "unit tests shuffled with seed $seed: all ${#programs[@]} programs passed"
}

# The zones and local times of the clock runs: late in the evening west of
# UTC (the local date a day behind UTC's), late in the evening at UTC+13, just
# after midnight at UTC+5:30 (a day ahead), late on the day a clock is put
# back (25 hours long, the local date behind UTC's) and late on the day one is
# put forward (23 hours long).
clock_pairs=("America/Los_Angeles|2026-12-17 23:30:00" "Pacific/Auckland|2026-12-17 22:31:00"
             "Asia/Kolkata|2026-12-18 00:10:00" "America/New_York|2026-11-01 21:30:00"
             "Europe/London|2027-03-28 23:30:00")

# The crash tests, left out of the clock runs (see clock_runs): the tests of
# the GoogleTest suites whose names end in "Crash". A test that kills a child
# (testing::runKilledChild) fails in any other suite, so none slips in.
crash_filter='*Crash.*'
crash_ctest='^[^.]*Crash[.]'

# Makes (make) or removes (remove) the semaphore $2 and shared memory $3 that
# libfaketime (0.9.10) shares among every process of a clock run when
# FAKETIME_SHARED names them. The library takes the semaphore around each
# stat() and waits on it while it is taken. Made by the library (by the first
# process that loads it), its count is 1: a process killed or stopped while
# it holds it (a test's child killed at any moment, a router's group
# stopped, an exit from another thread) stops every later stat() of the run
# for good. Made here its count is 2^30: what a dead or stopped process
# keeps of it costs the others nothing, and no process waits on another.
# The shared memory holds the library's call counter and start time, unused
# with a FAKETIME of +N seconds, laid out as the library lays them.
faketime_shared() {
  python3 - "$@" <<'EOF'
import ctypes, os, struct, sys
what, semaphore, memory = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_unlink(semaphore.encode())
libc.shm_unlink(memory.encode())
if what == "remove":
    sys.exit(0)
handle = libc.sem_open(semaphore.encode(), ctypes.c_int(os.O_CREAT | os.O_EXCL),
                       ctypes.c_uint(0o600), ctypes.c_uint(1 << 30))
if handle is None or handle == ctypes.c_void_p(-1).value:
    sys.exit(f"clock runs: no semaphore {semaphore}: {os.strerror(ctypes.get_errno())}")
libc.sem_close(ctypes.c_void_p(handle))
fd = libc.shm_open(memory.encode(), ctypes.c_int(os.O_CREAT | os.O_EXCL | os.O_RDWR),
                   ctypes.c_uint(0o600))
if fd < 0:
    sys.exit(f"clock runs: no shared memory {memory}: {os.strerror(ctypes.get_errno())}")
# Its call counter and file index 0, each start time (real, monotonic, raw,
# boot) not set yet (-1 nanoseconds).
os.write(fd, struct.pack("=QQ8q", 0, 0, 0, -1, 0, -1, 0, -1, 0, -1))
os.close(fd)
EOF
}

# The unit tests (shuffled, each program one process) and the system tests of
# build folder $1 at each zone and time of clock_pairs, with TMPDIR on a ramfs,
# whose file times are as coarse as the kernel's clock tick: a test that reads
# the machine's date, zone or the grain of file times fails here. Each clock
# run has TALLRO_CLOCK_LIMIT seconds (1200 when not set) and each unit program
# TALLRO_UNIT_LIMIT (600): what runs longer fails the run, named, and every
# process it started is killed, whatever process group or session it took.
clock_runs() {
  local dir=$1 library tmp pair zone when offset start units failed=() shared
  local limit=${TALLRO_CLOCK_LIMIT:-1200} script
  script=$(dirname "$limited")/test.sh
  library=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$' | head -n 1)
  [ -n "$library" ] || { echo "test: faketime's library is missing" >&2; exit 1; }
  shared=("/tallro_clock_sem_$$" "/tallro_clock_shm_$$")
  tmp=$(mktemp -d)
  if mount -t ramfs ramfs "$tmp" 2>/dev/null; then
    trap "umount -l '$tmp' && rmdir '$tmp'; faketime_shared remove ${shared[*]}" EXIT
    echo "clock runs: TMPDIR on a ramfs at $tmp"
  elif [ "${CI:-}" = "true" ]; then
    # CI runs as root, where the mount works: a run that could not mount
    # one did not check what the file times' grain does to the tests.
    rmdir "$tmp"
    echo "clock runs FAILED: no ramfs could be mounted for TMPDIR, which CI needs" >&2
    return 1
  else
    trap "rm -rf '$tmp'; faketime_shared remove ${shared[*]}" EXIT
    echo "clock runs: no ramfs could be mounted (root only): that part is skipped, TMPDIR is $tmp"
  fi
  for pair in "${clock_pairs[@]}"; do
    zone=${pair%%|*} when=${pair#*|} start=$SECONDS
    offset=$(($(TZ=$zone date -d "$when" +%s) - $(date +%s)))
    echo "clock run: $when in $zone"
    faketime_shared make "${shared[@]}"
    # Every process of the run sees the wall clock moved by one offset, with
    # the times of files shown and set on it (FAKE_UTIME). Not the faketime
    # command, which also moves the monotonic clock that timeouts and waits
    # count on.
    local faked=(env "LD_PRELOAD=$library${LD_PRELOAD:+:$LD_PRELOAD}"
                 "FAKETIME_SHARED=${shared[*]}" "FAKETIME=$(printf '%+d' "$offset")"
                 FAKETIME_DONT_FAKE_MONOTONIC=1 FAKE_UTIME=1)
    # The unit programs, a few processes of which one or two run long, beside
    # the system tests, each part within the clock run's limit. The crash
    # tests, which read no hour, run in the plain run only.
    (export TZ=$zone TMPDIR=$tmp GTEST_FILTER=-$crash_filter &&
       python3 "$limited" "the unit programs of clock run $when in $zone" "$limit" \
         bash -c '. "$1" && jobs=$2 && shift 2 && shuffled_units "$@"' clock-run \
         "$script" "$jobs" "$dir" "${faked[@]}") >"$tmp/units.log" 2>&1 &
    units=$!
    TZ=$zone TMPDIR=$tmp python3 "$limited" "the system tests of clock run $when in $zone" \
      "$limit" "${faked[@]}" \
      ctest --test-dir "$dir" -L system -E "$crash_ctest" --output-on-failure -j "$jobs" ||
      failed+=("$pair")
    wait "$units" || failed+=("$pair")
    cat "$tmp/units.log"
    faketime_shared remove "${shared[@]}"
    echo "clock run: $when in $zone took $((SECONDS - start)) s"
  done
  ((${#failed[@]} == 0)) || { echo "clock runs failed at: ${failed[*]}" >&2; exit 1; }
  echo "clock runs: all ${#clock_pairs[@]} passed"
}

main() {
  cd "$(dirname "$0")/.."
  local sanitize=0 clocks=0 arg werror debug dir
  for arg in "$@"; do
    case "$arg" in
      --sanitize) sanitize=1 ;;
      --clocks) clocks=1 ;;
      *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
  done

  jobs=${JOBS:-$(nproc)}
  [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || {
    echo "test: JOBS is a number of jobs from 1 to 9999, not \"$jobs\"" >&2
    exit 2
  }

  scripts/install-deps.sh

  werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  # CI keeps line tables alone (-g1): backtraces and sanitizer reports still
  # name functions, files and lines, and the compiler spends a quarter less.
  debug=-g
  [ "${CI:-}" = "true" ] && debug=-g1

  if ((sanitize)); then
    dir=build-sanitize
    scripts/configure-instrumented.sh "$dir"
    timed "the build of $dir" cmake --build "$dir" -j "$jobs"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    timed "the tests of $dir" \
      ctest --test-dir "$dir" -L "unit|system" --output-on-failure -j "$jobs"
  else
    # The test sources at -O1: the tests spend their time in the code under
    # test, which keeps -O2, and the compiler a quarter less on them.
    dir=build
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLRO_WERROR=$werror \
          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" \
          -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG" -DTALLRO_TEST_OPTIMIZE=-O1
    timed "the build of $dir" cmake --build "$dir" -j "$jobs"
    timed "the tests of $dir" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
    # Once more, each unit test program as one process running its tests in an
    # order of its own: a test that leans on what an earlier one left fails
    # here. TALLRO_SHUFFLE_SEED repeats a run's order. The clock runs do so at
    # each of their clocks.
    if ((clocks)); then
      timed "the clock runs" clock_runs "$dir"
    else
      shuffled_units "$dir" || exit 1
    fi
  fi
}

# Sourced (by its test), it only defines its functions. Not the right side
# of || either: that would turn -e off in all of main.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
