#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds in build/ (Release) and runs every test,
# then cross-builds for Windows in build-win/ and runs the same tests there under Wine.
# Warnings are errors in both builds.
#   --native-only   skip the Windows cross build (quick local runs; CI never passes it)
#   -j N            build jobs (default: the number of cores); native tests run N + 2 at a time
# Exits non-zero when a build fails or when either test run has a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

usage() { echo "usage: scripts/test.sh [--native-only] [-j N]" >&2; exit 2; }
native_only=0
jobs=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
    case "$1" in
        --native-only) native_only=1 ;;
        -j) [ $# -ge 2 ] || usage; jobs=$2; shift ;;
        -j*) jobs=${1#-j} ;;
        *) usage ;;
    esac
    shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || usage
# Most native tests wait on a simulated lidar's clock rather than compute: two more of them than
# cores keep the cores busy (on two cores this halves the run). Under Wine the launches themselves
# are the work, so that run keeps one test per core.
test_jobs=$((jobs + 2))

packages=("${NATIVE_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}")
[ "$native_only" -eq 1 ] || packages+=("${WINDOWS_PACKAGES[@]}")
ensure_packages "${packages[@]}"

status=0

echo "== native build =="
cmake --preset release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 300 || status=1

echo "== Debian package (lintian, systemd unit, install into a scratch root) =="
bash scripts/package-check.sh build || status=1

echo "== driver library as a CMake package (install, find_package consumer, API documentation) =="
bash scripts/consumer-check.sh build || status=1
doxygen docs/api/Doxyfile || status=1

if [ "$native_only" -eq 0 ]; then
    echo "== Windows build (mingw-w64, tests under Wine) =="
    win_start=$SECONDS
    cmake --preset windows
    cmake --build build-win -j "$jobs"
    # The first start of a new Wine prefix takes several seconds; do it once, not per test.
    # One Wine server then stays up for the whole run: a test launched while a server that
    # had no clients left is shutting down would fail before it starts.
    cmake/wine-run.sh --server start build-win/wineprefix
    trap 'cmake/wine-run.sh --server stop build-win/wineprefix >/dev/null 2>&1 || true' EXIT
    rm -f build-win/wineprefix/relaunches.log
    # A test that hangs under Wine is run once more, and both runs stay in the output: one hang
    # in about 3,400 launches was seen (a count writer thread that never printed), and could not
    # be made to happen again. A test that fails is never repeated.
    ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 300 \
        --repeat after-timeout:2 || status=1
    cmake/wine-run.sh --server stop build-win/wineprefix || true
    if [ -s build-win/wineprefix/relaunches.log ]; then
        echo "Launches under Wine that failed before their program ran, and were started again:"
        cat build-win/wineprefix/relaunches.log
    fi
    bash scripts/consumer-check.sh build-win build/sim/nerio2_sim || status=1
    echo "== Windows ZIP and installer (the ZIP's files, the installer run silently under Wine) =="
    bash scripts/installer-check.sh build-win || status=1
    echo "Windows step took $((SECONDS - win_start)) s"
fi

if [ "$status" -ne 0 ]; then
    echo "test.sh: FAILED (see the CTest summaries above)" >&2
fi
exit "$status"
