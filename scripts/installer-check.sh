#!/usr/bin/env bash
# Builds the Windows installer (cpack -G NSIS) in the cross build tree and runs it silently under
# Wine in a scratch prefix: files, working folder, Start menu; a second run with /SERVICE=1 keeps
# an edited configuration and registers the service; the uninstaller removes programs and
# service and keeps config\ and data\.
#   scripts/installer-check.sh [build-win-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bw=${1:-build-win}
fail() { echo "installer-check: FAIL: $*" >&2; exit 1; }
(cd "$bw" && cpack -G NSIS >/dev/null) || fail "cpack -G NSIS"
inst=$(ls "$bw"/nerio2_measure-*-win64.exe | head -1)
p=$(cd "$bw" && pwd)/installer-prefix
rm -rf "$p"
export WINEPREFIX=$p WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$p"' EXIT
W() { timeout 120 cmake/wine-run.sh "$p" "$@" 2>&1 | tr -d '\r'; }
W cmd /c exit >/dev/null
c=$p/drive_c
W "$inst" /S '/D=C:\n2inst' >/dev/null; wineserver -w
for f in nerio2_measure.exe nerio2_sim.exe nerio2_analyze.exe README-windows.txt Uninstall.exe; do
    [ -f "$c/n2inst/$f" ] || fail "$f not installed"
done
[ -f "$c/ProgramData/nerio2_measure/config/config" ] || fail "no configuration in the working folder"
[ -d "$c/ProgramData/nerio2_measure/data" ] || fail "no data folder"
menu=$(find "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" -maxdepth 1 -name 'nerio2_measure*' | head -1)
for f in README.lnk "Data folder.lnk" "nerio2_measure console.lnk" Dashboard.url; do
    [ -f "$menu/$f" ] || fail "Start menu entry $f missing"
done
grep -q "http://127.0.0.1:9602/" "$menu/Dashboard.url" || fail "dashboard link"
W reg query 'HKLM\System\CurrentControlSet\Services\nerio2_measure' | grep -q ImagePath &&
    fail "service installed without being asked for"

echo '{"radar": {"ip": "127.0.0.1", "port": 2368}, "edited": 1}' > "$c/ProgramData/nerio2_measure/config/config"
W "$inst" /S /SERVICE=1 '/D=C:\n2inst' >/dev/null; wineserver -w
grep -q '"edited": 1' "$c/ProgramData/nerio2_measure/config/config" || fail "configuration overwritten"
W reg query 'HKLM\System\CurrentControlSet\Services\nerio2_measure' |
    grep -q -- '--workdir "C:\\ProgramData\\nerio2_measure"' || fail "service not registered"

mkdir -p "$c/ProgramData/nerio2_measure/data/keep-me"
echo "run" > "$c/ProgramData/nerio2_measure/data/keep-me/run.log"
W 'C:\n2inst\Uninstall.exe' /S '_?=C:\n2inst' >/dev/null; wineserver -w
[ ! -e "$c/n2inst/nerio2_measure.exe" ] || fail "programs left after uninstall"
W reg query 'HKLM\System\CurrentControlSet\Services\nerio2_measure' | grep -q ImagePath &&
    fail "service left after uninstall"
[ -f "$c/ProgramData/nerio2_measure/config/config" ] || fail "uninstall removed the configuration"
[ -f "$c/ProgramData/nerio2_measure/data/keep-me/run.log" ] || { ls -R "$c/ProgramData/nerio2_measure" >&2; fail "uninstall removed data"; }
echo "installer-check: OK"
