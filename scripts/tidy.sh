#!/usr/bin/env bash
# clang-tidy over the tree with the committed .clang-tidy, from the compile
# database of a build. Fails when it finds anything; prints each finding once
# (a header's finding comes from every file that includes it).
# Units whose input is unchanged since they were last found clean are not checked
# again (scripts/tidy_run.py keeps that cache in ~/.cache/rdz-tidy); the full run,
# for a release or after a change of the checks' behaviour, is RDZ_TIDY_FULL=1.
# Usage: scripts/tidy.sh [build-dir] [path-regex]   (jobs: RDZ_TIDY_JOBS, default one per core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
filter=${2:-$root/(base|src|p2p|sim|tools|tests|bench)/}
"$root/scripts/deps.sh" tidy
command -v clang-tidy-14 >/dev/null || command -v clang-tidy >/dev/null || {
  echo "tidy.sh: clang-tidy not found" >&2
  exit 1
}
[ -f "$build/compile_commands.json" ] || {
  echo "tidy.sh: no $build/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 1
}
exec python3 "$root/scripts/tidy_run.py" "$build" "$root" "$filter"
