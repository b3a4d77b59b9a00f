#!/usr/bin/env bash
# Builds in Release, runs every benchmark of the project on one core and prints one table:
# each figure, its target, met or not, and the machine's core count; then the quality
# benchmark's tables (scenes with known truth, on all cores).
# Benchmarks report; they never fail this script on a time.
#   -j N   build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${NATIVE_PACKAGES[@]}" python3

usage() { echo "usage: scripts/bench.sh [-j N]" >&2; exit 2; }
jobs=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
    case "$1" in
        -j) [ $# -ge 2 ] || usage; jobs=$2; shift ;;
        -j*) jobs=${1#-j} ;;
        *) usage ;;
    esac
    shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || usage
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DNERIO2_BUILD_TESTS=OFF \
    -DNERIO2_BUILD_BENCH=ON >/dev/null
cmake --build build-release -j "$jobs" >/dev/null

out="$PWD/build-release/bench-results"
rm -rf "$out" && mkdir -p "$out"
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)

for b in build-release/bench/bench_*; do
    [ -x "$b" ] || continue
    name=${b##*/}
    echo "running $name ..." >&2
    "${pin[@]}" "$b" --benchmark_format=json --benchmark_out="$out/$name.json" \
        --benchmark_out_format=json >/dev/null 2>"$out/$name.err" || echo "  $name failed (see $out/$name.err)" >&2
done

# Quality against ground truth: its own tables, printed at the end.
echo "running nerio2_quality_bench ..." >&2
build-release/tools/nerio2_quality_bench --threads "$(( jobs < 6 ? jobs : 6 ))" \
    >"$out/quality.txt" 2>"$out/quality.err" || echo "  nerio2_quality_bench failed (see $out/quality.err)" >&2

# Peak memory of the service process during a 6-second count at 50 Hz (2250-point scans).
measure_peak_memory() {
    local work sim_pid svc_pid sim_port svc_port
    work=$(mktemp -d)
    trap 'kill "$svc_pid" "$sim_pid" 2>/dev/null || true; rm -rf "$work"' RETURN
    build-release/sim/nerio2_sim --port 0 --scene partial-stack --loop-ms 6000 >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do grep -q 'listening on' "$work/sim.log" && break; sleep 0.05; done
    sim_port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/sim.log" | grep -o '[0-9]*$')
    svc_port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
    mkdir -p "$work/config"
    sed -e "s/\"ip\": *\"[^\"]*\"/\"ip\":\"127.0.0.1\"/" \
        -e "s/\"port\": *2368/\"port\":$sim_port/" \
        -e "s/\"mode\": *\"[^\"]*\"/\"mode\":\"tcp\"/" \
        -e "s/\"port\": *9601/\"port\":$svc_port/" examples/config/config >"$work/config/config"
    cp examples/config/speed.txt "$work/config/" 2>/dev/null || true
    (cd "$work" && exec "$OLDPWD/build-release/app/nerio2_measure" >"$work/svc.log" 2>&1) &
    svc_pid=$!
    python3 - "$svc_port" "$svc_pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 20
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1); break
    except OSError:
        if time.time() > deadline: print("peak_memory_mb=nan"); sys.exit(0)
        time.sleep(0.1)
def reply():
    buf = b""
    while not buf.endswith(b">"):
        c = s.recv(65536)
        if not c: break
        buf += c
    return buf.decode("utf-8", "replace")
s.sendall(b'{"function":"count","scan":"start","task_id":"mem","l":400,"w":300,"h":250,"maxPerLayer":8}>')
reply(); time.sleep(6)
s.sendall(b'{"function":"count","scan":"stop"}>'); print("memory run: " + reply(), file=sys.stderr); time.sleep(1)
hwm = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM")][0].split()[1]
print(f"peak_memory_mb={int(hwm)/1024:.1f}")
PY
}
peak=$(measure_peak_memory | grep -o 'peak_memory_mb=.*' | cut -d= -f2 || echo nan)

# Stop-to-reply of counts over TCP with and without 50 status requests a second on the status
# page, and whether every count still gives the stack's true count.
measure_status_load() {
    local work sim_pid svc_pid sim_port svc_port status_port
    work=$(mktemp -d)
    trap 'kill "$svc_pid" "$sim_pid" 2>/dev/null || true; rm -rf "$work"' RETURN
    # partial-stack (29 boxes) passes the scan plane 3 to 7 s into every 10 s loop.
    build-release/sim/nerio2_sim --port 0 --scene partial-stack --loop-ms 10000 \
        >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do grep -q 'listening on' "$work/sim.log" && break; sleep 0.05; done
    sim_port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/sim.log" | grep -o '[0-9]*$')
    read -r svc_port status_port < <(python3 -c 'import socket
a=socket.socket();a.bind(("127.0.0.1",0));b=socket.socket();b.bind(("127.0.0.1",0))
print(a.getsockname()[1], b.getsockname()[1])')
    mkdir -p "$work/config"
    sed -e "s/\"ip\": *\"[^\"]*\"/\"ip\":\"127.0.0.1\"/" \
        -e "s/\"port\": *2368/\"port\":$sim_port/" \
        -e "s/\"mode\": *\"[^\"]*\"/\"mode\":\"tcp\"/" \
        -e "s/\"port\": *9601/\"port\":$svc_port/" examples/config/config |
        sed -e "0,/^{/s//{\"status\": {\"port\": $status_port, \"bind\": \"127.0.0.1\"},/" \
        >"$work/config/config"
    cp examples/config/speed.txt "$work/config/" 2>/dev/null || true
    (cd "$work" && exec "$OLDPWD/build-release/app/nerio2_measure" >"$work/svc.log" 2>&1) &
    svc_pid=$!
    python3 - "$svc_port" "$status_port" "$work/svc.log" <<'PY'
import socket, statistics, sys, threading, time
port, status_port, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
deadline = time.time() + 30
while "初始化完成" not in open(log, encoding="utf-8", errors="replace").read():
    if time.time() > deadline:
        print("status_load=nan nan nan"); sys.exit(0)
    time.sleep(0.05)
# The stream started with the 2 s settle before the server came up: loop time 2 s now.
loop0 = time.time() - 2.0
s = socket.create_connection(("127.0.0.1", port), timeout=30)
buf = b""
def reply():
    global buf
    while b">" not in buf:
        c = s.recv(65536)
        if not c: raise SystemExit("service closed")
        buf += c
    r, _, buf = buf.partition(b">")
    return r.decode("utf-8", "replace")
polling = threading.Event()
stop_all = threading.Event()
polls = [0, 0]
def poller():
    while not stop_all.is_set():
        if not polling.is_set():
            time.sleep(0.01); continue
        t = time.time()
        try:
            with socket.create_connection(("127.0.0.1", status_port), timeout=5) as c:
                c.sendall(b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    d = c.recv(65536)
                    if not d: break
                    data += d
            polls[0 if data.startswith(b"HTTP/1.1 200") else 1] += 1
        except OSError:
            polls[1] += 1
        time.sleep(max(0.0, 0.02 - (time.time() - t)))
threading.Thread(target=poller, daemon=True).start()
figures = {False: [], True: []}
counts = []
loop = 1
for rnd in range(8):
    loaded = rnd % 2 == 1
    # Start 1 s into a loop, stop 9 s into it: the whole stack passes in between.
    while loop0 + loop * 10 + 1 < time.time() + 0.2: loop += 1
    time.sleep(max(0.0, loop0 + loop * 10 + 1 - time.time()))
    polling.set() if loaded else polling.clear()
    s.sendall(('{"function":"count","scan":"start","task_id":"load%d","l":400,"w":300,'
               '"h":250,"maxPerLayer":8}>' % rnd).encode()); reply()
    time.sleep(max(0.0, loop0 + loop * 10 + 9 - time.time()))
    t = time.perf_counter()
    s.sendall(b'{"function":"count","scan":"stop"}>')
    r = reply()
    figures[loaded].append((time.perf_counter() - t) * 1000)
    counts.append(r)
    loop += 1
stop_all.set()
exact = all('"count":29,' in r for r in counts)
print("status load: %d status replies, %d failed; replies: %s" % (polls[0], polls[1], counts),
      file=sys.stderr)
print("status_load=%.1f %.1f %s" % (statistics.median(figures[False]),
                                    statistics.median(figures[True]), "exact" if exact else "WRONG"))
PY
}
read -r idle_ms loaded_ms load_counts < <(measure_status_load 2>"$out/status_load.err" |
    grep -o 'status_load=.*' | cut -d= -f2 || echo "nan nan nan")

python3 - "$out" "$jobs" "$peak" "$idle_ms" "$loaded_ms" "$load_counts" <<'PY'
import json, os, statistics, sys
out, cores, peak = sys.argv[1], sys.argv[2], sys.argv[3]
idle_ms, loaded_ms, load_counts = sys.argv[4], sys.argv[5], sys.argv[6]
def num(v):
    return None if v in ("nan", "") else float(v)
res = {}
for f in os.listdir(out):
    if f.endswith(".json"):
        try:
            for b in json.load(open(os.path.join(out, f)))["benchmarks"]:
                res.setdefault(b["name"], []).append(b)
        except Exception:
            pass
def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * scale
def get(name, fn, agg=None):
    runs = [b for b in res.get(name, []) if b.get("run_type") != "aggregate"]
    if not runs: return None
    vals = [fn(b) for b in runs]
    return statistics.median(vals) if agg == "median" else vals[0]
rows = [
    ("frame decode + default filters, 2250-point scans", "scans/s", ">=", 5000,
     get("BM_FrameParser_DefaultFilters", lambda b: b.get("scans_per_s", 0))),
    ("frame decode, filters off", "scans/s", ">=", 50000,
     get("BM_FrameParser_NoFilters", lambda b: b.get("scans_per_s", 0))),
    ("save_pcd_ascii, 1,000,000 points", "points/s", ">=", 5e6,
     get("BM_SavePcdAscii/1000000", lambda b: b.get("points/s", 0))),
    ("count pipeline, 1,000,000 points", "ms", "<=", 200,
     get("BM_CountPipeline/1000000", ms)),
    ("detect_analyze_slices, 1,000,000 points, files", "ms", "<=", 600,
     get("BM_DetectAnalyzeSlices/1000000", ms)),
    ("stop-to-reply, 6 s count at 50 Hz over TCP (median)", "ms", "<=", 300,
     get("BM_StopToCountDone/manual_time/iterations:1/repeats:7", ms, "median")
     or get("BM_StopToCountDone/iterations:1/repeats:7/manual_time", ms, "median")),
    ("a count's folder and result.json before its reply", "ms", "<=", 50,
     get("BM_CountRecordBeforeReply", ms)),
    ("its evidence files after the reply, 240,000 points", "ms", "<=", 500,
     get("BM_CountEvidenceAfterReply", ms)),
    ("peak memory of the service during that request", "MB", "<=", 250,
     None if peak == "nan" else float(peak)),
    ("stop-to-reply, 8 s counts, no status requests (median)", "ms", "<=", 300, num(idle_ms)),
    ("the same with 50 status requests/s (median)", "ms", "<=",
     round(num(idle_ms) * 1.1, 1) if num(idle_ms) else 300, num(loaded_ms)),
]
print(f"\nMachine: {cores} cores; benchmarks pinned to one core (Release build)\n")
print(f"| {'what':<52} | {'figure':>20} | {'target':>14} | met |")
print(f"|{'-'*54}|{'-'*22}|{'-'*16}|-----|")
for what, unit, op, target, val in rows:
    if val is None:
        fig, met = "not measured", "?"
    else:
        fig = f"{val:,.0f} {unit}" if val >= 100 else f"{val:.1f} {unit}"
        met = "yes" if (val >= target if op == ">=" else val <= target) else "NO"
    tgt = f"{op} {target:,.0f} {unit if len(unit) < 3 else ''}".rstrip()
    print(f"| {what:<52} | {fig:>20} | {tgt:>14} | {met:^3} |")
print(f"\nCounts of the status-load run (true count 29 each): {load_counts}")
PY

echo
cat "$out/quality.txt"

# Stop-to-reply with results published to MQTT: broker up, down, and silent (its own table).
echo "running bench/mqtt_stop_to_reply.py ..." >&2
echo
# Debian's interpreter: python3-paho-mqtt and python3-jsonschema are installed for it.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" bench/mqtt_stop_to_reply.py build-release 2>"$out/mqtt.err" ||
    echo "  mqtt_stop_to_reply failed (see $out/mqtt.err)" >&2
