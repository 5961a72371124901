#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs the suite.
# Usage: scripts/test.sh [build-dir]   (extra CMake options in RDZ_CMAKE_ARGS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

"$root/scripts/deps.sh" linux faults
# Without the npm registry the suite still runs, the browser tests skipped; in CI
# they must run.
if ! "$root/scripts/browser_deps.sh"; then
  [ "${CI:-}" = true ] && { echo "test.sh: the browser tests' npm packages did not install" >&2; exit 1; }
  echo "warning: the browser tests' npm packages did not install; those tests will be skipped" >&2
fi
# shellcheck source=scripts/build_env.sh
. "$root/scripts/build_env.sh"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRDZ_WERROR=ON "${rdz_launcher[@]}" \
  ${RDZ_CMAKE_ARGS:-}
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" ${RDZ_CTEST_ARGS:-}
