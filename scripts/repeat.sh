#!/usr/bin/env bash
# Runs every test of a build again and again, each pinned to a few cores, to find the
# tests that depend on the machine's speed. The suite is split into shards, each on a
# set of cores of its own (taskset), so that a run of the whole suite ten times on one
# core does not take ten times a whole suite; each shard stops at its first failure.
# Start a parallel build beside it for load (e.g. `ninja -C build-x -j 16`).
# Usage: scripts/repeat.sh [--cores K] [--repeat N] [--shards S] [--first-core C] [build-dir] [ctest args...]
#   defaults: 2 cores a shard, 10 runs, as many shards as fit on the machine, from core 0.
# Logs: BUILD/repeat-Kc/shard-I.log; a summary line per shard at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=2
repeat=10
shards=""
first=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --shards) shards=$2; shift 2 ;;
    --first-core) first=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-$root/build}
[ $# -gt 0 ] && shift
[ -n "$shards" ] || shards=$(( ($(nproc) - first) / cores ))
[ "$shards" -ge 1 ] || { echo "repeat.sh: no room for a shard of $cores cores" >&2; exit 2; }
logs=$build/repeat-${cores}c
mkdir -p "$logs"

pids=()
for ((i = 1; i <= shards; i++)); do
  from=$((first + (i - 1) * cores))
  set_=$(seq -s, "$from" $((from + cores - 1)))
  # Tests i, i+S, i+2S, ...: long and short tests spread evenly over the shards.
  taskset -c "$set_" ctest --test-dir "$build" -I "$i,,$shards" --repeat "until-fail:$repeat" --timeout 900 \
    --output-on-failure "$@" >"$logs/shard-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 1; i <= shards; i++)); do
  rc=0
  wait "${pids[$((i - 1))]}" || rc=$?
  [ "$rc" -eq 0 ] || status=1
  printf 'shard %d (%d cores, %d runs): %s\n' "$i" "$cores" "$repeat" \
    "$(grep -E 'tests passed|tests failed' "$logs/shard-$i.log" | tail -n 1)"
  grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$logs/shard-$i.log" || true
done
exit "$status"
