# shellcheck shell=bash disable=SC2034
# Sourced by the build scripts, with $root set: ccache in front of the compilers when
# the machine has it (scripts/deps.sh installs it). Paths below the checkout are made
# relative and the working folder is left out of the hash, so that a second clone or
# build folder of the same tree reuses the objects of the first.
rdz_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  rdz_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
