#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a short time.
# Usage: scripts/fuzz.sh [build-dir] [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
secs=${2:-15}

"$root/scripts/deps.sh" fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRDZ_FUZZ=ON -DRDZ_BUILD_BENCH=OFF "-DRDZ_SANITIZE=address;undefined"
if [ ! -f "$build/fuzzers.txt" ]; then
  echo "fuzz.sh: no fuzz targets"
  exit 0
fi
cmake --build "$build" --target fuzzers --parallel
status=0
while IFS= read -r target; do
  [ -n "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name ($secs s)"
  if ! "$target" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
      > "$build/$name.log" 2>&1; then
    echo "fuzz.sh: $name failed; see $build/$name.log"
    tail -40 "$build/$name.log"
    status=1
  fi
done < "$build/fuzzers.txt"
exit $status
