#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix:  wine-run.sh <prefix-dir> <program.exe> [args...]
# The first run creates the prefix; parallel test runs wait for it instead of racing.
#   wine-run.sh --server start <prefix-dir>   keep one Wine server up for a whole test run
#   wine-run.sh --server stop <prefix-dir>    end it (and anything still running in the prefix)
# A launch that fails before the program has run is started again (at most 5 times), and each
# such start is logged to <prefix-dir>/relaunches.log so that the test run can show it:
#  - one that met a Wine server just shutting down ("wine client error:0: recvmsg: Connection
#    reset by peer" and nothing else);
#  - one that ended with an error code within a second without writing anything at all (seen
#    once in a loaded parallel run; every program the tests start here writes something).
# NERIO2_WINE names another Wine loader.
set -euo pipefail

usage() {
    echo "usage: wine-run.sh <prefix-dir> <program> [args...] | --server start|stop <prefix-dir>" >&2
    exit 2
}

server_action=
if [ "${1:-}" = "--server" ]; then
    [ $# -eq 3 ] || usage
    server_action=$2
    shift 2
else
    [ $# -ge 2 ] || usage
fi
prefix=$1
shift

if [ -n "${NERIO2_WINE:-}" ]; then
    wine=$NERIO2_WINE
elif [ -x /usr/lib/wine/wine64 ]; then
    wine=/usr/lib/wine/wine64
elif command -v wine64 >/dev/null 2>&1; then
    wine=$(command -v wine64)
else
    wine=wine
fi

mkdir -p "$prefix"
export WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64

if [ ! -f "$WINEPREFIX/.nerio2-ready" ]; then
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.nerio2-ready" ]; then
            "$wine" wineboot --init >/dev/null 2>&1 || true
            if command -v wineserver >/dev/null 2>&1; then wineserver -w || true; fi
            touch "$WINEPREFIX/.nerio2-ready"
        fi
    ) 9>"$WINEPREFIX/.init.lock"
fi

case "$server_action" in
    start)
        # Persistent: it stays until stopped, so no launch meets it shutting down. Wine's own
        # background programs start with the first launch and live as long as the server; they
        # are started here, away from any caller's output pipes, which they would hold open.
        # A persistent server left by a run that was killed would never end by itself: end it.
        wineserver -k 2>/dev/null || true
        wineserver -w || true
        wineserver -p
        exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1
        ;;
    stop) wineserver -k 2>/dev/null || true; exec wineserver -w ;;
    "") ;;
    *) usage ;;
esac

# Both streams pass through as they come; their copies tell a failed launch from a failed run.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }
launch() {
    (
        "$wine" "$@" 2>&1 1>&3 3>&- | tee "$err" >&2 3>&-
        exit "${PIPESTATUS[0]}"
    ) 3>&1 | tee "$out"
    return "${PIPESTATUS[0]}"
}
failed_before_running() {
    local rc=$1 took_ms=$2
    if grep -q 'wine client error:.*recvmsg: Connection reset by peer' "$err" &&
        ! grep -qv 'wine client error:' "$err"; then
        reason="met a Wine server that was shutting down"
    elif [ ! -s "$out" ] && [ ! -s "$err" ] && [ "$took_ms" -lt 1000 ]; then
        reason="ended with code $rc after $took_ms ms without writing anything"
    else
        return 1
    fi
}
attempts=5
for ((i = 1; ; i++)); do
    start=$(now_ms)
    set +e
    launch "$@"
    rc=$?
    set -e
    [ "$rc" -ne 0 ] && [ "$i" -lt "$attempts" ] && failed_before_running "$rc" $(($(now_ms) - start)) ||
        exit "$rc"
    echo "wine-run.sh: launch of $1 $reason; starting it again ($i)" |
        tee -a "$WINEPREFIX/relaunches.log" >&2
    sleep 1
done
