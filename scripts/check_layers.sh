#!/usr/bin/env bash
# Checks the include layering and the ban on unbounded string calls.
#   base/       includes only base/ and the generated settings
#   p2p/        includes nothing of src/ (the client library)
#   sim/        shares only proto/ and the crypto context with the client library
#   src/        includes nothing of sim/, tools/, tests/ or bench/
# and no source calls strcpy, strcat, sprintf, vsprintf or gets.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
report() { printf '%s\n' "$*" >&2; fail=1; }

# An include that resolves to a file under src/ (and not to one of the folder's own).
includes_of_src() {
  local dir=$1; shift
  grep -rnoE '#include "[^"]+"' "$dir" | while IFS= read -r hit; do
    local inc=${hit#*#include \"}; inc=${inc%\"}
    local own=0
    for root in "$@"; do [ -e "$root/$inc" ] && own=1; done
    if [ "$own" -eq 0 ] && [ -e "src/$inc" ]; then echo "$hit"; fi
  done
}
while IFS= read -r line; do report "layering: base/ includes the client library: $line"; done < <(
  includes_of_src base .)
while IFS= read -r line; do report "layering: p2p/ includes the client library: $line"; done < <(
  includes_of_src p2p p2p p2p/include .)
while IFS= read -r line; do report "layering: base/ reaches up: $line"; done < <(
  grep -rnE '#include "(core|server|sim|tests|tools)/' base || true)
while IFS= read -r line; do report "layering: sim/ reaches into the client's transport or api: $line"; done < <(
  grep -rnE '#include "(transport|api)/' sim || true)
while IFS= read -r line; do report "layering: src/ includes a program or test: $line"; done < <(
  grep -rnE '#include "(sim|tools|tests|bench)/|#include "(camera_sim|fake_p2p|scripted_device)\.h"' src || true)

# Unbounded string calls: a word boundary before the name, an opening parenthesis after it.
while IFS= read -r line; do report "unbounded string call: $line"; done < <(
  grep -rnE '(^|[^A-Za-z0-9_:.>])(strcpy|strcat|sprintf|vsprintf|gets)[[:space:]]*\(' \
    --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' \
    base src p2p sim tools tests bench | grep -vE '^\S+:[0-9]+:\s*//' || true)

if [ "$fail" -ne 0 ]; then exit 1; fi
echo "layering and string-call checks passed"
