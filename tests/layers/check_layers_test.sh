#!/usr/bin/env bash
# The layering check on small planted trees: a sound tree passes, and each planted
# include across a floor or out of a program into src/ fails with its message.
# Usage: check_layers_test.sh <path of scripts/check_layers.sh>
set -euo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree with one file per floor, each including the floor below it, a tool that
# includes only the public header, base/ and its own code, and the simulator, which
# also shares the crypto context.
sound_tree() {
  local t=$1
  mkdir -p "$t/scripts" "$t/include" "$t/base" "$t/src/transport" "$t/src/session" "$t/src/media" "$t/src/api" \
           "$t/tools/host" "$t/sim"
  cp "$checker" "$t/scripts/check_layers.sh"
  echo '#pragma once' >"$t/include/RiDizIvo.h"
  echo '#pragma once' >"$t/base/os.h"
  echo '#include "base/os.h"' >"$t/src/transport/p2p_tun.h"
  echo '#include "transport/p2p_tun.h"' >"$t/src/session/session.h"
  echo '#include "session/session.h"' >"$t/src/media/live_stream.h"
  printf '#include "RiDizIvo.h"\n#include "media/live_stream.h"\n' >"$t/src/api/guard.h"
  echo '#pragma once' >"$t/tools/host/host_util.h"
  printf '#include "RiDizIvo.h"\n#include "base/os.h"\n#include "host_util.h"\n' >"$t/tools/host/main.cpp"
  mkdir -p "$t/src/security"
  echo '#pragma once' >"$t/src/security/p2p_crypto.h"
  printf '#include "RiDizIvo.h"\n#include "base/os.h"\n#include "security/p2p_crypto.h"\n' >"$t/sim/camera.cpp"
}

# case | file to plant | its include | what the checker must say
cases=(
  "session_includes_api|src/session/planted.cpp|api/guard.h|src/session/ includes the higher floor api/"
  "transport_includes_session|src/transport/planted.h|session/session.h|src/transport/ includes the higher floor session/"
  "media_includes_api|src/media/planted.cpp|api/guard.h|src/media/ includes the higher floor api/"
  "tool_includes_a_floor|tools/host/planted.cpp|session/session.h|tools/ includes the client library"
  "tool_includes_src_by_path|tools/host/planted.cpp|src/api/guard.h|tools/ includes the client library"
  "sim_includes_a_floor|sim/planted.cpp|transport/p2p_tun.h|sim/ includes the client library"
  "src_includes_by_root_path|src/media/planted.cpp|src/session/session.h|src/ includes a program or test"
)

failures=0
check() {
  local name=$1 tree=$2 want_rc=$3 want_text=$4
  local out rc=0
  out=$(bash "$tree/scripts/check_layers.sh" 2>&1) || rc=$?
  if [ "$rc" -ne "$want_rc" ] || ! grep -qF -- "$want_text" <<<"$out"; then
    printf 'FAIL %s: exit %s (want %s), output:\n%s\n' "$name" "$rc" "$want_rc" "$out"
    failures=$((failures + 1))
  else
    printf 'ok   %s\n' "$name"
  fi
}

sound_tree "$work/sound"
check sound_tree "$work/sound" 0 "layering and string-call checks passed"

for c in "${cases[@]}"; do
  IFS='|' read -r name file include text <<<"$c"
  tree=$work/$name
  sound_tree "$tree"
  printf '#include "%s"\n' "$include" >"$tree/$file"
  check "$name" "$tree" 1 "$text"
  # The message names the planted file.
  check "$name names the file" "$tree" 1 "$file"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
