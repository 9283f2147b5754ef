#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in the instrumented tree that the
# sanitizer run shares (build-sanitize/, scripts/configure-instrumented.sh) and
# runs each one for a bounded time on its seed corpus. A crash or sanitizer
# report fails the run. The targets run side by side, one per core at most,
# each for the full time.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

scripts/install-deps.sh

dir=build-sanitize
scripts/configure-instrumented.sh "$dir"
cmake --build "$dir" --target fuzzers -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One target's run; its output and status go to $logs/<name>.log and .status.
fuzz_one() {
  local name=$1 bin=$2 corpus=$3 work status=0
  local seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  work=$(mktemp -d)
  # A target that makes seeds of its own (from tables of the code) writes them here.
  TALLRO_FUZZ_SEEDS="$work" "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" "${seeds[@]}" </dev/null >"$logs/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  echo "$status" >"$logs/$name.status"
}

names=()
while IFS= read -r src; do
  name=$(basename "$src" .cc)
  bin=$(find "$dir" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "$bin" ] || { echo "fuzz target $name was not built" >&2; exit 1; }
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  fuzz_one "$name" "$bin" "$(dirname "$src")/corpus/${name%_fuzz}" &
  names+=("$name")
done < <(find lib server webagent gateway -path '*/fuzz/*_fuzz.cc' | sort)
wait

failed=0
for name in "${names[@]}"; do
  echo "=== $name"
  cat "$logs/$name.log"
  status=$(cat "$logs/$name.status" 2>/dev/null || echo missing)
  if [ "$status" != 0 ]; then
    echo "fuzz target $name failed (status $status)" >&2
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "${#names[@]} fuzz target(s) ran clean"
