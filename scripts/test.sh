#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds in build/ and runs every test, then
# cross-builds for Windows in build-win/ and runs the same tests there under Wine.
#   --native-only   skip the Windows cross build (quick local runs; CI never passes it)
# Exits non-zero when a build fails or when either test run has a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

native_only=0
for a in "$@"; do
    case "$a" in
        --native-only) native_only=1 ;;
        *) echo "usage: scripts/test.sh [--native-only]" >&2; exit 2 ;;
    esac
done

packages=("${NATIVE_PACKAGES[@]}")
[ "$native_only" -eq 1 ] || packages+=("${WINDOWS_PACKAGES[@]}")
ensure_packages "${packages[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
status=0

echo "== native build =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1

if [ "$native_only" -eq 0 ]; then
    echo "== Windows build (mingw-w64, tests under Wine) =="
    win_start=$SECONDS
    cmake -S . -B build-win -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
    cmake --build build-win -j "$jobs"
    # The first start of a new Wine prefix takes several seconds; do it once, not per test.
    cmake/wine-run.sh build-win/wineprefix cmd /c exit >/dev/null 2>&1 || true
    ctest --test-dir build-win --output-on-failure -j "$jobs" --timeout 300 || status=1
    WINEPREFIX="$PWD/build-win/wineprefix" wineserver -w 2>/dev/null || true
    # The release ZIP must keep building too.
    (cd build-win && cpack -G ZIP) || status=1
    echo "Windows step took $((SECONDS - win_start)) s"
fi

if [ "$status" -ne 0 ]; then
    echo "test.sh: FAILED (see the CTest summaries above)" >&2
fi
exit "$status"
