# shellcheck shell=bash
# faultlib.sh: network namespaces on one bridge, partitions and delay between them,
# processes inside them, and line-driven clients. Sourced by the fault scripts.
#
# Layout: a switch namespace holds the bridge br0; each host namespace has eth0,
# one end of a veth pair whose other end (v-NAME) is a port of br0. A delayed host
# is moved behind its own bridge with a vde hub and a wirefilter between two taps.
# Partitions are nftables tables of the bridge family in the switch namespace.
# Everything lives in namespaces this script makes, and all of it goes on exit.

FL_ID="rdzf$$"
FL_SW="$FL_ID-sw"
FL_DIR=""
FL_NS=()
FL_PIDS=()
FL_FAILED=0  # read by the scripts that source this one
export FL_FAILED
declare -A FL_IN FL_OUT FL_CLIENT_PID

fl_log() { printf '[%6.1f] %s\n' "$(fl_now_s)" "$*"; }
fl_now_s() { awk -v t="$EPOCHREALTIME" -v s="$FL_T0" 'BEGIN { printf "%.1f", t - s }'; }
FL_T0=$EPOCHREALTIME

fl_skip() {
  echo "SKIP: $*"
  exit 77
}

# A failed check: the run goes on (so every case reports) and ends non-zero.
fl_fail() {
  echo "FAIL: $*"
  FL_FAILED=1
}

# fl_expect TEXT JSON JQ-EXPRESSION: the expression must hold for the JSON.
fl_expect() {
  local text=$1 json=$2 expr=$3
  if jq -e "$expr" >/dev/null 2>&1 <<<"$json"; then
    echo "  ok: $text"
  else
    fl_fail "$text ($expr) in $json"
  fi
}

# Skips (77) unless this process may make namespaces and the tools are there.
fl_require() {
  [ "$(id -u)" -eq 0 ] || fl_skip "network namespaces need root"
  local t
  for t in ip nft vde_switch wirefilter jq setsid; do
    command -v "$t" >/dev/null 2>&1 || fl_skip "$t is not installed (scripts/deps.sh faults)"
  done
  [ -c /dev/net/tun ] || fl_skip "no /dev/net/tun for the delay taps"
  local probe="$FL_ID-probe"
  ip netns add "$probe" 2>/dev/null || fl_skip "ip netns add is not permitted here"
  if ! ip netns exec "$probe" nft -f - 2>/dev/null <<EOF; then
table bridge probe { chain cut { type filter hook forward priority 0; policy accept; ip saddr 198.18.0.1 drop; }; }
EOF
    ip netns del "$probe"
    fl_skip "nftables bridge tables are not available in a namespace"
  fi
  ip netns del "$probe"
}

# Ends what was started, namespaces last; on failure shows the logs' tails first.
fl_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local name pid ns
  for name in "${!FL_IN[@]}"; do fl_client_close "$name"; done
  for pid in "${FL_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${FL_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ((i = ${#FL_NS[@]} - 1; i >= 0; --i)); do
    ns=${FL_NS[$i]}
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  for ((i = ${#FL_NS[@]} - 1; i >= 0; --i)); do ip netns del "${FL_NS[$i]}" 2>/dev/null; done
  if [ -n "$FL_DIR" ] && [ -d "$FL_DIR" ]; then
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
      for f in "$FL_DIR"/*.log; do
        [ -s "$f" ] || continue
        echo "---- $(basename "$f") (last lines)"
        tail -n 15 "$f"
      done
    fi
    rm -rf "$FL_DIR"
  fi
  exit "$rc"
}

fl_setup() {
  FL_DIR=$(mktemp -d /tmp/rdz-faults.XXXXXX)
  trap fl_cleanup EXIT
  trap 'exit 130' INT TERM
  ip netns add "$FL_SW"
  FL_NS+=("$FL_SW")
  ip -n "$FL_SW" link set lo up
  ip -n "$FL_SW" link add br0 type bridge stp_state 0 forward_delay 0
  ip -n "$FL_SW" link set br0 up
}

# fl_host NAME ADDR/PREFIX...: a namespace $FL_ID-NAME with eth0 on the bridge.
fl_host() {
  local name=$1 ns="$FL_ID-$1" a
  shift
  ip netns add "$ns"
  FL_NS+=("$ns")
  ip -n "$ns" link set lo up
  ip link add eth0 netns "$ns" type veth peer name "v-$name" netns "$FL_SW"
  ip -n "$FL_SW" link set "v-$name" master br0 up
  for a in "$@"; do ip -n "$ns" addr add "$a" dev eth0; done
  ip -n "$ns" link set eth0 up
}

fl_ns() { echo "$FL_ID-$1"; }

# fl_delay NAME MS JITTER: every packet to and from host NAME waits MS +- JITTER ms
# (both directions, so a round trip through it gains about twice MS).
fl_delay() {
  local name=$1 ms=$2 jitter=$3 sock="$FL_DIR/vde-$1"
  local x=(ip -n "$FL_SW")
  "${x[@]}" link add "bd-$name" type bridge stp_state 0 forward_delay 0
  "${x[@]}" link set "bd-$name" up
  "${x[@]}" link set "v-$name" master "bd-$name"
  "${x[@]}" tuntap add dev "ta-$name" mode tap
  "${x[@]}" tuntap add dev "tb-$name" mode tap
  "${x[@]}" link set "ta-$name" master "bd-$name" up
  "${x[@]}" link set "tb-$name" master br0 up
  ip netns exec "$FL_SW" vde_switch --daemon --hub --tap "ta-$name" --sock "$sock" \
    --pidfile "$FL_DIR/vde-$name.pid" </dev/null >"$FL_DIR/vde-$name.log" 2>&1
  # wirefilter ends at the end of its input: a sleeping writer keeps it open.
  ip netns exec "$FL_SW" setsid -f sh -c "sleep infinity | wirefilter -v $sock:tap://tb-$name -d $ms+$jitter" \
    </dev/null >"$FL_DIR/wirefilter-$name.log" 2>&1
}

# fl_partition NAME "ADDR,..." "ADDR,...": drops IPv4 between the two sets, both ways.
fl_partition() {
  local name=$1 a=$2 b=$3
  ip netns exec "$FL_SW" nft -f - <<EOF || fl_fail "partition $name could not be set"
table bridge p_$name {
  chain cut {
    type filter hook forward priority 0; policy accept;
    ip saddr { $a } ip daddr { $b } drop
    ip saddr { $b } ip daddr { $a } drop
  }
}
EOF
}

fl_heal() { ip netns exec "$FL_SW" nft delete table bridge "p_$1" || fl_fail "partition $1 could not be healed"; }

# fl_spawn NAME HOST CMD...: runs CMD in host HOST's namespace, output in NAME.log.
fl_spawn() {
  local name=$1 host=$2
  shift 2
  ip netns exec "$(fl_ns "$host")" "$@" </dev/null >"$FL_DIR/$name.log" 2>&1 &
  FL_PIDS+=("$!")
}

# fl_wait_log NAME PATTERN SECONDS: waits for a line of NAME.log.
fl_wait_log() {
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    grep -q -- "$2" "$FL_DIR/$1.log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# fl_client NAME HOST CMD...: a line-driven client in host HOST's namespace.
fl_client() {
  local name=$1 host=$2
  shift 2
  mkfifo "$FL_DIR/$name.in" "$FL_DIR/$name.out"
  ip netns exec "$(fl_ns "$host")" "$@" <"$FL_DIR/$name.in" >"$FL_DIR/$name.out" 2>"$FL_DIR/$name.log" &
  FL_CLIENT_PID[$name]=$!
  local w r
  exec {w}>"$FL_DIR/$name.in"
  exec {r}<"$FL_DIR/$name.out"
  FL_IN[$name]=$w
  FL_OUT[$name]=$r
}

# fl_write NAME LINE: a line to a client. A client that has gone fails the write
# instead of ending this shell by SIGPIPE, which would skip the cleanup.
fl_write() {
  (
    trap '' PIPE
    printf '%s\n' "$2" 1>&"${FL_IN[$1]}"
  ) 2>/dev/null
}

# fl_send NAME LINE / fl_recv NAME [SECONDS]: one step of several clients at once;
# fl_recv prints the answer to the line fl_send sent.
fl_send() {
  fl_write "$1" "$2"
  printf '%s\n' "$2" >>"$FL_DIR/$1.transcript.log"
}

fl_recv() {
  local name=$1 limit=${2:-90} answer
  # Called in $(...): a missing answer shows as a JSON that every check rejects.
  if ! IFS= read -r -t "$limit" answer <&"${FL_OUT[$name]}"; then
    echo "{\"no_answer\":\"$(tail -n 1 "$FL_DIR/$name.transcript.log")\"}"
    return 1
  fi
  printf '%s\n' "$answer" | tee -a "$FL_DIR/$name.transcript.log"
}

# fl_ask NAME LINE [SECONDS]: sends one line, prints the client's one-line answer.
fl_ask() {
  fl_send "$1" "$2"
  fl_recv "$1" "${3:-90}"
}

fl_client_close() {
  local name=$1
  [ -n "${FL_IN[$name]:-}" ] || return 0
  fl_write "$name" quit
  local w=${FL_IN[$name]} r=${FL_OUT[$name]}
  exec {w}>&- {r}<&-
  local pid=${FL_CLIENT_PID[$name]} end=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset "FL_IN[$name]" "FL_OUT[$name]" "FL_CLIENT_PID[$name]"
}
