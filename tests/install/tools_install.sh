#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the programs' side of it:
# each installed program runs from the prefix and names its version, its --help
# gives its environment and exit status, the manual pages (when the build made
# them) are found by man under the prefix and render the programs' options, the
# licence, README and sample gateway configuration are in the doc directory, and
# the gateway's own check accepts the installed sample.
# Usage: tools_install.sh BUILD_DIR PROJECT_VERSION MAN_PAGES(ON|OFF)
set -eu
build=$1 version=$2 man_pages=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

echo "== versions and help"
# program: the words its --help must hold (environment variables, exit status)
declare -A want=(
  [rdz_host]="RDZ_PASSWORD RDZ_TRACE RDZ_P2P_SERVER_ADDR --log-level 130"
  [rdz_gateway]="RDZ_GATEWAY_PASSWORD_ RDZ_GATEWAY_AUTH_PASSWORD_ RDZ_P2P_SERVER_ADDR RDZ_TRACE GST_DEBUG --check-config --log-level"
  [rdz_camera_sim]="RDZ_P2P_SERVER_ADDR RDZ_P2P_DEVICE_ADDR RDZ_TRACE --devices --log-level"
  [rdz_p2p_server]="RDZ_TRACE --listen encode decode"
)
for p in "${!want[@]}"; do
  bin=$prefix/bin/$p
  [ -x "$bin" ] || fail "$p is not installed in bin"
  # From the prefix alone: the build tree's libraries are not on its path.
  got=$(cd / && env -u LD_LIBRARY_PATH "$bin" --version) || fail "$p --version failed"
  [ "$got" = "$p $version" ] || fail "$p --version printed '$got', '$p $version' expected"
  help=$("$bin" --help) || fail "$p --help failed"
  grep -qi '^ *Exit status' <<<"$help" || fail "$p --help has no exit status"
  grep -q '^ *Environment' <<<"$help" || fail "$p --help has no environment"
  for w in ${want[$p]}; do grep -qF -- "$w" <<<"$help" || fail "$p --help does not mention $w"; done
done

echo "== documents"
doc=$prefix/share/doc/RiDizIvo
for f in LICENSE README.md gateway.sample.json; do [ -s "$doc/$f" ] || fail "missing $doc/$f"; done
grep -q '^MIT License' "$doc/LICENSE" || fail "LICENSE is not the MIT licence"
grep -q 'The RiDizIvo authors' "$doc/LICENSE" || fail "LICENSE names no copyright holder"

echo "== the web console's page"
web=$prefix/share/rdz_gateway/web
for f in index.html login.html console.css console.js login.js request.js player.js ptz.js events.js talk.js \
         talk-worklet.js alaw.js icon.svg; do
  [ -s "$web/$f" ] || fail "missing $web/$f"
done
# Nothing the page loads comes from another host (an SVG's namespace is no request).
if grep -rnE "(https?:|wss?:)?//[a-z0-9.-]+\.[a-z]{2,}" "$web" | grep -v 'xmlns="http://www.w3.org/2000/svg"'; then
  fail "the console names another host"
fi

echo "== the gateway's check of the installed sample"
gw=$prefix/bin/rdz_gateway
env RDZ_GATEWAY_PASSWORD_FRONT=a RDZ_GATEWAY_PASSWORD_YARD=b RDZ_GATEWAY_AUTH_PASSWORD_YARD=c \
  "$gw" --config "$doc/gateway.sample.json" --check-config >"$work/check.out" 2>&1 \
  || { cat "$work/check.out"; fail "the gateway refused its installed sample"; }
grep -q "configuration good, 2 cameras" "$work/check.out" || { cat "$work/check.out"; fail "no verdict"; }
# The check is a real one: without the passwords it names the missing variable.
set +e
env -u RDZ_GATEWAY_PASSWORD_FRONT "$gw" --config "$doc/gateway.sample.json" --check-config >"$work/bad.out" 2>&1
rc=$?
set -e
[ "$rc" = 1 ] || { cat "$work/bad.out"; fail "check without a password ended $rc, 1 expected"; }
grep -q RDZ_GATEWAY_PASSWORD_FRONT "$work/bad.out" || { cat "$work/bad.out"; fail "the refusal names no variable"; }

echo "== the gateway routes GStreamer's lines at the chosen level"
# run_gateway NAME ARGS...: starts the installed gateway on free ports, stops it with
# SIGTERM once it is ready; its output in $work/NAME.out, its exit code in $work/NAME.rc
run_gateway() {
  local name=$1; shift
  env -u GST_DEBUG RDZ_GATEWAY_PASSWORD_FRONT=a RDZ_GATEWAY_PASSWORD_YARD=b RDZ_GATEWAY_AUTH_PASSWORD_YARD=c \
    "$gw" --config "$doc/gateway.sample.json" --listen 127.0.0.1:0 --status 127.0.0.1:0 "$@" >"$work/$name.out" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do grep -q '^ready' "$work/$name.out" && break; sleep 0.1; done
  kill -TERM "$pid"
  set +e; wait "$pid"; echo $? >"$work/$name.rc"; set -e
  grep -q '^stopped' "$work/$name.out" || { cat "$work/$name.out"; fail "$name: the gateway did not stop"; }
  [ "$(cat "$work/$name.rc")" = 0 ] || { cat "$work/$name.out"; fail "$name: ended $(cat "$work/$name.rc")"; }
  ! grep -q CRITICAL "$work/$name.out" || { cat "$work/$name.out"; fail "$name: GLib criticals"; }
}
run_gateway gwdebug --log-level debug
grep -q '^rdz_gateway: gstreamer: DEBUG' "$work/gwdebug.out" || { cat "$work/gwdebug.out"; fail "no GStreamer lines at debug"; }
run_gateway gwdefault
! grep -q 'rdz_gateway: gstreamer:' "$work/gwdefault.out" || { cat "$work/gwdefault.out"; fail "GStreamer lines by default"; }

echo "== manual pages ($man_pages)"
if [ "$man_pages" = ON ]; then
  for p in "${!want[@]}"; do
    page=$(MANPATH=$prefix/share/man man -w "$p") || fail "man -w $p finds no page under the prefix"
    [ "$page" = "$prefix/share/man/man1/$p.1" ] || fail "man -w $p gave $page"
    MANWIDTH=100 man -l "$page" >"$work/$p.txt" 2>"$work/$p.err" || { cat "$work/$p.err"; fail "man -l $p failed"; }
    grep -q -- "--version" "$work/$p.txt" || fail "the page of $p lists no --version"
    grep -q "RiDizIvo $version" "$work/$p.txt" || fail "the page of $p names no version $version"
  done
  grep -q -- "--log-level" "$work/rdz_host.txt" || fail "the page of rdz_host lists no --log-level"
  grep -q "RDZ_PASSWORD" "$work/rdz_host.txt" || fail "the page of rdz_host names no RDZ_PASSWORD"
  grep -q -- "--check-config" "$work/rdz_gateway.txt" || fail "the page of rdz_gateway lists no --check-config"
else
  [ ! -d "$prefix/share/man/man1" ] || fail "manual pages installed though the build made none"
fi
echo "ok"
