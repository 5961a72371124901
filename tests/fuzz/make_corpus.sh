#!/usr/bin/env bash
# Rewrites the seed corpus of every fuzz target (tests/fuzz/corpus/<target>/) from
# real traffic of the camera simulator, the UID directory server and the P2P libraries,
# recorded by rdz_make_corpus in the fuzz build (its P2P server runs on a free port).
# Usage: tests/fuzz/make_corpus.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRDZ_FUZZ=ON -DRDZ_BUILD_BENCH=OFF "-DRDZ_SANITIZE=address;undefined" >/dev/null
cmake --build "$build" --target rdz_make_corpus --parallel
corpus="$root/tests/fuzz/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
"$build/tests/fuzz/rdz_make_corpus" "$corpus"
du -sh "$corpus"/*
