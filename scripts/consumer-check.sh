#!/usr/bin/env bash
# Proves the driver library is a CMake package a stranger can use: installs a build tree into a
# scratch prefix (with DESTDIR, checking that nothing lands outside it), builds
# examples/consumer against it with find_package(nerio2), and runs the consumer against the
# simulator on loopback. For a Windows build tree the consumer runs under Wine against a native
# simulator (the second argument).
#   scripts/consumer-check.sh [build-dir [simulator]]   (default: build, <build-dir>/sim/nerio2_sim)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
sim=${2:-$build/sim/nerio2_sim}
fail() { echo "consumer-check: FAIL: $*" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build tree"

scratch=$(mktemp -d)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

prefix=/opt/nerio2
DESTDIR="$scratch/dest" cmake --install "$build" --prefix "$prefix" >/dev/null || fail "install"
outside=$(cd "$scratch/dest" && find . -mindepth 1 -not -path "./opt" -not -path "./opt/nerio2" \
    -not -path "./opt/nerio2/*")
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
P="$scratch/dest$prefix"
for f in include/nerio2/nerio2_driver.h include/nerio2/platform/net.h \
         lib/cmake/nerio2/nerio2Config.cmake lib/cmake/nerio2/nerio2ConfigVersion.cmake; do
    [ -f "$P/$f" ] || fail "$f not installed"
done

toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
args=(-DCMAKE_BUILD_TYPE=Release)
if [ -n "$toolchain" ]; then
    # A cross toolchain searches packages only below its target root: name the package folder.
    args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dnerio2_DIR="$P/lib/cmake/nerio2")
else
    args+=(-DCMAKE_PREFIX_PATH="$P")
fi
cmake -S examples/consumer -B "$scratch/consumer" "${args[@]}" >/dev/null || fail "consumer configure"
cmake --build "$scratch/consumer" >/dev/null || fail "consumer build"

run=()
exe=""
if [ -n "$toolchain" ]; then
    run=("$root/cmake/wine-run.sh" "$build/wineprefix")
    exe=.exe
fi
[ -x "$sim" ] || fail "no simulator at $sim"
sim_log="$scratch/sim.log"
"$sim" --port 0 --scene partial-stack >"$sim_log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 1 200); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$sim_log" | head -1)
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || fail "simulator ended: $(cat "$sim_log")"
    sleep 0.1
done
[ -n "$port" ] || fail "simulator did not start"
out=$("${run[@]}" "$scratch/consumer/scan_printer$exe" 127.0.0.1 "$port" 5 2>&1) ||
    fail "consumer: $out"
echo "$out" | tr -d '\r'
grep -q '^5 of 5 scans' <<<"$(tr -d '\r' <<<"$out")" || fail "consumer did not print 5 scans"
echo "consumer-check: OK ($build)"
