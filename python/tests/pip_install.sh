#!/usr/bin/env bash
# pip install of the package into a new virtual environment, offline, built by
# flit_core (Debian's, no build isolation), then loads of the library through it:
#   1. named by RIDIZIVO_LIBRARY;
#   2. from an installed prefix (cmake --install) found through pkg-config with
#      PKG_CONFIG_PATH naming the prefix's lib/pkgconfig, and no variable of ours;
#   3. with the package installed into that prefix itself (pip --prefix), found
#      beside the package with no variable at all.
# Usage: pip_install.sh PACKAGE_DIR LIBRARY [BUILD_DIR]
set -eu
pkg=$(realpath "$1") lib=$(realpath "$2") build=${3:+$(realpath "$3")}
py=""
for c in "$(command -v python3 || true)" /usr/bin/python3; do
  [ -n "$c" ] && [ -x "$c" ] || continue
  if "$c" -c 'import venv, ensurepip, flit_core' 2>/dev/null; then py=$c; break; fi
done
[ -n "$py" ] || { echo "no python3 with venv, ensurepip and flit_core (Debian: flit)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$pkg" "$work/src"
rm -rf "$work/src/build" "$work/src/dist" "$work/src"/*.egg-info
"$py" -m venv "$work/venv"
# Only flit_core on the path of the build, not the whole of the system's packages.
mkdir "$work/backend"
ln -s "$("$py" -c 'import flit_core, os; print(os.path.dirname(flit_core.__file__))')" "$work/backend/flit_core"
pip_install() {
  PIP_NO_INDEX=1 PYTHONPATH="$work/backend" "$work/venv/bin/pip" install --disable-pip-version-check \
    --no-build-isolation -q "$@"
}
pip_install "$work/src"
cd "$work"
# Nothing of the build's environment may point at the library from here on.
unset RIDIZIVO_LIBRARY RDZ_BUILD_DIR PKG_CONFIG_PATH LD_LIBRARY_PATH
RIDIZIVO_LIBRARY=$lib "$work/venv/bin/python" - <<'PY'
import sys, importlib.metadata as md
import ridizivo, ridizivo.records
assert ridizivo.__file__.startswith(sys.prefix), ridizivo.__file__
lib = ridizivo.load()
assert len(lib.functions) == len(ridizivo._lib.EXPORTS) >= 45, len(lib.functions)
assert lib.functions["QVP2P_GetErrorText"](-1001) == b"invalid argument"
assert lib.functions["QVP2P_Init"](3, b"x") == -1001
meta = md.metadata("ridizivo")
# flit_core 3.8 records the licence by its classifier only; later ones also write License.
assert meta["License"] in (None, "Proprietary"), meta["License"]
assert "License :: Other/Proprietary License" in meta.get_all("Classifier"), meta.get_all("Classifier")
assert "Typing :: Typed" in meta.get_all("Classifier")
import pathlib
assert (pathlib.Path(ridizivo.__file__).parent / "py.typed").is_file()
print("installed", ridizivo.__version__, "from", ridizivo.__file__)
PY
[ -n "$build" ] || { echo "no build folder given: the installed-prefix loads are not run"; exit 0; }

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name ridizivo.pc | head -n1)")
[ -f "$pcdir/ridizivo.pc" ] || { echo "cmake --install put no ridizivo.pc under $prefix"; exit 1; }
check_prefix='
import os, sys, ridizivo
lib = ridizivo.load()
want = os.path.realpath(sys.argv[1])
assert os.path.realpath(lib.path).startswith(want + os.sep), (lib.path, want)
assert ridizivo.library_version_text() == "%d.%d.%d" % ridizivo.library_version(), ridizivo.library_version()
print("found", lib.path)
'
if command -v pkg-config >/dev/null; then
  PKG_CONFIG_PATH=$pcdir "$work/venv/bin/python" -c "$check_prefix" "$prefix"
else
  echo "no pkg-config: the PKG_CONFIG_PATH load is not run"
fi
# The package installed beside the library: found with no variable set.
pip_install --prefix "$prefix" "$work/src"
site=$(find "$prefix" -path '*-packages/ridizivo/__init__.py' | head -n1)
[ -n "$site" ] || { echo "pip --prefix put no ridizivo under $prefix"; exit 1; }
# PYTHONPATH only tells this interpreter where the prefix's site-packages are.
PYTHONPATH=$(dirname "$(dirname "$site")") /usr/bin/env -u RIDIZIVO_LIBRARY "$work/venv/bin/python" \
  -c "$check_prefix" "$prefix"
