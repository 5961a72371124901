#!/usr/bin/env bash
# The 32-bit Windows build: cross-compiles with MinGW-w64, then runs the suite
# under Wine (headless, in a prefix inside the build folder).
# Usage: scripts/windows.sh [build-dir]   (extra CMake options in RDZ_CMAKE_ARGS,
#        extra ctest options in RDZ_CTEST_ARGS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-win32}
case "$build" in /*) ;; *) build=$root/$build ;; esac

need_apt=()
command -v i686-w64-mingw32-g++-posix >/dev/null || need_apt+=(g++-mingw-w64-i686-posix)
command -v i686-w64-mingw32-objdump >/dev/null || need_apt+=(binutils-mingw-w64-i686)
command -v wine >/dev/null || need_apt+=(wine wine32)
"$root/scripts/deps.sh" windows
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "Installing: ${need_apt[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # wine32 is an i386 package.
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo_cmd dpkg --add-architecture i386
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q "${need_apt[@]}"
fi

# shellcheck source=scripts/build_env.sh
. "$root/scripts/build_env.sh"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRDZ_WERROR=ON -DRDZ_BUILD_BENCH=OFF "${rdz_launcher[@]}" ${RDZ_CMAKE_ARGS:-}
cmake --build "$build" --parallel

# The same prefix and settings as the test launcher of the toolchain file.
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
stop_wine() { wineserver -k 2>/dev/null || true; }
# A server left over from an interrupted run in this prefix would refuse a new one.
stop_wine
trap stop_wine EXIT
# One server for the whole run spares every test program Wine's start-up; it
# outlives its last client by a minute at most, should this script be killed.
# wineboot waits until the prefix is ready.
wineserver -p60
timeout 180 wineboot -i >/dev/null
# Wine's session processes (services, devices, RPC) start with the first program
# of a session and inherit its standard handles. Started by a test, they would
# hold that test's output pipe open until the session ends, and ctest would see
# the test run into its time-out after its last case. A program kept waiting on
# its input for the whole run holds the session open, so they start here, with
# nothing of ctest's to inherit. (Its input is a pipe from this script: it ends
# with the script, or with the server's stop.)
exec {wine_keeper}> >(exec wine cmd >/dev/null 2>&1)

# The tests' own port locks live in Wine's temp folder, where the Linux suite's
# flock on /tmp/rdz-port-*.lock cannot see them: the run also holds those, so
# that the two suites on one machine never share the fixed ports. (-o: the
# lock stays with flock itself, never with a Wine process that might linger.)
uid_port=$(sed -n 's/.*kUidDirectoryPort = \([0-9]*\);.*/\1/p' "$build/generated/rdz/settings.h")
[ -n "$uid_port" ] || { echo "windows.sh: no directory port in $build/generated/rdz/settings.h" >&2; exit 1; }
# shellcheck disable=SC2086
flock -o -w 900 /tmp/rdz-port-p2p-builtin.lock flock -o -w 900 "/tmp/rdz-port-$uid_port.lock" \
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 120 ${RDZ_CTEST_ARGS:-}
