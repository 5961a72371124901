#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds and runs the consumer
# program against it out of the tree, once through the CMake package and once
# through pkg-config.  Usage: install_consumer.sh BUILD_DIR CONSUMER_DIR PPCS_TEXT
set -eu
build=$1 consumer=$2 ppcs_text=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in include/RiDizIvo.h lib/cmake/RiDizIvo/RiDizIvoConfig.cmake lib/pkgconfig/ridizivo.pc; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libRiDizIvo.so' -o -name 'RiDizIvo.dll' | head -n1)")
for l in PPCS_API PPPP_API; do
  ls "$libdir" | grep -q "$l" || { echo "missing the $l library beside the client library"; exit 1; }
done

# The run happens in a folder of its own: QVP2P_Init reads qvnet.dat beside the program.
echo "== CMake package"
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cfg.log" \
  || { cat "$work/cfg.log"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/cmake-build/consumer" "$ppcs_text"

echo "== pkg-config"
mkdir -p "$work/pc-build"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags ridizivo)
libs=$(pkg-config --libs ridizivo)
# The .pc file must point into the prefix, wherever the prefix is.
case "$cflags $libs" in *"$prefix"*) ;; *) echo "pkg-config gave paths outside $prefix: $cflags $libs"; exit 1 ;; esac
cc -std=c99 -Wall -Werror $cflags "$consumer/consumer.c" -o "$work/pc-build/consumer" $libs -Wl,-rpath,"$libdir"
"$work/pc-build/consumer" "$ppcs_text"
echo "all passed"
