#!/usr/bin/env bash
# One automatic check against the simulated lidar on this machine:
#   builds build/ if needed, starts nerio2_sim with a preset scene on a free loopback port,
#   prepares build/demo/ with the example configuration pointed at it, runs nerio2_measure
#   there, stops the simulator and shows the result and where the images are.
#   scripts/demo.sh [scene]     (default scene: check)
#   scripts/demo.sh --serve     TCP mode with the status page on: one count and one check,
#                               then the dashboard's address; runs until Ctrl+C. The command
#                               port and the status page's port are free ones picked at start.
# NERIO2_BUILD_DIR selects another build directory than build/; NERIO2_DEMO_NO_BUILD=1 uses the
# programs that are there without configuring or building (for tests that run the demo).
# The exit code is the service's (also when it ends before it serves).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

serve=0
if [ "${1:-}" = "--serve" ]; then
    serve=1
    shift
fi
scene="${1:-check}"
[ "$serve" = 1 ] && scene="${1:-full-stack}"
root="$(pwd)"
build="${NERIO2_BUILD_DIR:-build}"
# Relative to the repository, or absolute.
case "$build" in
    /*) bin="$build" ;;
    *) bin="$root/$build" ;;
esac
demo="$bin/demo"
sim_pid=""
app_pid=""
tail_pid=""

cleanup() {
    local pid
    for pid in "$app_pid" "$tail_pid" "$sim_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    app_pid=""
    tail_pid=""
    sim_pid=""
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; cleanup; exit 130' INT TERM

ensure_packages "${NATIVE_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
# Configured every time (cheap when nothing changed): a build tree from an older checkout may not
# know the targets yet. Only what changed is rebuilt; in most runs this is a no-op. nerio2_analyze
# too: docs/analyze.md uses it from build/tools/ on saved results.
if [ "${NERIO2_DEMO_NO_BUILD:-0}" != 1 ]; then
    if [ -f "$build/CMakeCache.txt" ]; then
        cmake -S . -B "$build" >/dev/null
    else
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    cmake --build "$build" -j "$jobs" --target nerio2_measure nerio2_sim nerio2_analyze
fi

rm -rf "$demo"
mkdir -p "$demo/config"
sim_log="$demo/sim.log"

# The simulator picks a free loopback port itself and reports it.
sim_extra=()
[ "$serve" = 1 ] && sim_extra=(--loop-ms 8000)
"$bin/sim/nerio2_sim" --port 0 --scene "$scene" "${sim_extra[@]}" >"$sim_log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on [0-9.]*:\([0-9][0-9]*\).*/\1/p' "$sim_log" | head -n 1)
    [ -n "$port" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "demo: the simulator did not start:" >&2
    cat "$sim_log" >&2
    exit 1
fi
echo "demo: simulator scene '$scene' on 127.0.0.1:$port"

# The example configuration with the simulator's address filled in.
sed -e 's/"ip": *"[^"]*"/"ip": "127.0.0.1"/' \
    -e '/"radar"/,/}/ s/"port": *[0-9][0-9]*/"port": '"$port"'/' \
    examples/config/config >"$demo/config/config"
cp examples/config/speed.txt "$demo/config/speed.txt"

if [ "$serve" = 1 ]; then
    # The command server on a port the system picks (it prints it); the status page on a port
    # that is free now (0 would turn it off).
    status_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    sed -i -e '/"server"/,/}/ s/"mode": *"[^"]*"/"mode": "tcp"/' \
        -e '/"server"/,/}/ s/"port": *[0-9][0-9]*/"port": 0/' \
        -e 's/^{$/{"status": {"port": '"$status_port"', "bind": "127.0.0.1"},/' "$demo/config/config"
    (cd "$demo" && exec "$bin/app/nerio2_measure") >"$demo/measure.log" 2>&1 &
    app_pid=$!
    url=""
    cmd_port=""
    for _ in $(seq 1 300); do
        if grep -aq "初始化完成" "$demo/measure.log"; then
            url=$(sed -n 's/.*状态页: \(http[^ ]*\).*/\1/p' "$demo/measure.log" | head -n 1)
            cmd_port=$(sed -n 's/.*\[TCP\] 实际监听端口: \([0-9][0-9]*\).*/\1/p' "$demo/measure.log" | head -n 1)
        fi
        [ -n "$url" ] && [ -n "$cmd_port" ] && break
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$url" ] || [ -z "$cmd_port" ]; then
        echo "demo: the service did not start:" >&2
        cat "$demo/measure.log" >&2
        rc=1
        if ! kill -0 "$app_pid" 2>/dev/null; then
            set +e
            wait "$app_pid"
            rc=$?
            set -e
            app_pid=""
            echo "demo: service exit code: $rc" >&2
        fi
        exit "$rc"
    fi
    echo "demo: command server on 127.0.0.1:$cmd_port"
    echo "demo: dashboard at $url (open it now to watch the requests)"
    ask() {  # one command over TCP, prints the reply (replies end with '>')
        local reply
        exec 3<>"/dev/tcp/127.0.0.1/$cmd_port"
        printf '%s>' "$1" >&3
        IFS= read -r -d '>' reply <&3 || true
        if [ "${2:-1}" = 2 ]; then echo "$reply"; IFS= read -r -d '>' reply <&3 || true; fi
        exec 3>&-
        echo "$reply"
    }
    echo "demo: count (6 s scan)..."
    ask '{"function":"count","scan":"start","task_id":"DEMO-COUNT","l":400,"w":300,"h":250,"maxPerLayer":8,"scanTime":6}' 2
    echo "demo: check (4 s scan)..."
    ask '{"function":"check","scan":"start","task_id":"DEMO-CHECK","scanTime":4}' 2
    echo
    echo "demo: dashboard at $url — task reports under ${url}#tasks; Ctrl+C ends the demo"
    set +e
    wait "$app_pid"
    rc=$?
    set -e
    app_pid=""
    exit "$rc"
fi

# The log exists before tail looks for it (the background start may not have opened it yet).
: >"$demo/measure.log"
(cd "$demo" && exec "$bin/app/nerio2_measure") >"$demo/measure.log" 2>&1 &
app_pid=$!
tail -n +1 -f --pid="$app_pid" "$demo/measure.log" &
tail_pid=$!
set +e
wait "$app_pid"
rc=$?
set -e
app_pid=""
wait "$tail_pid" 2>/dev/null || true
tail_pid=""

kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""

echo
echo "==================== demo result ===================="
echo "service exit code: $rc"
result=$(grep -a '\[exe\] 检测完成' "$demo/measure.log" | tail -n 1 || true)
if [ -n "$result" ]; then
    echo "$result"
    out_dir=${result##*输出目录=}
    if [ -d "$demo/$out_dir" ]; then
        [ -f "$demo/$out_dir/report.html" ] && echo "report (open this first): $demo/$out_dir/report.html"
        echo "images:"
        for f in "$demo/$out_dir"/*.jpg; do
            [ -e "$f" ] && echo "  $f"
        done
        echo "task log: $demo/$out_dir/log.txt"
        echo "record: $demo/$out_dir/result.json"
    fi
else
    echo "no check result; see $demo/measure.log"
fi
exit "$rc"
