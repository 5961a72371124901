#!/usr/bin/env bash
# rdz_host download --out FILE.mp4|.mkv and convert end to end: the simulator's SD
# card through our P2P libraries and server on loopback; each file checked with
# ffprobe against what the recording holds; damaged inputs on the command line.
# Usage: host_convert_e2e.sh P2P_SERVER CAMERA_SIM RDZ_HOST DEVICES_JSON
set -u
server_bin=$1 sim_bin=$2 host_bin=$3 devices=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
for tool in ffprobe python3; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done

wait_for() {  # FILE PATTERN COUNT: for at most 60 s
  for _ in $(seq 1 600); do
    [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1"; cat "$1"; return 1
}

"$server_bin" --listen 127.0.0.1:0 --relay 127.2.0.1:0 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for "$work/server.log" '^ready' 1 || exit 1
RDZ_P2P_SERVER_ADDR=$(awk '$1 == "listen" { print $2; exit }' "$work/server.log")
export RDZ_P2P_SERVER_ADDR
sed "s|@CARD@|$work/card|; s|@CARD2@|$work/card2|; s|@CARD3@|$work/card3|" "$devices" >"$work/devices.json"
"$sim_bin" --devices "$work/devices.json" --ignore-stdin >"$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" '^listening' 3 || exit 1

export RDZ_PASSWORD=e2e-pass-3
card=(--uid TTTT-740105-EFGHI)
closing=(--uid TTTT-740106-FGHIJ)
paced=(--uid TTTT-740107-GHIJK)
out=$work/out
mkdir -p "$out"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# json FILE KEY: a number or string of the one JSON object in FILE
json() { python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(v)' "$1" "$2"; }
frames() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
codecs() { ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$1" | tr '\n' ' '; }
# rising FILE: the video packets' time stamps rise strictly
rising() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk 'NR > 1 && $1 <= prev { bad = 1 } { prev = $1 } END { exit bad }'
}
# video_ms FILE: where the last video frame ends, in ms
video_ms() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,duration_time -of csv=p=0 "$1" |
    awk -F, '{ end = ($1 + $2) * 1000 } END { printf "%.0f\n", end }'
}
# frames_in AV: the video frames of a .av file, counted here from its 16-byte headers
frames_in() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
at = n = 0
while at + 16 <= len(d):
    flag, length = struct.unpack_from('<II', d, at)
    if flag == 0x46565848:
        n += 1
    at += 16 + length
print(n)
PY
}

"$host_bin" "${card[@]}" search --from 2024-01-01T00:00:00 --to 2024-01-02T00:00:00 --json >"$work/search.json" ||
  { fail "search"; cat "$work/search.json"; exit 1; }
ids=$(python3 -c 'import json,sys; print(" ".join(str(r["id"]) for r in json.load(open(sys.argv[1]))["records"]))' "$work/search.json")
[ "$(wc -w <<<"$ids")" -ge 3 ] || fail "search found: $ids"
duration_of() {
  python3 -c 'import json,sys; print([r["duration_ms"] for r in json.load(open(sys.argv[1]))["records"] if r["id"] == int(sys.argv[2])][0])' "$work/search.json" "$1"
}

# Every recording: download --out X.mp4 --keep-av, then convert of the kept .av to
# Matroska; both files hold every video frame of the .av and its duration.
for id in $ids; do
  mp4=$out/rec$id.mp4 mkv=$out/rec$id.mkv av=$out/rec$id.av
  if ! "$host_bin" "${card[@]}" download --file "$id" --out "$mp4" --keep-av --json >"$work/dl$id.json" 2>"$work/dl$id.err"; then
    fail "download $id --out mp4"; cat "$work/dl$id.json" "$work/dl$id.err"; continue
  fi
  [ -f "$av" ] || { fail "download $id: no kept .av"; continue; }
  ls "$out"/*.part >/dev/null 2>&1 && fail "download $id: part files left: $(ls "$out"/*.part)"
  "$host_bin" convert "$av" --out "$mkv" --json >"$work/cv$id.json" 2>"$work/cv$id.err" ||
    { fail "convert $id"; cat "$work/cv$id.json" "$work/cv$id.err"; continue; }
  want=$(frames_in "$av")
  ms=$(duration_of "$id")
  for f in "$mp4" "$mkv"; do
    got=$(frames "$f")
    [ "$got" = "$want" ] || fail "$f: $got video frames, the .av holds $want"
    rising "$f" || fail "$f: time stamps do not rise"
    end=$(video_ms "$f")
    [ "$(( end > ms ? end - ms : ms - end ))" -le 1 ] || fail "$f: video ends at $end ms, the recording lasts $ms ms"
  done
  [ "$(codecs "$mp4")" = "h264 aac " ] || fail "$mp4: codecs $(codecs "$mp4")"
  [ "$(codecs "$mkv")" = "h264 pcm_alaw " ] || fail "$mkv: codecs $(codecs "$mkv")"
  [ "$(json "$work/dl$id.json" video_frames)" = "$want" ] || fail "download $id: reports $(json "$work/dl$id.json" video_frames) frames"
  [ "$(json "$work/cv$id.json" video_frames)" = "$want" ] || fail "convert $id: reports $(json "$work/cv$id.json" video_frames) frames"
  [ "$(json "$work/cv$id.json" duration_ms)" = "$ms" ] || fail "convert $id: reports $(json "$work/cv$id.json" duration_ms) ms"
  echo "ok   recording $id: $want frames, $ms ms, in MP4 and Matroska"
done

first=$(awk '{ print $1 }' <<<"$ids")
# download --out X.mkv without --keep-av leaves no .av
"$host_bin" "${card[@]}" download --file "$first" --out "$out/only.mkv" >"$work/only.log" 2>&1 || fail "download --out mkv"
[ -f "$out/only.mkv" ] && [ ! -e "$out/only.av" ] || fail "download --out mkv: $(ls "$out"/only*)"
[ "$(codecs "$out/only.mkv")" = "h264 pcm_alaw " ] || fail "only.mkv: codecs $(codecs "$out/only.mkv")"

# A camera that closes its session in the middle of the download: nothing saved.
"$host_bin" "${closing[@]}" download --file 1 --out "$out/closed.mp4" --keep-av --stall 3 >"$work/closed.log" 2>&1
rc=$?
[ "$rc" = 2 ] || { fail "closed download: rc $rc (want 2)"; cat "$work/closed.log"; }
ls "$out"/closed* >/dev/null 2>&1 && fail "closed download left $(ls "$out"/closed*)"
grep -q 'nothing saved' "$work/closed.log" || { fail "closed download: message"; cat "$work/closed.log"; }

# Ctrl-C in the middle of a converting download (the device paces it at 20000
# bytes/s), once the kept .av holds 30000 bytes: the frames that arrived are
# finished as a file that ffprobe reads, kept under the part name, never the final one.
"$host_bin" "${paced[@]}" download --file 1 --out "$out/int.mp4" --keep-av >"$work/int.log" 2>&1 </dev/null &
int_pid=$!
for _ in $(seq 1 600); do
  [ "$(stat -c %s "$out/int.av.part" 2>/dev/null || echo 0)" -ge 30000 ] && break
  sleep 0.1
done
kill -INT "$int_pid"
wait "$int_pid"
rc=$?
if [ "$rc" != 130 ] || [ -e "$out/int.mp4" ] || [ ! -f "$out/int.mp4.part" ]; then
  fail "interrupted download: rc $rc, files $(ls "$out"/int* 2>/dev/null | tr '\n' ' ')"; cat "$work/int.log"
elif ! got=$(frames "$out/int.mp4.part") || [ "$got" -le 0 ] || [ "$got" -ge "$(frames_in "$out/rec$first.av")" ]; then
  fail "interrupted download: the part file holds '$got' frames"; cat "$work/int.log"
else
  echo "ok   interrupted download keeps a shorter whole file ($got frames) under its part name"
fi

# check NAME RC PATTERN -- COMMAND...: its exit code and a line of its output
check() {
  local name=$1 want=$2 pattern=$3; shift 4
  "$@" >"$work/check.log" 2>&1
  local rc=$?
  if [ "$rc" != "$want" ] || ! grep -Eq -- "$pattern" "$work/check.log"; then
    fail "$name: rc=$rc (want $want)"; cat "$work/check.log"; return 1
  fi
  echo "ok   $name"
}
av=$out/rec$first.av
size=$(stat -c %s "$av")
head -c $((size * 2 / 3)) "$av" >"$work/cut.av"
check "convert a cut file" 3 'record [0-9]+ at byte [0-9]+: the input ends.*kept .*cut.mp4' -- \
  "$host_bin" convert "$work/cut.av" --out "$work/cut.mp4"
[ "$(frames "$work/cut.mp4")" -gt 0 ] && [ ! -e "$work/cut.mp4.part" ] || fail "cut.mp4 is not a whole file"
{ cat "$av"; head -c 5000 /dev/urandom; } >"$work/padded.av"
check "convert a padded file" 3 "record [0-9]+ at byte $size: no frame header" -- \
  "$host_bin" convert "$work/padded.av" --out "$work/padded.mkv" --json
[ "$(frames "$work/padded.mkv")" = "$(frames_in "$av")" ] || fail "padded.mkv: $(frames "$work/padded.mkv") frames"
head -c 4000 /dev/urandom >"$work/garbage.av"
check "convert garbage" 3 'record 1 at byte 0: no frame header.*no output file' -- \
  "$host_bin" convert "$work/garbage.av" --out "$work/garbage.mp4"
ls "$work"/garbage.mp4* >/dev/null 2>&1 && fail "convert garbage left $(ls "$work"/garbage.mp4*)"
check "convert a missing file" 3 'cannot read' -- "$host_bin" convert "$work/none.av" --out "$work/none.mp4"
check "convert to another container" 1 'must end in .mp4 or .mkv' -- "$host_bin" convert "$av" --out "$work/x.avi"
check "download --keep-av without conversion" 1 'only with --out' -- \
  "$host_bin" "${card[@]}" download --file 1 --out "$work/x.av" --keep-av

if [ "$failures" -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "all passed"
