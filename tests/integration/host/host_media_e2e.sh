#!/usr/bin/env bash
# End-to-end runs of rdz_host's media subcommands against the P2P server and the
# camera simulator programs on loopback; the files are checked with ffprobe/ffmpeg.
# Usage: host_media_e2e.sh P2P_SERVER CAMERA_SIM RDZ_HOST DEVICES_JSON PATTERN_RGB SLACK
#   PATTERN_RGB "R G B": the simulator's test pattern mean colour; SLACK per channel.
set -u
server_bin=$1 sim_bin=$2 host_bin=$3 devices=$4
read -r want_r want_g want_b <<<"$5"
slack=$6
source "$(dirname "$0")/e2e_lib.sh"
mounted=""
exit_hooks+=('[ -n "$mounted" ] && umount "$mounted" 2>/dev/null')
for tool in ffprobe ffmpeg; do
  command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 0; }
done

start_p2p_server "$server_bin" || exit 1
# The SD card's folder lives in the work directory; the device makes its sample clips there.
card=$work/card
sed "s|@CARD@|$card|" "$devices" >"$work/devices.json"
start_camera_sim "$sim_bin" "$work/devices.json" 5 || exit 1

export RDZ_PASSWORD=e2e-pass-2
alaw=(--uid TTTT-740002-BCDEF)
g726=(--uid TTTT-740004-DEFGH)
nokey=(--uid TTTT-740003-CDEFG)
card_dev=(--uid TTTT-740005-EFGHI)
out=$work/out
mkdir -p "$out"

# A stream stop waits for the library's frame read (up to 15 s): the runs go side by side.
# start NAME COMMAND...: runs in the background; its output, process id and exit code
# land in $work/NAME.log, .pid and .rc
jobs_started=()
start() {
  local name=$1; shift
  ( "$@" >"$work/$name.log" 2>&1 </dev/null &
    echo $! >"$work/$name.pid"; wait $!; echo $? >"$work/$name.rc" ) &
  jobs_started+=($!)
}
size_at_least() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }
# interrupt NAME FILE BYTES: Ctrl-C (SIGINT) to the run NAME once FILE holds BYTES,
# that is once the run is well under way; never after a fixed time.
interrupt() {
  ( wait_until "$3 bytes in $2" size_at_least "$2" "$3" && wait_until "the pid of $1" test -s "$work/$1.pid" &&
      kill -INT "$(cat "$work/$1.pid")" ) &
  jobs_started+=($!)
}

# A file system that fills up: a small tmpfs when this user may mount one.
full=$work/full
mkdir -p "$full"
if mount -t tmpfs -o size=48k tmpfs "$full" 2>/dev/null; then
  mounted=$full
fi

start mp4 "$host_bin" "${alaw[@]}" live --seconds 3 --out "$out/live.mp4" --json
start mkv "$host_bin" "${alaw[@]}" live --seconds 3 --out "$out/live.mkv"
start g726 "$host_bin" "${g726[@]}" live --seconds 3 --out "$out/g726.mkv"
start raw "$host_bin" "${g726[@]}" live --seconds 2 --out "$out/live.h264"
start png "$host_bin" "${alaw[@]}" snapshot --out "$out/snap.png"
start jpg "$host_bin" "${g726[@]}" snapshot --out "$out/snap.jpg" --json
start nokey "$host_bin" "${nokey[@]}" live --seconds 3 --out "$out/nokey.mp4" --key-timeout 2
start nokeysnap "$host_bin" "${nokey[@]}" snapshot --out "$out/nokey.png" --key-timeout 2
[ -n "$mounted" ] && start full "$host_bin" "${alaw[@]}" live --seconds 20 --out "$full/big.mkv"
# Progress as JSON lines on stderr off a terminal; without --progress, nothing.
start progress "$host_bin" "${alaw[@]}" live --seconds 3 --out "$out/progress.mkv" --json --progress json
start progplay "$host_bin" "${card_dev[@]}" play --file 1 --seconds 2 --out "$out/progplay.h264" --json --progress json
start unknownplay "$host_bin" "${alaw[@]}" play --file 999 --out "$out/play.mp4" --key-timeout 2
start unknowndl "$host_bin" "${alaw[@]}" download --file 999 --out "$out/dl.bin" --stall 2
# Ctrl-C part-way: a recording is finished properly under its final name, a download
# keeps its part file. The card device paces its download (4000 bytes/s) and plays
# its 6 s clip in real time, so that the runs are still under way when their part
# files first hold data.
start intmp4 "$host_bin" "${alaw[@]}" live --seconds 60 --out "$out/interrupted.mp4" --json
interrupt intmp4 "$out/interrupted.mp4.part" 100000
start intmkv "$host_bin" "${g726[@]}" live --seconds 60 --out "$out/interrupted.mkv"
interrupt intmkv "$out/interrupted.mkv.part" 1
start intplay "$host_bin" "${card_dev[@]}" play --file 3 --out "$out/intplay.h264" --json
interrupt intplay "$out/intplay.h264.part" 16384
start intdl "$host_bin" "${card_dev[@]}" download --file 1 --out "$out/interrupted.av"
interrupt intdl "$out/interrupted.av.part" 1
for p in "${jobs_started[@]}"; do wait "$p"; done

failures=0
fail() { echo "FAIL $1"; [ -f "$work/$2.log" ] && cat "$work/$2.log"; failures=$((failures + 1)); }
# expect NAME RC PATTERN: the background run's exit code and output
expect() {
  local rc
  rc=$(cat "$work/$1.rc" 2>/dev/null || echo none)
  if [ "$rc" != "$2" ] || ! grep -Eq -- "$3" "$work/$1.log"; then
    fail "$1: rc=$rc (want $2)" "$1"; return 1
  fi
  return 0
}
# no_file PATH: neither the file nor its part file was left behind
no_file() {
  if [ -e "$1" ] || [ -e "$1.part" ]; then fail "$2: left $(ls "$1"* 2>/dev/null)" "$2"; return 1; fi
  return 0
}
probe() {  # FILE ENTRIES [SELECT]
  ffprobe -v error ${3:-} -show_entries "$2" -of default=noprint_wrappers=1:nokey=1 "$1" 2>&1
}
# within_one_frame FILE SECONDS: the file's duration differs from SECONDS by at
# most the longest interval between its video frames.
within_one_frame() {
  local duration gap
  duration=$(probe "$1" format=duration)
  gap=$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$1" |
        sort -g | awk 'NR > 1 { d = $1 - prev; if (d > m) m = d } { prev = $1 } END { print m + 0 }')
  awk -v d="$duration" -v want="$2" -v gap="$gap" 'BEGIN { x = d - want; if (x < 0) x = -x; exit !(gap > 0 && x <= gap) }' ||
    { echo "duration $duration, asked $2, largest frame interval $gap"; return 1; }
}
# codecs FILE "v a": the codec names of its streams, in order
codecs() { [ "$(probe "$1" stream=codec_name | tr '\n' ' ')" = "$2 " ]; }

check_recording() {  # NAME FILE CODECS
  if ! codecs "$2" "$3"; then fail "$1: codecs $(probe "$2" stream=codec_name | tr '\n' ' ') (want $3)" "$1"; return; fi
  if [ "$(probe "$2" stream=width,height -select_streams\ v:0 | tr '\n' x)" != "320x240x" ] &&
     [ "$(probe "$2" stream=width,height -select_streams\ v:0 | tr '\n' x)" != "352x288x" ]; then
    fail "$1: picture size $(probe "$2" stream=width,height | tr '\n' ' ')" "$1"; return
  fi
  within_one_frame "$2" 3 || { fail "$1: duration" "$1"; return; }
  [ -e "$2.part" ] && { fail "$1: part file left" "$1"; return; }
  # The stream control changes the camera's frame rate mid-recording; the null muxer
  # keeps the file's own time base (-enc_time_base -1), where such frames never collide.
  ffmpeg -v error -i "$2" -enc_time_base -1 -f null - 2>"$work/$1.decode" || { fail "$1: does not decode" "$1"; return; }
  [ -s "$work/$1.decode" ] && { fail "$1: decode errors: $(head -3 "$work/$1.decode")" "$1"; return; }
  echo "ok   $1"
}

expect mp4 0 '"saved":' && check_recording "live mp4" "$out/live.mp4" "h264 aac"
grep -q '"recorded_ms":3000' "$work/mp4.log" || fail "live mp4 json: recorded_ms" mp4
# faststart: the index before the media data
if [ "$(head -c 64 "$out/live.mp4" | grep -c moov)" -ne 1 ]; then fail "live mp4: moov not at the front" mp4; fi
[ "$(probe "$out/live.mp4" stream=sample_rate -select_streams\ a:0)" = 48000 ] || fail "live mp4: aac rate" mp4
expect mkv 0 'saved:' && check_recording "live mkv a-law" "$out/live.mkv" "h264 pcm_alaw"
expect g726 0 'saved:' && check_recording "live mkv g726" "$out/g726.mkv" "h264 adpcm_g726"
if expect raw 0 'saved:'; then
  if [ "$(probe "$out/live.h264" stream=codec_name)" = h264 ] && [ ! -e "$out/live.h264.part" ]; then echo "ok   live raw h264"
  else fail "live raw h264: $(probe "$out/live.h264" stream=codec_name)" raw; fi
fi

# check_progress NAME eq|le: the run's progress lines are JSON with seconds, frames
# and bytes that never go back; one at least while recording, the last one at the
# end with the recorded length and bytes that arrived, and the frames of the
# summary (eq), or at most those it received (le: live counts every frame that
# arrived, the recording only those from the first key frame).
check_progress() {
  python3 - "$work/$1.log" "$2" <<'PY' || { fail "$1: progress" "$1"; return; }
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
progress = [l for l in lines if "progress" in l]
summary = [l for l in lines if "saved" in l]
assert len(summary) == 1, summary
assert len(progress) >= 2, progress
for a, b in zip(progress, progress[1:]):
    assert all(b[k] >= a[k] for k in ("seconds", "frames", "bytes")), (a, b)
assert all(p["progress"] == "recording" for p in progress[:-1]), progress
last = progress[-1]
assert last["progress"] == "end", last
frames = summary[0]["video_frames"]
assert 0 < last["frames"] and (last["frames"] == frames if sys.argv[2] == "eq" else last["frames"] <= frames), (last, summary)
assert last["bytes"] > 0 and abs(last["seconds"] * 1000 - summary[0]["recorded_ms"]) < 10, (last, summary)
PY
  echo "ok   $1: progress as JSON lines"
}
expect progress 0 '"saved":' && check_progress progress le
expect progplay 0 '"saved":' && check_progress progplay eq
# Off a terminal the default shows no progress line.
if grep -q $'\r\|recording:\|"progress"' "$work/mkv.log"; then fail "live mkv: progress off a terminal" mkv
else echo "ok   no progress line off a terminal"; fi

# The snapshot: the configured size, and the test pattern's mean colour.
mean_rgb() {
  ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | od -An -v -tu1 |
    awk '{ for (i = 1; i <= NF; i++) { s[n % 3] += $i; n++ } } END { printf "%d %d %d\n", s[0] / (n / 3), s[1] / (n / 3), s[2] / (n / 3) }'
}
check_picture() {  # NAME FILE CODEC SIZE
  local got size r g b
  got=$(probe "$2" stream=codec_name); size=$(probe "$2" stream=width,height | tr '\n' x)
  if [ "$got" != "$3" ] || [ "$size" != "$4x" ]; then fail "$1: $got $size (want $3 $4)" "$1"; return; fi
  read -r r g b <<<"$(mean_rgb "$2")"
  for pair in "$r $want_r" "$g $want_g" "$b $want_b"; do
    set -- $pair
    local d=$(( $1 - $2 )); d=${d#-}
    if [ "$d" -gt "$slack" ]; then fail "$NAME: mean colour $r $g $b (want $want_r $want_g $want_b ±$slack)" "$NAME"; return; fi
  done
  echo "ok   $NAME ($r $g $b)"
}
NAME=png; expect png 0 'saved: .*\(320x240\)' && check_picture png "$out/snap.png" png 320x240
NAME=jpg; expect jpg 0 '"width":352,"height":288' && check_picture jpg "$out/snap.jpg" mjpeg 352x288

expect nokey 2 'no key frame arrived within 2 s' && no_file "$out/nokey.mp4" nokey && echo "ok   no key frame"
expect nokeysnap 2 'no key frame' && no_file "$out/nokey.png" nokeysnap && echo "ok   no key frame snapshot"
if [ -n "$mounted" ]; then
  expect full 3 'big.mkv failed: .*No space left on device' && no_file "$full/big.mkv" full && echo "ok   disk full"
else
  echo "skip disk full: no tmpfs can be mounted here"
fi
# The device refuses a recording id it does not have: a one-line message naming the
# refused request, and no file.
expect unknownplay 2 'QVP2P_PBControl: -1016' && no_file "$out/play.mp4" unknownplay && echo "ok   play unknown id"
expect unknowndl 2 'QVP2P_StartDownload: -1016' && no_file "$out/dl.bin" unknowndl && echo "ok   download unknown id"
# check_interrupted NAME FILE: a valid clip under its final name, with frames, shorter
# than the 60 s asked (a raw H.264 file has no duration), that decodes without
# errors; no part file.
check_interrupted() {
  local frames d
  [ -e "$2.part" ] && { fail "$1: part file left" "$1"; return; }
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
           -of default=noprint_wrappers=1:nokey=1 "$2" 2>&1)
  d=$(probe "$2" format=duration)
  if ! [ "$frames" -gt 0 ] 2>/dev/null || { [ "$d" != N/A ] && ! awk -v d="$d" 'BEGIN { exit !(d > 0 && d < 60) }'; }; then
    fail "$1: $frames video frames, $d s" "$1"; return
  fi
  ffmpeg -v error -i "$2" -enc_time_base -1 -f null - 2>"$work/$1.decode" || { fail "$1: does not decode" "$1"; return; }
  [ -s "$work/$1.decode" ] && { fail "$1: decode errors: $(head -3 "$work/$1.decode")" "$1"; return; }
  echo "ok   $1: ctrl-c finishes the file ($frames frames, $d s)"
}
expect intmp4 130 '"interrupted":true' && expect intmp4 130 '"saved":' && check_interrupted intmp4 "$out/interrupted.mp4"
expect intmkv 130 'saved: .*interrupted' && check_interrupted intmkv "$out/interrupted.mkv"
expect intplay 130 '"interrupted":true' && check_interrupted intplay "$out/intplay.h264"
# The download's part file keeps every byte that arrived: as many as the message
# says, the start of the recording's file on the card.
if expect intdl 130 'interrupted after [0-9]+ of [0-9]+ bytes; kept .*interrupted\.av\.part'; then
  kept=$(sed -nE 's/.*interrupted after ([0-9]+) of.*/\1/p' "$work/intdl.log")
  clip=$card/$(awk '$1 == 1 { print $2 }' "$card/index.txt")
  size=$(stat -c %s "$out/interrupted.av.part" 2>/dev/null || echo none)
  if [ -e "$out/interrupted.av" ]; then fail "download ctrl-c: the final name exists" intdl
  elif [ "$size" != "$kept" ] || [ "$kept" -eq 0 ] || [ "$kept" -ge "$(stat -c %s "$clip")" ]; then
    fail "download ctrl-c: part of $size bytes, message $kept, clip $(stat -c %s "$clip")" intdl
  elif ! cmp -s -n "$kept" "$out/interrupted.av.part" "$clip"; then fail "download ctrl-c: bytes differ from $clip" intdl
  else echo "ok   download ctrl-c keeps the part file ($kept bytes)"; fi
fi

# Bad arguments and files: refused before any network work, nothing left behind.
check() {  # NAME RC PATTERN -- COMMAND...
  local name=$1 want=$2 pattern=$3; shift 4
  "$@" >"$work/check.log" 2>&1 </dev/null
  local rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -Eq -- "$pattern" "$work/check.log"; then
    echo "FAIL $name: rc=$rc (want $want)"; cat "$work/check.log"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}
check "unwritable path" 3 'cannot write .*: No such file or directory' -- "$host_bin" "${alaw[@]}" live --out "$work/none/x.mp4"
no_file "$work/none/x.mp4" unwritable
check "unwritable snapshot" 3 'cannot write' -- "$host_bin" "${alaw[@]}" snapshot --out "$work/none/x.png"
check "unknown container" 1 'must end in \.mp4, \.mkv or \.h264' -- "$host_bin" "${alaw[@]}" live --out "$out/x.avi"
check "unknown picture type" 1 'must end in \.jpg' -- "$host_bin" "${alaw[@]}" snapshot --out "$out/x.gif"
printf 'RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x77\x77\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00data\x00\x00\x00\x00' >"$work/odd.wav"
check "wav unsupported" 3 'unsupported WAV format' -- "$host_bin" "${alaw[@]}" talk --wav "$work/odd.wav"
echo "not audio at all" >"$work/text.wav"
check "not a wav" 3 'is not a WAV file' -- "$host_bin" "${alaw[@]}" talk --wav "$work/text.wav"
check "missing wav" 3 'cannot read' -- "$host_bin" "${alaw[@]}" talk --wav "$work/none.wav"
check "search bad time" 1 '--from: not a time' -- "$host_bin" "${alaw[@]}" search --from 2024-02-30T00:00:00 --to 2024-03-01T00:00:00
check "play bad time" 1 '--from: not a time' -- "$host_bin" "${alaw[@]}" play --file 1 --out "$out/p.mp4" --from yesterday
no_file "$out/p.mp4" "play bad time"
check "download unwritable" 3 'cannot write' -- "$host_bin" "${alaw[@]}" download --file 1 --out "$work/none/d.bin"
check "info json" 0 '^\{"uid":"TTTT-740002-BCDEF","network":1,' -- "$host_bin" "${alaw[@]}" info --json
# The library's lines reach stderr under the program's name at the chosen level, none
# by default; FFmpeg's too.
if grep -q 'rdz_host: library:' "$work/check.log"; then echo "FAIL library lines at the default level"; cat "$work/check.log"; failures=$((failures + 1)); fi
check "library log at debug" 0 '^rdz_host: library: (debug|info): ' -- "$host_bin" --log-level debug "${alaw[@]}" info --json
check "ffmpeg log at debug" 0 '^rdz_host: ffmpeg: ' -- "$host_bin" --log-level debug "${alaw[@]}" live --seconds 1 --out "$out/log.mp4"
if grep -q 'rdz_host: ffmpeg:' "$work/mp4.log"; then fail "ffmpeg lines at the default level" mp4; fi
check "log level refused" 1 'log-level' -- "$host_bin" --log-level loud "${alaw[@]}" info
unset RDZ_PASSWORD
check "no password source" 4 'no password' -- setsid -w "$host_bin" "${alaw[@]}" snapshot --out "$out/nopass.png"
no_file "$out/nopass.png" "no password"

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "all passed"
