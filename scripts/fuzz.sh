#!/usr/bin/env bash
# Builds every libFuzzer target with clang (the code under test instrumented too) and
# runs each for a while (all at once, one per core), starting from its seed corpus in tests/fuzz/corpus/<target>/.
# Ends with one coverage line per target (libFuzzer's final cov/ft figures).
# Usage: scripts/fuzz.sh [--long [SECONDS]] [build-dir] [seconds-per-target]
#   default 15 s per target; --long: SECONDS (default 600) per target, for a release.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
long=""
if [ "${1:-}" = "--long" ]; then
  shift
  long=600
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then long=$1; shift; fi
fi
build=${1:-$root/build-fuzz}
secs=${long:-${2:-15}}

"$root/scripts/deps.sh" fuzz
# shellcheck source=scripts/build_env.sh
. "$root/scripts/build_env.sh"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRDZ_FUZZ=ON -DRDZ_BUILD_BENCH=OFF "-DRDZ_SANITIZE=address;undefined" "${rdz_launcher[@]}"
if [ ! -f "$build/fuzzers.txt" ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi
cmake --build "$build" --target fuzzers --parallel
# Every target runs at once, up to one per core; each writes its own log.
run_target() {  # target
  local target=$1 name corpus seeds
  name=$(basename "$target")
  rm -f "$build/$name.rc"
  corpus="$build/corpus/$name"
  seeds="$root/tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # New inputs go to the build's corpus (the first folder); the seeds stay as committed.
  if "$target" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "${dirs[@]}" \
      > "$build/$name.log" 2>&1; then
    echo 0 > "$build/$name.rc"
  else
    echo 1 > "$build/$name.rc"
  fi
}
jobs=$(nproc)
targets=()
while IFS= read -r target; do
  [ -n "$target" ] && targets+=("$target")
done < "$build/fuzzers.txt"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "== $(basename "$target") ($secs s)"
  run_target "$target" &
done
wait
status=0
summary=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat "$build/$name.rc" 2>/dev/null)" != 0 ]; then
    echo "fuzz.sh: $name failed; see $build/$name.log"
    tail -40 "$build/$name.log"
    status=1
  fi
  last=$(grep -E '^#[0-9]+.* cov: ' "$build/$name.log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$name.log" | tail -1)
  summary+=("$(printf '%-28s cov %6s  ft %7s  corp %6s  runs %10s  (%s s)' "$name" "${cov:--}" "${ft:--}" \
    "${corp:--}" "${runs:--}" "$secs")")
done
echo "== coverage"
printf '%s\n' "${summary[@]}"
exit $status
