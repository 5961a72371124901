#!/usr/bin/env bash
# clang-tidy over the tree with the committed .clang-tidy, from the compile
# database of a build. Fails when it finds anything; prints each finding once
# (a header's finding comes from every file that includes it).
# Usage: scripts/tidy.sh [build-dir] [path-regex]   (jobs: RDZ_TIDY_JOBS, default one per core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
filter=${2:-$root/(base|src|p2p|sim|tools|tests|bench)/}
jobs=${RDZ_TIDY_JOBS:-$(nproc)}
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
[ -n "$tidy" ] || { echo "tidy.sh: run-clang-tidy not found" >&2; exit 1; }
[ -f "$build/compile_commands.json" ] || {
  echo "tidy.sh: no $build/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 1
}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$tidy" -p "$build" -j "$jobs" -quiet "$filter" >"$log" 2>&1 || status=$?
# Findings: "file:line:col: warning|error: text [check]", colours removed, once each.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "tidy.sh: $(printf '%s\n' "$findings" | wc -l) findings" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "tidy.sh: run-clang-tidy failed ($status)" >&2
  exit 1
fi
echo "tidy.sh: no findings"
