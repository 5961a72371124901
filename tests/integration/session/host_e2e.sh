#!/usr/bin/env bash
# End-to-end runs of rdz_host against the P2P server and the camera simulator
# programs on loopback.  Usage: host_e2e.sh P2P_SERVER CAMERA_SIM RDZ_HOST DEVICES_JSON
set -u
server_bin=$1 sim_bin=$2 host_bin=$3 devices=$4
source "$(dirname "$0")/../host/e2e_lib.sh"
start_p2p_server "$server_bin" || exit 1
start_camera_sim "$sim_bin" "$devices" 3 || exit 1

failures=0
# check NAME EXPECTED_RC GREP_PATTERN -- COMMAND...
check() {
  local name=$1 want=$2 pattern=$3; shift 4
  "$@" >"$work/out" 2>&1 </dev/null
  local rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -Eq -- "$pattern" "$work/out"; then
    echo "FAIL $name: rc=$rc (want $want), output:"; cat "$work/out"
    failures=$((failures + 1))
    return
  fi
  if grep -q -- "e2e-pass" "$work/out"; then
    echo "FAIL $name: the password was printed"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

export RDZ_PASSWORD=e2e-pass-1
pppp=(--uid XXXX-730001-ABCDE)
ppcs=(--uid TTTT-730002-BCDEF)
plain=(--uid TTTT-730003-CDEFG)

check "info pppp" 0 'firmware: V3\.2\.1-20200315' -- "$host_bin" "${pppp[@]}" info
check "info pppp chip" 0 'chip: C9-A1' -- "$host_bin" "${pppp[@]}" info
check "info ppcs encrypted" 0 'network: 1 \(P2P\)' -- "$host_bin" "${ppcs[@]}" info
check "info enclogin" 0 'capabilities: 214 set' -- "$host_bin" "${pppp[@]}" --enc 1 info
video=00000000010000000000000014000000dc0500000200000028000000
check "set video" 0 '^ok$' -- "$host_bin" "${ppcs[@]}" set --cmd 0x3102 --hex "$video"
check "get video back" 0 "reply \(28 bytes\): $video" -- "$host_bin" "${ppcs[@]}" get --cmd 0x3101 --hex 0000000001000000 --size 28
printf '\x01\x02' >"$work/payload.bin"
check "get from file" 0 'reply \(4 bytes\): 01020304' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --file "$work/payload.bin" --size 16
check "reply too long" 2 'QVP2P_ERROR_BUF' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --file "$work/payload.bin"
check "set with reply" 0 'reply \(4 bytes\): 01020304' -- "$host_bin" "${ppcs[@]}" set --cmd 0x4105 --hex 00 --reply-size 16
check "refused" 2 'QVP2P_ERROR_RESULT' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4130 --size 8
check "ptz" 0 '^ok$' -- "$host_bin" "${pppp[@]}" ptz --cmd 0x8101 --hex 0100000002000000
check "ptz other code" 2 'QVP2P_ERROR_PARAM' -- "$host_bin" "${pppp[@]}" ptz --cmd 0x8102 --hex 01
check "explicit p2p list" 0 'network: 1' -- "$host_bin" "${ppcs[@]}" --p2p 127.0.0.1:32120 info
check "bad p2p list" 1 'p2p' -- "$host_bin" "${ppcs[@]}" --p2p 127.0.0.1 info
check "no subcommand" 1 'A subcommand is required' -- "$host_bin" "${ppcs[@]}"
check "unknown subcommand" 1 '^rdz_host: unknown subcommand "frob"; the subcommands are info, get,' -- \
  "$host_bin" "${ppcs[@]}" frob --hex 00
# Buffer sizes: refused before any allocation or network work; the bounds themselves pass.
check "size above a reply body" 1 '^rdz_host: --size: at most 5120 bytes for command 0x3101' -- \
  "$host_bin" "${ppcs[@]}" get --cmd 0x3101 --size 4000000000
check "size just above a reply body" 1 '--size: at most 5120 bytes' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --size 5121
check "size above 32 bits" 1 '--size: at most 5120 bytes' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --size 5000000000
check "size not a number" 1 'Could not convert: --size' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --size 12k
check "list size above its bound" 1 '--size: at most 1048576 bytes for command 0x417C' -- \
  "$host_bin" "${plain[@]}" get --cmd 0x417C --size 1048577
check "packet size above its bound" 1 '--size: at most 1048576 bytes for command 0x4116' -- \
  "$host_bin" "${plain[@]}" get --cmd 0x4116 --size 4000000000
check "reply size above a reply body" 1 '^rdz_host: --reply-size: at most 5120 bytes' -- \
  "$host_bin" "${ppcs[@]}" set --cmd 0x4105 --hex 00 --reply-size 4000000000
check "size of a reply body" 0 'reply \(4 bytes\): 01020304' -- \
  "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --file "$work/payload.bin" --size 5120
check "list size at its bound" 0 'records: 3' -- "$host_bin" "${plain[@]}" --enc 0 get --cmd 0x417C --size 1048576
# Login kinds: a device refuses a kind it does not speak as it refuses a wrong password;
# the message names the kind that was refused.
check "encrypted login to a plain device" 2 \
  'QVP2P_EncLogin: -1019 QVP2P_ERROR_PASSWORD: the device refused the encrypted login \(--enc 1\)\. A device that does not speak that login kind.*--enc 0 asks for the plain login' -- \
  "$host_bin" "${plain[@]}" --enc 1 info
check "plain login to an encrypted device" 2 'the device refused the plain login \(--enc 0\).*--enc 1 asks for the encrypted login' -- \
  "$host_bin" "${ppcs[@]}" --enc 0 info
check "plain login to a plain device" 0 'network: 1 \(P2P\)' -- "$host_bin" "${plain[@]}" --enc 0 info
check "unknown login kind" 1 '--enc: 2 not in \{0,1\}' -- "$host_bin" "${plain[@]}" --enc 2 info
check "bad hex" 1 'hex' -- "$host_bin" "${ppcs[@]}" set --cmd 0x3102 --hex 0g
check "missing file" 3 'cannot read' -- "$host_bin" "${ppcs[@]}" get --cmd 0x4105 --file "$work/none"
check "uncached uid" 2 'not found' -- "$host_bin" --uid QQQQ-000001-ABCDE uid
RDZ_PASSWORD=wrong check "wrong password" 2 'QVP2P_ERROR_PASSWORD' -- "$host_bin" "${pppp[@]}" info
unset RDZ_PASSWORD
check "no password source" 4 'no password' -- setsid -w "$host_bin" "${pppp[@]}" info

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "all passed"
