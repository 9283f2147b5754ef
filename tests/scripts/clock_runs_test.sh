#!/usr/bin/env bash
# The clock runs of scripts/test.sh without a ramfs for TMPDIR: under CI
# (CI=true) they fail, saying why, and run no clock; elsewhere they skip the
# ramfs with a line and run every clock. With a ramfs both run every clock.
# mount, umount and ctest are stand-ins (ctest lists one unit program that
# passes), so that nothing is built or mounted.
#   tests/scripts/clock_runs_test.sh SOURCE_DIR
# Status 77 (a skip) without libfaketime, which the runs need.
set -uo pipefail
source_dir=$1
dpkg -L libfaketime 2>/dev/null | grep -q '/libfaketime\.so\.1$' ||
  { echo "SKIPPED: no libfaketime"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$work/bin" "$work/build"
printf '#!/bin/sh\nexit 0\n' >"$work/build/unit_tests"
cat >"$work/bin/ctest" <<EOF
#!/bin/sh
case " \$* " in
  *" --show-only=json-v1 "*)
    echo '{"tests": [{"command": ["$work/build/unit_tests", "--gtest_filter=*"]}]}' ;;
esac
exit 0
EOF
# What a ramfs held goes with it: umount -l DIR.
printf '#!/bin/sh\nrm -rf "$2"/*\n' >"$work/bin/umount"
chmod +x "$work/build/unit_tests" "$work/bin/ctest" "$work/bin/umount"

# name | what mount does | CI | status expected | a line the run must print
cases=(
  "no ramfs under CI|exit 32|true|1|clock runs FAILED: no ramfs could be mounted"
  "no ramfs elsewhere|exit 32||0|no ramfs could be mounted (root only): that part is skipped"
  "a ramfs under CI|exit 0|true|0|clock runs: TMPDIR on a ramfs"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name mount ci want line <<<"$c"
  printf '#!/bin/sh\n%s\n' "$mount" >"$work/bin/mount"
  chmod +x "$work/bin/mount"
  rm -rf "$work/tmp"
  mkdir -p "$work/tmp"
  (
    export PATH="$work/bin:$PATH" TMPDIR="$work/tmp" CI="$ci"
    # shellcheck source=../../scripts/test.sh
    . "$source_dir/scripts/test.sh"
    jobs=1
    echo "clocks to run: ${#clock_pairs[@]}"
    clock_runs "$work/build"
  ) >"$work/out" 2>&1 </dev/null
  got=$?
  ((got == want)) || fail "$name: status $got, not $want: $(cat "$work/out")"
  grep -qF -- "$line" "$work/out" || fail "$name: no line \"$line\": $(cat "$work/out")"
  clocks=$(grep -c '^clock run: .* took' "$work/out")
  all=$(sed -n 's/^clocks to run: //p' "$work/out")
  if ((want == 0)); then
    ((clocks == all && all > 0)) || fail "$name: $clocks clocks ran, not $all: $(cat "$work/out")"
  else
    ((clocks == 0)) || fail "$name: $clocks clocks ran after the failure"
    [ -z "$(ls -A "$work/tmp")" ] || fail "$name: left $(ls "$work/tmp") in TMPDIR"
  fi
done

((failures == 0)) || exit 1
echo "passed"
