#!/usr/bin/env bash
# Runs a Windows program under Wine in a private prefix:  wine-run.sh <prefix-dir> <program.exe> [args...]
# The first run creates the prefix; parallel test runs wait for it instead of racing.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: wine-run.sh <prefix-dir> <program> [args...]" >&2; exit 2; }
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

exec "$wine" "$@"
