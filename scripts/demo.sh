#!/usr/bin/env bash
# The main job on the built-in defaults, all on loopback: installs what is
# missing, configures and builds into build/, starts the P2P server on the
# built-in ports (relay on 127.2.0.1), then
#   1. registers a device through PPPP_API and one through PPCS_API, connects a
#      client to each (one direct, one relayed), moves data on every channel and
#      prints each session's mode and addresses;
#   2. starts the camera simulator with sim/samples/devices.json and drives a
#      PPPP and a PPCS device with the command-line host: info, set and get of a
#      configuration command, a list command and a PTZ move;
#   3. records 5 s of the simulated H.264 camera as an MP4 file (H.264 and AAC)
#      and takes a snapshot of it, downloads a recording of the simulated SD card and
#      checks its SHA-256 against the camera's file, and prints where they are (build/demo/);
#   4. starts rdz_gateway with its web console on four simulated H.264 cameras
#      (the sample's and three more), signs in once to check it, and prints the
#      console's URL and a login made for this run;
# and stops everything. With --console (or on a terminal) the console stays up
# until Ctrl-C.
#   RDZ_BUILD_DIR           build folder (default: build/)
#   RDZ_DEMO_SKIP_BUILD=1   use an existing build
#   RDZ_DEMO_HTTP           the console's address (default 127.0.0.1:8080)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RDZ_BUILD_DIR:-$root/build}
keep_console=0
[ -t 0 ] && keep_console=1
for arg in "$@"; do
  case "$arg" in
    --console) keep_console=1 ;;
    --no-wait) keep_console=0 ;;
    *) echo "usage: scripts/demo.sh [--console|--no-wait]" >&2; exit 1 ;;
  esac
done

if [ "${RDZ_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  "$root/scripts/deps.sh" linux
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target rdz_p2p_server rdz_p2p_demo rdz_camera_sim rdz_host
  # The console needs GStreamer's and libsoup's development packages; without
  # them the gateway is not a target and the demo ends before the console.
  cmake --build "$build" --target rdz_gateway 2>/dev/null || true
fi
gateway=$build/tools/rdz_gateway/rdz_gateway

server=$build/p2p/rdz_p2p_server
demo=$build/p2p/rdz_p2p_demo
camera=$build/sim/rdz_camera_sim
host=$build/tools/rdz_host/rdz_host
devices=$root/sim/samples/devices.json
for bin in "$server" "$demo" "$camera" "$host"; do
  [ -x "$bin" ] || { echo "demo: missing $bin" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Waits up to 10 s for a line matching $2 to appear $3 times (default 1) in log $1.
wait_for() {
  local log=$1 pattern=$2 count=${3:-1}
  for _ in $(seq 1 100); do
    [ "$(grep -c "$pattern" "$log" 2>/dev/null || true)" -ge "$count" ] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  echo "demo: timed out waiting for '$pattern' in $log" >&2
  exit 1
}

# The built-in server texts name fixed ports on 127.0.0.1 (32100-32113, 32120);
# the lock keeps the demo and the tests that use them apart.
exec 9>/tmp/rdz-port-p2p-builtin.lock
flock -w 120 9 || { echo "demo: the built-in P2P ports stay in use" >&2; exit 1; }

echo "== P2P server on the built-in ports, relay on 127.2.0.1"
"$server" --builtin --relay 127.2.0.1:0 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for "$work/server.log" '^ready'
echo "   rendezvous on $(grep -c '^listen' "$work/server.log") ports"
echo "   $(grep '^relay' "$work/server.log")"
echo "   the PPPP init text decodes to: $("$server" decode "$(grep -o '"pppp_init_text": "[^"]*"' "$root/settings/device-settings.json" | cut -d'"' -f4)")"

echo
echo "== P2P sessions: a PPPP device reached directly, a PPCS device through the relay"
"$demo"

echo
echo "== camera simulator with $(basename "$devices")"
"$camera" --devices "$devices" --ignore-stdin >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" '^listening' 4
sed 's/^/   /' "$work/sim.log"

# The sample devices' password; rdz_host reads it from here or prompts for it.
export RDZ_PASSWORD=123456
run() { echo; echo "\$ rdz_host $*"; "$host" "$@"; }

# A PPPP device (automatic login kind) and a PPCS device (encrypted login).
run --uid XXXX-000001-ABCDE info
run --uid TTTT-000002-BCDEF info
# The main stream's encoder record: set it, read it back.
run --uid TTTT-000002-BCDEF set --cmd 0x3102 --hex "00000000 01000000 00000000 14000000 dc050000 02000000 28000000"
run --uid TTTT-000002-BCDEF get --cmd 0x3101 --hex "00000000 01000000" --size 28
# The same on the PPPP device with the old-generation encrypted login.
run --uid XXXX-000001-ABCDE --enc 1 get --cmd 0x3101 --hex "00000000 00000000" --size 28
# A list command answered in several responses, from the relay-only device that
# takes the old-generation encrypted login and has its own user.
RDZ_PASSWORD=pass run --uid ZZZZ-000004-CDEFG --user viewer --enc 1 get --cmd 0x417C --size 1024
# A PTZ move.
run --uid XXXX-000001-ABCDE ptz --cmd 0x8101 --hex "01000000 05000000"

echo
echo "== what the P2P server saw"
"$server" status 127.0.0.1:32100 | grep -E '^(query|registered|relayed)' | sed 's/^/   /' || true

echo
echo "== media from the simulated H.264 camera"
media=$build/demo
mkdir -p "$media"
run --uid XXXX-000001-ABCDE live --seconds 5 --out "$media/camera.mp4"
run --uid XXXX-000001-ABCDE snapshot --out "$media/camera.jpg"

echo
echo "== a recording from the simulated SD card: search, download, checksum"
run --uid XXXX-000005-EFGHI search --from 2024-01-01T00:00:00 --to 2024-01-02T00:00:00
run --uid XXXX-000005-EFGHI download --file 1 --out "$media/recording-1.av"
card=$(grep -o '"folder": "[^"]*XXXX-000005[^"]*"' "$devices" | cut -d'"' -f4)
source_file=$(awk '$1 == 1 { print $2 }' "$card/index.txt")
want=$(sha256sum "$card/$source_file" | cut -d' ' -f1)
got=$(sha256sum "$media/recording-1.av" | cut -d' ' -f1)
if [ "$want" != "$got" ]; then
  echo "demo: the downloaded recording differs from the camera's file" >&2
  exit 1
fi
echo "   SHA-256 $got matches the camera's $source_file"

echo
echo "   recording: $media/camera.mp4"
echo "   snapshot:  $media/camera.jpg"
echo "   download:  $media/recording-1.av"

echo
if [ ! -x "$gateway" ]; then
  echo "== web console: skipped (rdz_gateway was not built)"
  echo
  echo "demo: done"
  exit 0
fi
echo "== the web console on four simulated H.264 cameras"
http=${RDZ_DEMO_HTTP:-127.0.0.1:8080}
# Three more H.264 cameras beside the sample's, in a simulator of their own.
cat >"$work/console-devices.json" <<JSON
{"devices": [
  {"uid": "XXXX-000011-ABCDE", "network": "pppp", "password": "123456", "stream": {"source": "h264", "width": 640, "height": 360, "audio_type": 0}},
  {"uid": "XXXX-000012-ABCDE", "network": "pppp", "password": "123456", "stream": {"source": "h264", "width": 640, "height": 360, "audio_type": 0}},
  {"uid": "XXXX-000013-ABCDE", "network": "pppp", "password": "123456", "stream": {"source": "h264", "width": 640, "height": 360, "audio_type": 0}}
]}
JSON
"$camera" --devices "$work/console-devices.json" --ignore-stdin >"$work/sim2.log" 2>&1 &
pids+=($!)
wait_for "$work/sim2.log" '^listening' 3
# A login made for this run: the password is printed below and nowhere kept.
console_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12)
umask 077
printf '%s\n' "$console_password" >"$work/console.pw"
hash=$("$gateway" hash-password --password-file "$work/console.pw")
rm -f "$work/console.pw"
cat >"$work/console.json" <<JSON
{"linger_ms": 5000,
 "console": {"users": [{"name": "operator", "role": "operator", "hash": "$hash"}]},
 "cameras": [
  {"path": "front", "uid": "XXXX-000001-ABCDE", "password_env": "RDZ_PASSWORD", "rate_control": "off"},
  {"path": "hall", "uid": "XXXX-000011-ABCDE", "password_env": "RDZ_PASSWORD", "rate_control": "off"},
  {"path": "yard", "uid": "XXXX-000012-ABCDE", "password_env": "RDZ_PASSWORD", "rate_control": "off"},
  {"path": "gate", "uid": "XXXX-000013-ABCDE", "password_env": "RDZ_PASSWORD", "rate_control": "off"}
 ]}
JSON
"$gateway" --config "$work/console.json" --listen 127.0.0.1:0 --http "$http" >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_for "$work/gateway.log" '^ready'
# One sign-in and the camera list, as the page does them.
cookies=$work/cookies.txt
curl -fsS -c "$cookies" -H 'Content-Type: application/json' \
  -d "{\"user\": \"operator\", \"password\": \"$console_password\"}" "http://$http/api/login" >/dev/null
echo "   cameras: $(curl -fsS -b "$cookies" "http://$http/api/cameras" | grep -o '"id":"[^"]*"' | cut -d'"' -f4 | tr '\n' ' ')"
echo
echo "   console:  http://$http/"
echo "   login:    operator / $console_password"
echo "   (browsers give the microphone to http:// pages only on localhost and 127.0.0.1; elsewhere use --tls-cert/--tls-key)"
if [ "$keep_console" = 1 ]; then
  echo
  echo "demo: the console runs until Ctrl-C"
  trap 'echo; echo "demo: done"; exit 0' INT
  wait "${pids[-1]}" || true
else
  echo
  echo "demo: done (scripts/demo.sh --console keeps the console running)"
fi
