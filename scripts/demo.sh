#!/usr/bin/env bash
# One automatic check against the simulated lidar on this machine:
#   builds build/ if needed, starts nerio2_sim with a preset scene on a free loopback port,
#   prepares build/demo/ with the example configuration pointed at it, runs nerio2_measure
#   there, stops the simulator and shows the result and where the images are.
#   scripts/demo.sh [scene]     (default scene: check)
#   scripts/demo.sh --serve     TCP mode with the status page on: one count and one check,
#                               then the dashboard's address; runs until Ctrl+C
# NERIO2_BUILD_DIR selects another build directory than build/.
# The exit code is the service's.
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
demo="$root/$build/demo"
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
# know the targets yet. Only what changed is rebuilt; in most runs this is a no-op.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$jobs" --target nerio2_measure nerio2_sim

rm -rf "$demo"
mkdir -p "$demo/config"
sim_log="$demo/sim.log"

# The simulator picks a free loopback port itself and reports it.
sim_extra=()
[ "$serve" = 1 ] && sim_extra=(--loop-ms 8000)
"$root/$build/sim/nerio2_sim" --port 0 --scene "$scene" "${sim_extra[@]}" >"$sim_log" 2>&1 &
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
    sed -i -e '/"server"/,/}/ s/"mode": *"[^"]*"/"mode": "tcp"/' "$demo/config/config"
    cmd_port=$(sed -n '/"server"/,/}/ s/.*"port": *\([0-9][0-9]*\).*/\1/p' "$demo/config/config" | head -n 1)
    (cd "$demo" && exec "$root/$build/app/nerio2_measure") >"$demo/measure.log" 2>&1 &
    app_pid=$!
    url=""
    for _ in $(seq 1 200); do
        grep -aq "初始化完成" "$demo/measure.log" && url=$(sed -n 's/.*状态页: \(http[^ ]*\).*/\1/p' "$demo/measure.log" | head -n 1)
        [ -n "$url" ] && break
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$url" ]; then
        echo "demo: the service did not start:" >&2
        cat "$demo/measure.log" >&2
        exit 1
    fi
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
    wait "$app_pid"
    exit $?
fi

(cd "$demo" && exec "$root/$build/app/nerio2_measure") >"$demo/measure.log" 2>&1 &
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
        echo "images:"
        for f in "$demo/$out_dir"/*.jpg; do
            [ -e "$f" ] && echo "  $f"
        done
        echo "task log: $demo/$out_dir/log.txt"
    fi
else
    echo "no check result; see $demo/measure.log"
fi
exit "$rc"
