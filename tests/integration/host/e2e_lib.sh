# Helpers of the end-to-end scripts that run rdz_host against the P2P server and
# the camera simulator programs on loopback. Sourced. Sets work (a fresh
# directory) and pids (background programs); at exit the programs are stopped,
# the commands in exit_hooks run and the directory goes.
work=$(mktemp -d)
pids=()
exit_hooks=()
e2e_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for h in "${exit_hooks[@]}"; do eval "$h"; done
  rm -rf "$work"
}
trap e2e_cleanup EXIT

# wait_until WHAT COMMAND...: runs COMMAND every 0.1 s until it succeeds, for at most 60 s.
wait_until() {
  local what=$1; shift
  for _ in $(seq 1 600); do
    "$@" && return 0
    sleep 0.1
  done
  echo "timed out waiting for $what"; return 1
}
has_lines() { [ "$(grep -c "$2" "$1" 2>/dev/null)" -ge "$3" ]; }
wait_for() {  # file pattern count
  wait_until "'$2' in $1" has_lines "$@" || { cat "$1"; return 1; }
}

# start_p2p_server SERVER_BIN: a P2P server on a free port, in the place of every
# server the built-in texts name (the P2P libraries' RDZ_P2P_SERVER_ADDR, exported),
# so that runs go side by side.
start_p2p_server() {
  "$1" --listen 127.0.0.1:0 --relay 127.2.0.1:0 >"$work/server.log" 2>&1 &
  pids+=($!)
  wait_for "$work/server.log" '^ready' 1 || return 1
  RDZ_P2P_SERVER_ADDR=$(awk '$1 == "listen" { print $2; exit }' "$work/server.log")
  export RDZ_P2P_SERVER_ADDR
}

# start_camera_sim SIM_BIN DEVICES_JSON COUNT: the simulator with the devices,
# once it listens for all COUNT of them.
start_camera_sim() {
  "$1" --devices "$2" --ignore-stdin >"$work/sim.log" 2>&1 &
  pids+=($!)
  wait_for "$work/sim.log" '^listening' "$3"
}
