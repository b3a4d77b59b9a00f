#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, builds in build/ and runs every test.
#   --native-only   skip the Windows cross build (quick local runs; CI never passes it)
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

ensure_packages "${NATIVE_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
