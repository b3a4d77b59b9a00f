#!/usr/bin/env bash
# Sanitizer builds and fuzz smoke runs, after scripts/test.sh:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer: the whole tree with the libFuzzer
#                targets, and the test suite but its slow and browser runs (below)
#   build-tsan/  ThreadSanitizer, the same tests
#   fuzz         the libFuzzer targets of build-asan/, each run for FUZZ_SECONDS (default 20) on
#                its corpus
# Both are clang builds at -O1 with line tables, the usual form for sanitizers: clang builds them in
# about a third of GCC's time at -O2 -g, and the stack traces still name file and line.
# Usage: scripts/hardening.sh [asan|tsan|fuzz]...   (no argument: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${NATIVE_PACKAGES[@]}" clang libclang-rt-14-dev

jobs=$(nproc 2>/dev/null || echo 2)
# Most tests wait on a simulated lidar's clock: two more than cores keep the cores busy.
test_jobs=$((jobs + 2))
steps=("$@")
# The long soak, site and browser runs (labels slow, browser) mostly wait on real time and on
# programs outside the tree; the Release suite of scripts/test.sh runs them. NERIO2_SANITIZE_ALL=1
# runs them here too.
# (-FA: the reply-schema check must not pull them back in as the setups of its fixture.)
leave_out=(-LE "^(slow|browser)$" -FA "^e2e_replies$")
[ "${NERIO2_SANITIZE_ALL:-0}" = 1 ] && leave_out=()
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

# run_sanitized <asan|tsan>: the preset of that name in CMakePresets.json, built in build-<name>/.
run_sanitized() {
    echo "== $1 build =="
    cmake --preset "$1" >/dev/null
    cmake --build "build-$1" -j "$jobs" >/dev/null
}

asan_build() { run_sanitized asan; }

run_fuzz() {
    local secs=${FUZZ_SECONDS:-20}
    asan_build  # nothing to do when the asan step came first
    local failed=0 pids=() names=()
    echo "== fuzz runs =="
    for bin in build-asan/fuzz/fuzz_*; do
        [ -x "$bin" ] || continue
        local name=${bin##*/fuzz_}
        local work="build-asan/fuzz-run/$name"
        rm -rf "$work" && mkdir -p "$work/corpus"
        cp -r "fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null || true
        (cd "$work" && timeout $((secs + 120)) "../../fuzz/fuzz_$name" -max_total_time="$secs" -rss_limit_mb=2048 \
            -print_final_stats=1 corpus >log.txt 2>&1) &
        pids+=($!)
        names+=("$name")
    done
    for i in "${!pids[@]}"; do
        local log="build-asan/fuzz-run/${names[$i]}/log.txt"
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
        asan)
            asan_build
            ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
                ctest --test-dir build-asan --output-on-failure -j "$test_jobs" --timeout 600 "${leave_out[@]}"
            ;;
        tsan)
            run_sanitized tsan
            TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
                ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" --timeout 600 "${leave_out[@]}"
            ;;
        fuzz) run_fuzz ;;
        *) echo "unknown step $s" >&2; exit 2 ;;
    esac
done
