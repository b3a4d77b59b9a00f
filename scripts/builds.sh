#!/usr/bin/env bash
# The standard builds that scripts/test.sh (Release) and scripts/hardening.sh (RelWithDebInfo)
# leave out, each with warnings as errors:
#   debug        build-debug/       GCC Debug of the libraries and programs (the tests compile
#                                   with the same warnings in the Release, sanitizer and Windows
#                                   builds, which run them)
#   clang        build-clang/       clang Release, the whole tree, and the native suite is run
#   minsizerel   build-minsizerel/  GCC MinSizeRel, the whole tree, and the native suite is run
# Usage: scripts/builds.sh [-j N] [debug|clang|minsizerel]...   (no step: debug, as CI)
# CI's clang coverage is the sanitizer builds of scripts/hardening.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

usage() { echo "usage: scripts/builds.sh [-j N] [debug|clang|minsizerel]..." >&2; exit 2; }
jobs=$(nproc 2>/dev/null || echo 2)
steps=()
while [ $# -gt 0 ]; do
    case "$1" in
        -j) [ $# -ge 2 ] || usage; jobs=$2; shift ;;
        -j*) jobs=${1#-j} ;;
        debug | clang | minsizerel) steps+=("$1") ;;
        *) usage ;;
    esac
    shift
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || usage
[ ${#steps[@]} -eq 0 ] && steps=(debug)

packages=("${NATIVE_PACKAGES[@]}")
for s in "${steps[@]}"; do [ "$s" = clang ] && packages+=(clang); done
ensure_packages "${packages[@]}"

# build <preset of CMakePresets.json> <run the suite: 0/1>
build() {
    local preset=$1 run=$2
    local start=$SECONDS dir=build-$1
    echo "== $dir: $preset build =="
    cmake --preset "$preset" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    if [ "$run" -eq 1 ]; then
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
    fi
    echo "$dir took $((SECONDS - start)) s"
}

for s in "${steps[@]}"; do
    case "$s" in
        debug) build debug 0 ;;
        clang) build clang 1 ;;
        minsizerel) build minsizerel 1 ;;
    esac
done
