#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs the consumer
# programs (C and C++) against it out of the tree, once through the CMake package
# and once through pkg-config, against a P2P server and the camera simulator on
# loopback. The versions must agree everywhere: the SONAME, pkg-config, the CMake
# package, the header macros and the library's own answer.
# Usage: install_consumer.sh BUILD_DIR CONSUMER_DIR P2P_SERVER CAMERA_SIM PROJECT_VERSION
set -eu
build=$1 consumer=$2 server_bin=$3 sim_bin=$4 version=$5
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in include/RiDizIvo.h include/RiDizIvo_device.h lib/cmake/RiDizIvo/RiDizIvoConfig.cmake lib/cmake/RiDizIvo/RiDizIvoConfigVersion.cmake \
         lib/pkgconfig/ridizivo.pc; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libRiDizIvo.so' | head -n1)")
for l in PPCS_API PPPP_API; do
  ls "$libdir" | grep -q "$l" || { echo "missing the $l library beside the client library"; exit 1; }
done

echo "== versions (project $version)"
major=${version%%.*}
soname=$(readelf -d "$libdir/libRiDizIvo.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
[ "$soname" = "libRiDizIvo.so.$major" ] || { echo "SONAME '$soname', libRiDizIvo.so.$major expected"; exit 1; }
[ -L "$libdir/libRiDizIvo.so" ] && [ -L "$libdir/libRiDizIvo.so.$major" ] && [ -f "$libdir/libRiDizIvo.so.$version" ] \
  || { echo "the links libRiDizIvo.so -> .so.$major -> .so.$version are not all there"; ls -l "$libdir"; exit 1; }
pc_version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion ridizivo)
cmake_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$prefix/lib/cmake/RiDizIvo/RiDizIvoConfigVersion.cmake")
h=$prefix/include/RiDizIvo.h
header_version=$(for p in MAJOR MINOR PATCH; do sed -n "s/^#define QVP2P_VERSION_$p \([0-9]*\).*/\1/p" "$h"; done | paste -sd.)
header_string=$(sed -n 's/^#define QVP2P_VERSION_STRING "\(.*\)"$/\1/p' "$h")
echo "soname $soname, pkg-config $pc_version, CMake $cmake_version, header $header_version \"$header_string\""
for v in "$pc_version" "$cmake_version" "$header_version" "$header_string"; do
  [ "$v" = "$version" ] || { echo "version '$v' differs from the project's $version"; exit 1; }
done

# A P2P server on a free port in the place of every server the built-in texts name,
# and the simulator with the consumer's camera.
"$server_bin" --listen 127.0.0.1:0 --relay 127.2.0.1:0 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for() {  # file pattern count
  for _ in $(seq 1 100); do
    [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1"; cat "$1"; return 1
}
wait_for "$work/server.log" '^ready' 1
RDZ_P2P_SERVER_ADDR=$(awk '$1 == "listen" { print $2; exit }' "$work/server.log")
export RDZ_P2P_SERVER_ADDR
"$sim_bin" --devices "$consumer/devices.json" --ignore-stdin >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" '^listening' 1
uid=XXXX-740001-INSTL
export RDZ_CONSUMER_PASSWORD=install-secret-7

# Each run in a folder of its own: QVP2P_Init reads qvnet.dat beside the program.
run() {  # program
  local out=$work/run.out
  "$1" "$uid" admin >"$out" 2>&1 || { cat "$out"; exit 1; }
  grep -q "^version $version ($((major * 10000 + $(echo "$version" | cut -d. -f2) * 100 + ${version##*.})))$" "$out" \
    || { cat "$out"; echo "the program did not print version $version"; exit 1; }
  grep -q '^consumer ok$' "$out" || { cat "$out"; exit 1; }
  ! grep -q "$RDZ_CONSUMER_PASSWORD" "$out" || { echo "the password was printed"; exit 1; }
  grep -E '^(version|frames|log lines|consumer)' "$out"
}

echo "== CMake package"
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cfg.log" \
  || { cat "$work/cfg.log"; exit 1; }
grep -q "RiDizIvo_VERSION=$version" "$work/cfg.log" || { cat "$work/cfg.log"; echo "find_package gave another version"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
run "$work/cmake-build/consumer"
run "$work/cmake-build/consumer_cxx"

echo "== pkg-config"
mkdir -p "$work/pc-build"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags ridizivo)
libs=$(pkg-config --libs ridizivo)
# The .pc file must point into the prefix, wherever the prefix is.
case "$cflags $libs" in *"$prefix"*) ;; *) echo "pkg-config gave paths outside $prefix: $cflags $libs"; exit 1 ;; esac
cc -std=c99 -Wall -Wextra -Werror $cflags "$consumer/consumer.c" -o "$work/pc-build/consumer" $libs -Wl,-rpath,"$libdir"
c++ -std=c++17 -Wall -Wextra -Werror -I"$consumer" $cflags "$consumer/consumer.cpp" -o "$work/pc-build/consumer_cxx" \
  $libs -Wl,-rpath,"$libdir"
run "$work/pc-build/consumer"
run "$work/pc-build/consumer_cxx"
echo "all passed"
