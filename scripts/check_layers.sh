#!/usr/bin/env bash
# Checks the include layering and the ban on unbounded string calls.
#   The floors of the client library, lowest first: base and proto; security;
#   uidservice; transport; session; media; api. A floor includes only its own
#   folder and lower floors (src/<floor>/ as "<floor>/x.h"), never a higher one.
#   base/       includes only base/ and the generated settings
#   p2p/        includes nothing of src/ (the client library)
#   sim/, tools/  include no header of src/: only the public headers, base/,
#               proto/ and their own code (the simulator also the crypto context,
#               security/p2p_crypto.h)
#   src/        includes nothing of sim/, tools/, tests/ or bench/, and nothing as
#               "src/..." (the floors' include paths do not hold the root)
# and no source calls strcpy, strcat, sprintf, vsprintf or gets.
# Usage: scripts/check_layers.sh [tree]   (default: the tree this script is in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
fail=0
report() { printf '%s\n' "$*" >&2; fail=1; }
# The folders of these that exist here (a partial tree is checked as far as it goes).
present() { local d; for d in "$@"; do if [ -d "$d" ]; then echo "$d"; fi; done; }

# The floors of src/ in order; each may include the ones before it.
floors=(security uidservice transport session media api)
floor_rank() {
  local i
  for i in "${!floors[@]}"; do [ "${floors[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}

# An include of a higher floor from src/<floor>/.
for floor in "${floors[@]}"; do
  [ -d "src/$floor" ] || continue
  own=$(floor_rank "$floor")
  while IFS= read -r hit; do
    inc=${hit#*#include \"}; target=${inc%%/*}
    rank=$(floor_rank "$target")
    if [ "$rank" -gt "$own" ]; then
      report "layering: src/$floor/ includes the higher floor $target/: $hit"
    fi
  done < <(grep -rnoE '#include "[a-z_]+/[^"]+"' "src/$floor" || true)
done

# An include that resolves to a file under src/ (and not to one of the folder's own).
includes_of_src() {
  local dir=$1; shift
  [ -d "$dir" ] || return 0
  grep -rnoE '#include "[^"]+"' "$dir" | while IFS= read -r hit; do
    local file=${hit%%:*}
    local inc=${hit#*#include \"}; inc=${inc%\"}
    # "src/..." reaches the client library through the root, whatever else it names.
    if [ "${inc%%/*}" = src ]; then echo "$hit"; continue; fi
    local own=0
    [ -e "$(dirname "$file")/$inc" ] && own=1
    for root in "$@"; do [ -e "$root/$inc" ] && own=1; done
    if [ "$own" -eq 0 ] && [ -e "src/$inc" ]; then echo "$hit"; fi
  done
}
while IFS= read -r line; do report "layering: base/ includes the client library: $line"; done < <(
  includes_of_src base .)
while IFS= read -r line; do report "layering: p2p/ includes the client library: $line"; done < <(
  includes_of_src p2p p2p p2p/include .)
# The simulator shares the crypto context with the client (it speaks the same
# cipher); nothing else of src/.
while IFS= read -r line; do report "layering: sim/ includes the client library: $line"; done < <(
  includes_of_src sim sim . | grep -vE '#include "security/p2p_crypto\.h"$' || true)
for tool in $(present tools/*/); do
  tool=${tool%/}
  while IFS= read -r line; do report "layering: tools/ includes the client library: $line"; done < <(
    includes_of_src "$tool" "$tool" tools .)
done
while IFS= read -r line; do report "layering: base/ reaches up: $line"; done < <(
  grep -rnE '#include "(core|server|sim|tests|tools)/' $(present base) /dev/null || true)
while IFS= read -r line; do report "layering: src/ includes a program or test: $line"; done < <(
  grep -rnE '#include "(src|sim|tools|tests|bench)/|#include "(camera_sim|fake_p2p|scripted_device)\.h"' \
    $(present src) /dev/null || true)

# Unbounded string calls: a word boundary before the name, an opening parenthesis after it.
while IFS= read -r line; do report "unbounded string call: $line"; done < <(
  grep -rnE '(^|[^A-Za-z0-9_:.>])(strcpy|strcat|sprintf|vsprintf|gets)[[:space:]]*\(' \
    --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' \
    $(present base src p2p sim tools tests bench) /dev/null | grep -vE '^\S+:[0-9]+:\s*//' || true)

if [ "$fail" -ne 0 ]; then exit 1; fi
echo "layering and string-call checks passed"
