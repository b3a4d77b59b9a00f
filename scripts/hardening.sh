#!/usr/bin/env bash
# Sanitizer builds and fuzz smoke runs, after scripts/test.sh:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, whole test suite
#   build-tsan/  ThreadSanitizer, whole test suite
#   build-fuzz/  clang libFuzzer targets, each run for FUZZ_SECONDS (default 20) on its corpus
# Usage: scripts/hardening.sh [asan|tsan|fuzz]...   (no argument: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${NATIVE_PACKAGES[@]}" clang libclang-rt-14-dev

jobs=$(nproc 2>/dev/null || echo 2)
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

run_sanitized() {
    local name=$1 flags=$2
    echo "== $name build =="
    cmake -S . -B "build-$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERIO2_BUILD_BENCH=OFF \
        -DNERIO2_WERROR=ON -DNERIO2_SANITIZE="$flags" >/dev/null
    cmake --build "build-$name" -j "$jobs" >/dev/null
    ctest --test-dir "build-$name" --output-on-failure -j "$jobs" --timeout 600
}

run_fuzz() {
    local secs=${FUZZ_SECONDS:-20}
    echo "== fuzz build =="
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNERIO2_BUILD_TESTS=OFF -DNERIO2_BUILD_BENCH=OFF -DNERIO2_BUILD_FUZZ=ON -DNERIO2_WERROR=ON \
        -DNERIO2_SANITIZE=address,undefined >/dev/null
    cmake --build build-fuzz -j "$jobs" --target fuzz_all >/dev/null
    local failed=0 pids=() names=()
    for bin in build-fuzz/fuzz/fuzz_*; do
        [ -x "$bin" ] || continue
        local name=${bin##*/fuzz_}
        local work="build-fuzz/run/$name"
        rm -rf "$work" && mkdir -p "$work/corpus"
        cp -r "fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null || true
        (cd "$work" && timeout $((secs + 120)) "../../fuzz/fuzz_$name" -max_total_time="$secs" -rss_limit_mb=2048 \
            -print_final_stats=1 corpus >log.txt 2>&1) &
        pids+=($!)
        names+=("$name")
    done
    for i in "${!pids[@]}"; do
        local log="build-fuzz/run/${names[$i]}/log.txt"
        if wait "${pids[$i]}"; then
            echo "fuzz ${names[$i]}: ok, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs"
        else
            echo "fuzz ${names[$i]}: FAILED"; tail -40 "$log"; failed=1
        fi
    done
    return $failed
}

for s in "${steps[@]}"; do
    case "$s" in
        asan) ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
                run_sanitized asan address,undefined ;;
        tsan) TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_sanitized tsan thread ;;
        fuzz) run_fuzz ;;
        *) echo "unknown step $s" >&2; exit 2 ;;
    esac
done
