#!/usr/bin/env bash
# Runs every benchmark of bench/ and prints one table of them all: case, our figure,
# the baseline measured in the same run, their ratio and the target; the same goes
# to a JSON file. Installs what is missing, configures and builds the benchmarks as
# scripts/test.sh does. Each benchmark's own output is kept in BUILD/bench-logs/.
# Usage: scripts/bench.sh [--quick] [--json FILE] [build-dir]
#   --quick      short runs (about a second a case), for CI
#   --json FILE  where the report goes (default BUILD/bench-report.json)
# Pin it for figures worth comparing, e.g. taskset -c 0,1 scripts/bench.sh.
# Exit status: 0, or 1 when a benchmark failed (its own exit status, or no summary).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
json=""
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --json) json=${2:?--json needs a file}; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=${build:-$root/build}
json=${json:-$build/bench-report.json}

"$root/scripts/deps.sh" linux
"$root/scripts/browser_deps.sh" || echo "warning: the browser tests' npm packages did not install; those tests will be skipped" >&2
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRDZ_WERROR=ON ${RDZ_CMAKE_ARGS:-} >/dev/null

# name, program, full arguments, quick arguments (in run order).
cases=(
  "p2p|bench/p2p/p2p_bench||0.25 1"
  "security|bench/security/bench_security||--benchmark_min_time=0.05"
  "transport|bench/transport/bench_transport_login||--iterations 5 --round-trips 200"
  "session|bench/session/bench_session||--logins 5 --round-trips 100 --seconds 0.5 --stops 1"
  "live|bench/media/bench_live||--frames 50 --seconds 1"
  "stream_ctrl|bench/media/bench_stream_ctrl||--seconds 1"
  "recordings|bench/recordings/bench_recordings||--megabytes 8 --trials 1"
  "convert|bench/recordings/bench_convert||--seconds 10 --trials 1"
  "scale|bench/scale/bench_scale||--quick"
  "gateway|bench/gateway/gateway_bench||--quick"
  "gateway_playback|bench/gateway/gateway_playback_bench||--quick"
  "console|tests/browser/console_browser_test|--gtest_also_run_disabled_tests --gtest_filter=*Bench|--gtest_also_run_disabled_tests --gtest_filter=*Bench"
  "console_media|bench/console/console_media_bench||--quick"
)
available=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
targets=()
for c in "${cases[@]}"; do
  IFS='|' read -r _ prog _ _ <<<"$c"
  t=$(basename "$prog")
  if grep -qx "$t" <<<"$available"; then targets+=("$t"); fi
done
cmake --build "$build" --parallel --target "${targets[@]}"

logs=$build/bench-logs
mkdir -p "$logs"
rm -f "$logs"/*.txt "$logs"/*.json
limit=$([ $quick = 1 ] && echo 300 || echo 1800)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r name prog full short <<<"$c"
  if [ ! -x "$build/$prog" ]; then
    echo "== $name: not built here, skipped"
    echo "skipped" >"$logs/$name.status"
    continue
  fi
  args=$full
  [ $quick = 1 ] && args=$short
  extra=()
  [ "$name" = security ] && extra=(--benchmark_out="$logs/$name.json" --benchmark_out_format=json)
  echo "== $name: $prog $args"
  rc=0
  # shellcheck disable=SC2086
  timeout "$limit" "$build/$prog" $args "${extra[@]}" 2>&1 | tee "$logs/$name.txt" || rc=${PIPESTATUS[0]}
  echo "$rc" >"$logs/$name.status"
  [ "$rc" = 0 ] || { echo "== $name: exit status $rc"; failed=1; }
done

names=()
for c in "${cases[@]}"; do names+=("${c%%|*}"); done
python3 - "$logs" "$json" "$quick" "${names[@]}" <<'EOF' || failed=1
import json, os, sys

logs, out, quick = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
order = sys.argv[4:]  # the benchmarks of the cases above, in run order
rows, problems = [], []

def security_rows(path):
    data = json.load(open(path))
    runs = {b["name"]: b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    ns = lambda b: b["real_time"] * scale.get(b.get("time_unit", "ns"), 1.0)
    found = []
    for name, b in runs.items():
        parts = name.split("/")
        if parts[0] not in ("BM_Encrypt", "BM_Decrypt") or len(parts) < 3:
            continue
        base = runs.get("BM_PlainEcbBaseline/" + parts[2])
        found.append({"case": "security: %s gen %s, %s bytes" % (parts[0][3:], parts[1], parts[2]),
                      "value": ns(b), "unit": "ns", "baseline": ns(base) if base else None,
                      "ratio": ns(b) / ns(base) if base and ns(base) else None, "target": None, "ok": None})
    return found

for name in order:
    status_file = os.path.join(logs, name + ".status")
    if not os.path.exists(status_file):
        continue
    status = open(status_file).read().strip()
    if status == "skipped":
        problems.append({"bench": name, "problem": "not built"})
        continue
    got = []
    try:
        if name == "security":
            got = security_rows(os.path.join(logs, name + ".json"))
        else:
            for line in open(os.path.join(logs, name + ".txt"), errors="replace"):
                if line.startswith("RDZ_BENCH "):
                    got = json.loads(line[len("RDZ_BENCH "):])["rows"]
    except (OSError, ValueError, KeyError) as e:
        problems.append({"bench": name, "problem": "unreadable summary: %s" % e})
    if not got:
        problems.append({"bench": name, "problem": "no summary (exit status %s)" % status})
    elif status != "0":
        problems.append({"bench": name, "problem": "exit status %s" % status})
    for r in got:
        r["bench"] = name
        rows.append(r)

def num(v):
    if v is None:
        return "-"
    a = abs(v)
    return "%.0f" % v if a >= 1000 else "%.1f" % v if a >= 100 else "%.2f" % v if a >= 1 else "%.4f" % v

def verdict(r):
    return "" if r.get("ok") is None else ("ok" if r["ok"] else "MISSED")

table = [("case", "ours", "unit", "baseline", "ratio", "target", "")]
for r in rows:
    table.append((r["case"], num(r["value"]), r["unit"] or "", num(r.get("baseline")), num(r.get("ratio")),
                  r.get("target") or "-", verdict(r)))
widths = [max(len(t[i]) for t in table) for i in range(len(table[0]))]
right = {1, 3, 4}
print()
for n, t in enumerate(table):
    print("  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(t, widths))).rstrip())
    if n == 0:
        print("  ".join("-" * w for w in widths))
missed = [r["case"] for r in rows if r.get("ok") is False]
for p in problems:
    print("bench %s: %s" % (p["bench"], p["problem"]))
if missed:
    print("targets missed%s: %d (%s)" % (" in this quick run, whose short cases prove only that the benchmarks run"
                                         if quick else "", len(missed), "; ".join(missed)))
os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
with open(out, "w") as f:
    json.dump({"mode": "quick" if quick else "full", "cases": rows, "problems": problems}, f, indent=1)
print("report: %s" % out)
sys.exit(1 if problems else 0)
EOF
exit $failed
