#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix:  wine-run.sh <prefix-dir> <program.exe> [args...]
# The first run creates the prefix; parallel test runs wait for it instead of racing.
#   wine-run.sh --server start <prefix-dir>   keep one Wine server up for a whole test run
#   wine-run.sh --server stop <prefix-dir>    end it (and anything still running in the prefix)
# A launch that meets a Wine server just shutting down fails at once with only
# "wine client error:0: recvmsg: Connection reset by peer"; such a launch is started again.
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

if [ -x /usr/lib/wine/wine64 ]; then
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
        wineserver -w || true
        wineserver -p
        exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1
        ;;
    stop) wineserver -k 2>/dev/null || true; exec wineserver -w ;;
    "") ;;
    *) usage ;;
esac

# Standard error passes through as it comes; its copy tells a failed launch from a failed run.
err=$(mktemp)
trap 'rm -f "$err"' EXIT
attempts=5
for ((i = 1; ; i++)); do
    set +e
    { "$wine" "$@" 2>&1 1>&3 3>&- | tee "$err" >&2 3>&-; rc=${PIPESTATUS[0]}; } 3>&1
    set -e
    if [ "$rc" -eq 0 ] || [ "$i" -ge "$attempts" ] ||
        ! grep -q 'wine client error:.*recvmsg: Connection reset by peer' "$err" ||
        grep -qv 'wine client error:' "$err"; then
        exit "$rc"
    fi
    echo "wine-run.sh: launch met a Wine server that was shutting down; starting it again ($i)" >&2
    sleep 1
done
