#!/usr/bin/env bash
# The network fault matrix: the P2P server, the simulator's devices and hosts
# (rdz_fault_client) each in a namespace on one bridge. The baseline, delay and
# partition cases run a PPCS device with the plain login and a PPPP device with the
# encrypted one side by side, each with its own host.
#
#   netns.sh SERVER SIM CLIENT [CASE...]    cases: baseline delay partition relay server
#
# Exit 0 when every check held, 1 when one failed, 77 (skip) without root, namespaces
# or the tools. Figures are printed as "figure NAME VALUE" lines.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=faultlib.sh
source "$here/faultlib.sh"

[ $# -ge 3 ] || { echo "usage: netns.sh SERVER SIM CLIENT [CASE...]" >&2; exit 2; }
server=$1 sim=$2 client=$3
shift 3
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(baseline delay partition relay server)

# Partitions and delays of these lengths (seconds, ms).
PARTITION_S=${RDZ_FAULT_PARTITION_S:-40}
RELAY_CUT_S=${RDZ_FAULT_RELAY_CUT_S:-12}
SERVER_CUT_S=${RDZ_FAULT_SERVER_CUT_S:-12}
DELAY_MS=75      # each way on the delayed host's link: 150 ms round trip
JITTER_MS=10
RTT_MS=$((2 * DELAY_MS))
RECONNECT_MS=3000

# One /15: clients and the server in 198.18/16, devices in 198.19/16, so that a
# direct session counts as P2P rather than LAN; the relay has its own address, in
# the devices' half, so that a relayed session counts as relayed.
SRV=198.18.100.1 RELAY=198.19.100.2 DEV=198.19.0.20 CLI=198.18.0.10 CLD=198.18.0.11
UID_DIRECT=AAAA-000001-FAULT
UID_RELAY=AAAA-000002-FAULT
UID_CMDS=AAAA-000003-FAULT  # its own device: two hosts' numbers would mix in one record
UID_PPPP=SSSS-000004-FAULT  # the other network, with the encrypted login its prefix takes
# Both P2P libraries, on the devices and the hosts, use this server whatever text they hold.
SERVER_ADDR="$SRV:32100"

# The devices the baseline, delay and partition cases run side by side: the client's
# name part, UID, login word, and the part of figure names and check texts.
KINDS=(ppcs pppp)
declare -A K_UID=([ppcs]=$UID_DIRECT [pppp]=$UID_PPPP)
declare -A K_LOGIN=([ppcs]="" [pppp]=enc)
declare -A K_TAG=([ppcs]="" [pppp]=_pppp_enc)
declare -A K_WHO=([ppcs]="" [pppp]=" (PPPP, encrypted login)")

fl_require
fl_setup
fl_host srv "$SRV/15" "$RELAY/15"
fl_host dev "$DEV/15"
fl_host cli "$CLI/15"
fl_host cld "$CLD/15"
fl_delay cld "$DELAY_MS" "$JITTER_MS"

text=$("$server" encode "$SRV:32100")
cat >"$FL_DIR/devices.json" <<EOF
{"devices": [
  {"uid": "$UID_DIRECT", "network": "ppcs", "user": "admin", "password": "123456", "logins": ["plain"],
   "stream": {"source": "synthetic", "fps": 25, "frame_bytes": 1500, "gop": 25, "audio": false}},
  {"uid": "$UID_RELAY", "network": "ppcs", "user": "admin", "password": "123456", "logins": ["plain"],
   "relay_only": true,
   "stream": {"source": "synthetic", "fps": 25, "frame_bytes": 1500, "gop": 25, "audio": false}},
  {"uid": "$UID_CMDS", "network": "ppcs", "user": "admin", "password": "123456", "logins": ["plain"]},
  {"uid": "$UID_PPPP", "network": "pppp", "user": "admin", "password": "123456", "logins": ["new"],
   "stream": {"source": "synthetic", "fps": 25, "frame_bytes": 1500, "gop": 25, "audio": false}}
]}
EOF

fl_spawn server srv "$server" --listen "$SRV:32100" --relay "$RELAY:32200"
fl_wait_log server '^ready' 10 || { fl_fail "the P2P server did not start"; exit 1; }
fl_spawn sim dev env RDZ_P2P_DEVICE_ADDR="$DEV" RDZ_P2P_SERVER_ADDR="$SERVER_ADDR" \
  "$sim" --devices "$FL_DIR/devices.json" --ppcs-init-text "$text" --ignore-stdin
for want in "PPCS $UID_CMDS" "PPPP $UID_PPPP"; do
  fl_wait_log sim "listening $want" 15 || { fl_fail "the simulator did not start"; exit 1; }
done

# The round trip across the plain bridge and across the delayed link.
# The first ping also waits for ARP: it is left out.
ping_ms() {
  command -v ping >/dev/null || { echo "-1"; return; }
  ip netns exec "$(fl_ns "$1")" ping -c 1 -q "$2" >/dev/null
  ip netns exec "$(fl_ns "$1")" ping -c 5 -i 0.2 -q "$2" | awk -F/ '/^rtt/ { print $5 }'
}
rtt_plain=$(ping_ms cli "$DEV")
rtt_delayed=$(ping_ms cld "$DEV")
fl_log "ping to the device: plain ${rtt_plain} ms, delayed link ${rtt_delayed} ms"
echo "figure ping_plain_ms $rtt_plain"
echo "figure ping_delayed_ms $rtt_delayed"

# open_send NAME HOST UID [enc]: a client, initialised, its login sent.
open_send() {
  fl_client "$1" "$2" env RDZ_P2P_SERVER_ADDR="$SERVER_ADDR" "$client"
  local init
  init=$(fl_ask "$1" "init $text")
  fl_expect "$1: QVP2P_Init" "$init" '.rc == 0'
  fl_send "$1" "login $3 admin 123456${4:+ $4}"
}

# open NAME HOST UID [enc]: a client logged in to UID; its login answer in $login.
open_client() {
  open_send "$@"
  login=$(fl_recv "$1" 60)
}

# Each kind's client STAGE-KIND: all_open STAGE HOST opens them, all_ask STAGE STEP
# LINE [SECONDS] sends LINE to all of them before reading their answers, each
# kept in R[KIND,STEP].
declare -A R
all_open() {
  local k
  for k in "${KINDS[@]}"; do open_send "$1-$k" "$2" "${K_UID[$k]}" "${K_LOGIN[$k]}"; done
  for k in "${KINDS[@]}"; do R[$k,login]=$(fl_recv "$1-$k" 60); done
}
all_ask() {
  local k
  for k in "${KINDS[@]}"; do fl_send "$1-$k" "$3"; done
  for k in "${KINDS[@]}"; do R[$k,$2]=$(fl_recv "$1-$k" "${4:-90}"); done
}

# Login, command and stream figures of each kind on one host: "figure" lines and
# FIG[STAGE<tag>_*].
declare -A FIG
measure() {
  local stage=$1 host=$2 k p
  all_open "$stage" "$host"
  all_ask "$stage" cmds "cmds 20"
  all_ask "$stage" start start
  all_ask "$stage" frames "frames 75 20" 30
  all_ask "$stage" stream stream
  for k in "${KINDS[@]}"; do
    fl_client_close "$stage-$k"
    p=$stage${K_TAG[$k]}
    fl_expect "$p: login" "${R[$k,login]}" '.rc == 0 and .net == 1'
    fl_expect "$p: 20 set/get pairs, each answered once with its own number" "${R[$k,cmds]}" \
      '.pairs == 20 and .good == 20 and .stale == 0 and .crossed == 0 and .codes == {"0": 40}'
    fl_expect "$p: stream start" "${R[$k,start]}" '.rc == 0'
    fl_expect "$p: 75 frames" "${R[$k,frames]}" '.got'
    fl_expect "$p: one run, nothing lost, doubled or damaged" "${R[$k,stream]}" \
      '.runs == 1 and .lost == 0 and .doubled == 0 and .bad == 0'
    FIG[${p}_login]=$(jq .ms <<<"${R[$k,login]}")
    FIG[${p}_set]=$(jq .set_ms_median <<<"${R[$k,cmds]}")
    FIG[${p}_get]=$(jq .get_ms_median <<<"${R[$k,cmds]}")
    FIG[${p}_start]=$(jq .ms <<<"${R[$k,start]}")
    echo "figure ${p}_login_ms ${FIG[${p}_login]}"
    echo "figure ${p}_set_ms_median ${FIG[${p}_set]}"
    echo "figure ${p}_get_ms_median ${FIG[${p}_get]}"
    echo "figure ${p}_get_ms_max $(jq .get_ms_max <<<"${R[$k,cmds]}")"
    echo "figure ${p}_stream_start_ms ${FIG[${p}_start]}"
    echo "figure ${p}_75_frames_ms $(jq .ms <<<"${R[$k,frames]}")"
  done
}

# check_starts WHO EVENTS STREAM: one "stream started" per run the frames show, and
# the failure reports (event 2) that came twice at the same moment.
check_starts() {
  fl_expect "$1 host: one start event per stream run" "{\"e\":$2,\"s\":$3}" \
    '([.e.codes[] | select(. == 1)] | length) == .s.runs'
  local twice
  twice=$(jq '[range(1; .codes | length) as $i | select(.codes[$i] == 2 and .codes[$i - 1] == 2
                 and .at_ms[$i] - .at_ms[$i - 1] < 50)] | length' <<<"$2")
  echo "figure ${1}_failed_restarts_reported_twice $twice"
  [ "$twice" -eq 0 ] || echo "  note: $1 host: $twice failed restart(s) reported as event 2 twice at once"
}

case_baseline() {
  fl_log "case baseline: no fault"
  measure base cli
}

# 150 ms round trip with jitter on the host's link. Each figure must stay within
# two round trips of the delay-free one plus the delay its own round trips add: a
# command has one; a stream start three (picture record, video record, stream
# request); a login about eight (server connect and lookup, device connect and
# hello, the login, the device records; the encrypted login adds its UID check).
case_delay() {
  fl_log "case delay: ${DELAY_MS}+-${JITTER_MS} ms each way on the host's link"
  [ -n "${FIG[base_login]:-}" ] || measure base cli
  measure delayed cld
  local login_trips=8 start_trips=3 k b d
  check_within() {
    local what=$1 got=$2 base=$3 trips=$4
    local limit
    [[ $got =~ ^[0-9.]+$ && $base =~ ^[0-9.]+$ ]] || { fl_fail "delayed $what: no figure ($got, $base)"; return; }
    limit=$(awk -v b="$base" -v r="$RTT_MS" -v n="$trips" 'BEGIN { printf "%.0f", b + n * r + 2 * r }')
    if awk -v g="$got" -v l="$limit" 'BEGIN { exit !(g <= l) }'; then
      echo "  ok: delayed $what ${got} ms <= ${limit} ms (delay-free ${base} ms + $trips x $RTT_MS + 2 x $RTT_MS)"
    else
      fl_fail "delayed $what ${got} ms > ${limit} ms (delay-free ${base} ms + $trips x $RTT_MS + 2 x $RTT_MS)"
    fi
  }
  for k in "${KINDS[@]}"; do
    b=base${K_TAG[$k]} d=delayed${K_TAG[$k]}
    check_within "login${K_WHO[$k]}" "${FIG[${d}_login]}" "${FIG[${b}_login]}" "$login_trips"
    check_within "set command${K_WHO[$k]}" "${FIG[${d}_set]}" "${FIG[${b}_set]}" 1
    check_within "get command${K_WHO[$k]}" "${FIG[${d}_get]}" "${FIG[${b}_get]}" 1
    check_within "stream start${K_WHO[$k]}" "${FIG[${d}_start]}" "${FIG[${b}_start]}" "$start_trips"
    # The delay must really be there: a command takes at least one round trip.
    fl_expect "the delayed command${K_WHO[$k]} took at least one round trip" "{\"get\":${FIG[${d}_get]}}" \
      ".get >= $RTT_MS * 0.8"
  done
}

# The host loses the device (not the server) for PARTITION_S seconds: one host
# runs commands, one per kind a live stream with commands beside it.
case_partition() {
  fl_log "case partition: host and device apart for $PARTITION_S s"
  local k w p
  open_client cmd cli "$UID_CMDS"
  fl_expect "commands host: login, direct" "$login" '.rc == 0 and .net == 1'
  all_open live cli
  all_ask live reconnect "reconnect $RECONNECT_MS"
  all_ask live start start
  all_ask live first "frames 25 10"
  for k in "${KINDS[@]}"; do
    w="live host${K_WHO[$k]}"
    fl_expect "$w: login, direct" "${R[$k,login]}" '.rc == 0 and .net == 1'
    fl_expect "$w: reconnect interval" "${R[$k,reconnect]}" '.rc == 0'
    fl_expect "$w: stream start" "${R[$k,start]}" '.rc == 0'
    fl_expect "$w: first frames" "${R[$k,first]}" '.got'
  done
  fl_expect "commands host: loop" "$(fl_ask cmd "loop start")" '.rc == 0'
  all_ask live loopstart "loop start"
  for k in "${KINDS[@]}"; do fl_expect "live host${K_WHO[$k]}: loop" "${R[$k,loopstart]}" '.rc == 0'; done
  sleep 2
  fl_partition hd "$CLI" "$DEV"
  fl_log "partitioned"
  sleep "$PARTITION_S"
  all_ask live during_net net
  all_ask live during_stream stream
  fl_heal hd
  fl_log "healed"
  local loop after relogin again
  all_ask live frames "frames 50 20" 30
  sleep 3
  loop=$(fl_ask cmd "loop stop")
  all_ask live loop "loop stop"
  after=$(fl_ask cmd "cmds 5")
  all_ask live events events
  all_ask live stream stream
  all_ask live net net
  echo "  commands host during and after: $loop"
  echo "  commands host, 5 more pairs: $after"
  for k in "${KINDS[@]}"; do
    w="live host${K_WHO[$k]}" p=partition${K_TAG[$k]}
    echo "  $w commands: ${R[$k,loop]}"
    echo "  $w events: ${R[$k,events]}"
    echo "  $w stream: ${R[$k,stream]} (during: ${R[$k,during_stream]}, net during ${R[$k,during_net]}," \
      "after ${R[$k,net]})"
    fl_expect "$w: the supervisor restarted the stream through the relay while apart" "${R[$k,during_net]}" '.rc == 2'
    fl_expect "$w: frames after the partition" "${R[$k,frames]}" '.got'
    fl_expect "$w: a reconnect began, then one start per run" "${R[$k,events]}" \
      '(.codes | index(3)) != null and ([.codes[] | select(. == 1)] | length) >= 1'
    fl_expect "$w: restarted runs, nothing lost, doubled or damaged inside a run" "${R[$k,stream]}" \
      '.runs >= 2 and .lost == 0 and .doubled == 0 and .bad == 0'
    check_starts "live${K_TAG[$k]}" "${R[$k,events]}" "${R[$k,stream]}"
    # The restart's own 0x3101 can take the host's reply (the device's answers carry
    # no request number): counted, shown, not failed.
    fl_expect "$w: commands failed while the stream was down, then worked on the reopened session" \
      "${R[$k,loop]}" '.first_error_at > 0 and .ok_after_error and .stale == 0 and ([.codes[]] | add) == .pairs * 2'
    echo "figure ${p}_live_crossed_replies $(jq .crossed <<<"${R[$k,loop]}")"
    [ "$(jq .crossed <<<"${R[$k,loop]}")" = 0 ] ||
      echo "  note: $w: 0x3101 replies crossed with the stream restart's own request of that code"
    echo "figure ${p}_live_command_codes $(jq -c .codes <<<"${R[$k,loop]}")"
    echo "figure ${p}_live_events $(jq -c .codes <<<"${R[$k,events]}")"
    echo "figure ${p}_longest_frame_gap_ms $(jq .longest_gap_ms <<<"${R[$k,stream]}")"
  done
  fl_expect "commands host: no stale or crossed answer" "$loop" '.stale == 0 and .crossed == 0'
  fl_expect "commands host: errors while apart, each call answered once, known codes only" "$loop" \
    '.first_error_at > 0 and ([.codes[]] | add) == .pairs * 2
     and ([.codes | keys[] | tonumber] - [0, -1005, -1006, -1008, -1009] | length) == 0'
  echo "figure partition_command_codes $(jq -c .codes <<<"$loop")"
  echo "figure partition_commands_ok_after_heal $(jq .ok_after_error <<<"$loop")"
  echo "figure partition_after_codes $(jq -c .codes <<<"$after")"
  # Nothing reopens a broken session for commands alone: the host logs in again.
  fl_expect "commands host: logout" "$(fl_ask cmd logout)" '.rc == 0'
  relogin=$(fl_ask cmd "login $UID_CMDS admin 123456" 60)
  again=$(fl_ask cmd "cmds 5")
  fl_expect "commands host: a new login after the heal, direct" "$relogin" '.rc == 0 and .net == 1'
  fl_expect "commands host: its commands" "$again" '.good == 5 and .stale == 0 and .crossed == 0'
  all_ask live logout logout 60
  for k in "${KINDS[@]}"; do
    fl_expect "live host${K_WHO[$k]}: stop and logout after the restarts" "${R[$k,logout]}" '.rc == 0'
    fl_client_close "live-$k"
  done
  fl_client_close cmd
}

# A relay-only device; the relay's address is cut off for RELAY_CUT_S seconds.
case_relay() {
  fl_log "case relay: the relay cut for $RELAY_CUT_S s mid-stream"
  open_client relay cli "$UID_RELAY"
  fl_expect "relay host: login, relayed" "$login" '.rc == 0 and .net == 2'
  fl_expect "relay host: reconnect interval" "$(fl_ask relay "reconnect $RECONNECT_MS")" '.rc == 0'
  fl_expect "relay host: stream start" "$(fl_ask relay start)" '.rc == 0'
  fl_expect "relay host: first frames" "$(fl_ask relay "frames 25 10")" '.got'
  fl_partition relay "$CLI,$DEV" "$RELAY"
  fl_log "relay cut"
  sleep "$RELAY_CUT_S"
  local during
  during=$(fl_ask relay stream)
  fl_heal relay
  fl_log "relay back"
  local frames events stream net cmds
  frames=$(fl_ask relay "frames 50 30" 40)
  events=$(fl_ask relay events)
  stream=$(fl_ask relay stream)
  net=$(fl_ask relay net)
  cmds=$(fl_ask relay "cmds 5")
  echo "  relay host events: $events"
  echo "  relay host stream: $stream (during the cut: $during)"
  fl_expect "relay host: frames stopped during the cut" "$during" '.last_frame_age_ms > 1000'
  fl_expect "relay host: frames after the relay came back" "$frames" '.got'
  fl_expect "relay host: a reconnect began and the stream restarted" "$events" \
    '(.codes | index(3)) != null and (.codes | index(1)) != null'
  fl_expect "relay host: nothing lost, doubled or damaged inside a run" "$stream" \
    '.runs >= 2 and .lost == 0 and .doubled == 0 and .bad == 0'
  check_starts relay "$events" "$stream"
  fl_expect "relay host: relayed again" "$net" '.rc == 2'
  fl_expect "relay host: commands on the restored session" "$cmds" '.good == 5 and .stale == 0 and .crossed == 0'
  echo "figure relay_events $(jq -c .codes <<<"$events")"
  echo "figure relay_longest_frame_gap_ms $(jq .longest_gap_ms <<<"$stream")"
  fl_client_close relay
}

# The server cut off from host and device for SERVER_CUT_S seconds: the direct
# session neither notices nor loses anything.
case_server() {
  fl_log "case server: the P2P server away for $SERVER_CUT_S s"
  open_client up cli "$UID_DIRECT"
  fl_expect "host: login, direct" "$login" '.rc == 0 and .net == 1'
  fl_expect "host: reconnect interval" "$(fl_ask up "reconnect $RECONNECT_MS")" '.rc == 0'
  fl_expect "host: stream start" "$(fl_ask up start)" '.rc == 0'
  fl_expect "host: first frames" "$(fl_ask up "frames 25 10")" '.got'
  fl_expect "host: loop" "$(fl_ask up "loop start")" '.rc == 0'
  fl_partition srv "$CLI,$DEV" "$SRV,$RELAY"
  fl_log "server away"
  local before after
  before=$(fl_ask up stream)
  sleep "$SERVER_CUT_S"
  after=$(fl_ask up stream)
  local loop events net
  loop=$(fl_ask up "loop stop")
  events=$(fl_ask up events)
  net=$(fl_ask up net)
  fl_heal srv
  fl_log "server back"
  echo "  host stream before/after: $before / $after"
  echo "  host commands: $loop"
  echo "  host events: $events"
  fl_expect "host: frames went on while the server was away" "{\"b\":$before,\"a\":$after}" \
    ".a.frames >= .b.frames + 25 * ($SERVER_CUT_S - 2)"
  fl_expect "host: one run, nothing lost, doubled or damaged" "$after" \
    '.runs == 1 and .lost == 0 and .doubled == 0 and .bad == 0'
  fl_expect "host: no event but the first start" "$events" '.codes == [1]'
  fl_expect "host: every command answered, none stale" "$loop" \
    '.pairs > 0 and .good == .pairs and .stale == 0 and .crossed == 0 and (.codes | keys) == ["0"]'
  fl_expect "host: still direct" "$net" '.rc == 1'
  echo "figure server_cut_get_ms_max $(jq .get_ms_max <<<"$loop")"
  echo "figure server_cut_longest_frame_gap_ms $(jq .longest_gap_ms <<<"$after")"
  fl_client_close up
}

for c in "${cases[@]}"; do
  case "$c" in
    baseline | delay | partition | relay | server) "case_$c" ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done

fl_log "done"
if [ "$FL_FAILED" -ne 0 ]; then
  echo "fault matrix: failed"
  exit 1
fi
echo "fault matrix: passed"
exit 0
