#!/usr/bin/env bash
# pip install of the package into a new virtual environment, offline, then a
# load of the built library through it.  Usage: pip_install.sh PACKAGE_DIR LIBRARY
set -eu
pkg=$1 lib=$2
py=$(command -v python3)
"$py" -c 'import venv, ensurepip' 2>/dev/null || { echo "no venv/ensurepip for $py"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$pkg" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
"$py" -m venv "$work/venv"
# No index is reachable here: the build backend must need nothing from one.
PIP_NO_INDEX=1 "$work/venv/bin/pip" install --disable-pip-version-check -q "$work/src"
cd "$work"
RIDIZIVO_LIBRARY=$lib "$work/venv/bin/python" - <<'PY'
import ridizivo, ridizivo.records
assert ridizivo.__file__.startswith(__import__("sys").prefix), ridizivo.__file__
lib = ridizivo.load()
assert len(lib.functions) == len(ridizivo._lib.EXPORTS) >= 45, len(lib.functions)
assert lib.functions["QVP2P_GetErrorText"](-1001) == b"invalid argument"
assert lib.functions["QVP2P_Init"](3, b"x") == -1001
print("installed", ridizivo.__version__, "from", ridizivo.__file__)
PY
