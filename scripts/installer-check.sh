#!/usr/bin/env bash
# Builds the Windows ZIP and installer (cpack -G ZIP, -G NSIS) in the cross build tree and checks
# under Wine in a scratch prefix: the ZIP's files and its how-to's commands; the installer run
# silently: files, working folder (the plant configuration, the simulator example in
# simulator\), Start menu; a second run with /SERVICE=1 keeps edited configurations and
# registers the service; the uninstaller removes programs and service and keeps config\,
# simulator\ and data\.
#   scripts/installer-check.sh [build-win-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
bw=${1:-build-win}
fail() { echo "installer-check: FAIL: $*" >&2; exit 1; }
plant=examples/plant/config sim_example=examples/config/config speed=examples/config/speed.txt
# same FILE EXPECTED WHAT: the packaged file is the repository's, byte for byte.
same() { [ -f "$1" ] || fail "$3 missing"; cmp -s "$1" "$2" || fail "$3 is not $2"; }

(cd "$bw" && cpack -G ZIP >/dev/null) || fail "cpack -G ZIP"
(cd "$bw" && cpack -G NSIS >/dev/null) || fail "cpack -G NSIS"
inst=$(ls "$bw"/nerio2_measure-*-win64.exe | head -1)
zip=$(ls "$bw"/nerio2_measure-*-win64.zip | head -1)
p=$(cd "$bw" && pwd)/installer-prefix
rm -rf "$p"
export WINEPREFIX=$p WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$p"' EXIT
W() { timeout 120 cmake/wine-run.sh "$p" "$@" 2>&1 | tr -d '\r'; }
W cmd /c exit >/dev/null
c=$p/drive_c

# The ZIP, unpacked where Wine sees it.
unzip -q "$zip" -d "$c/zip"
top=$c/zip/$(basename "$zip" .zip)
for f in nerio2_measure.exe nerio2_sim.exe nerio2_analyze.exe README-windows.txt; do
    [ -f "$top/$f" ] || fail "$f not in the ZIP"
done
same "$top/config/config" "$plant" "the ZIP's config/config"
same "$top/config/speed.txt" "$speed" "the ZIP's config/speed.txt"
same "$top/simulator/config/config" "$sim_example" "the ZIP's simulator/config/config"
same "$top/simulator/config/speed.txt" "$speed" "the ZIP's simulator/config/speed.txt"
# The how-to's commands ("> " lines), from the ZIP's folder: each folder is in the ZIP, each
# program is there, takes the options named (its --help lists them), and a service started
# without options finds config\config where it starts.
here=$top n=0
while IFS= read -r cmd; do
    n=$((n + 1))
    read -r -a words <<<"$cmd"
    if [ "${words[0]}" = cd ]; then
        here=$here/${words[1]//\\//}
        [ -d "$here" ] || fail "README-windows.txt: $cmd: no such folder in the ZIP"
        continue
    fi
    prog=$here/${words[0]//\\//}
    [ -f "$prog" ] || fail "README-windows.txt: $cmd: no such program in the ZIP"
    if [ "${#words[@]}" -eq 1 ]; then
        [ -f "$here/config/config" ] || fail "README-windows.txt: $cmd: no config\\config there"
        continue
    fi
    usage=$(W "$prog" --help </dev/null)
    for w in "${words[@]:1}"; do
        [[ $w != --* ]] || grep -q -- "^  $w " <<<"$usage" || fail "README-windows.txt: $cmd: $w unknown"
    done
done < <(sed -n 's/^ *> //p' "$top/README-windows.txt" | tr -d '\r')
[ "$n" -ge 3 ] || fail "README-windows.txt: only $n commands found"
rm -rf "$c/zip"

W "$inst" /S '/D=C:\n2inst' >/dev/null; wineserver -w
for f in nerio2_measure.exe nerio2_sim.exe nerio2_analyze.exe README-windows.txt Uninstall.exe; do
    [ -f "$c/n2inst/$f" ] || fail "$f not installed"
done
wd=$c/ProgramData/nerio2_measure
same "$wd/config/config" "$plant" "the working folder's config\\config"
same "$wd/config/speed.txt" "$speed" "the working folder's config\\speed.txt"
same "$wd/simulator/config/config" "$sim_example" "the working folder's simulator\\config\\config"
same "$c/n2inst/config/config" "$plant" "the program folder's config\\config"
[ -d "$c/ProgramData/nerio2_measure/data" ] || fail "no data folder"
menu=$(find "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" -maxdepth 1 -name 'nerio2_measure*' | head -1)
for f in README.lnk "Data folder.lnk" "nerio2_measure console.lnk" Dashboard.url; do
    [ -f "$menu/$f" ] || fail "Start menu entry $f missing"
done
grep -q "http://127.0.0.1:9602/" "$menu/Dashboard.url" || fail "dashboard link"
W reg query 'HKLM\System\CurrentControlSet\Services\nerio2_measure' | grep -q ImagePath &&
    fail "service installed without being asked for"

echo '{"radar": {"ip": "127.0.0.1", "port": 2368}, "edited": 1}' > "$wd/config/config"
echo '{"radar": {"ip": "127.0.0.1", "port": 2369}, "edited": 2}' > "$wd/simulator/config/config"
W "$inst" /S /SERVICE=1 '/D=C:\n2inst' >/dev/null; wineserver -w
grep -q '"edited": 1' "$wd/config/config" || fail "configuration overwritten"
grep -q '"edited": 2' "$wd/simulator/config/config" || fail "simulator configuration overwritten"
W reg query 'HKLM\System\CurrentControlSet\Services\nerio2_measure' |
    grep -q -- '--workdir "C:\\ProgramData\\nerio2_measure"' || fail "service not registered"

mkdir -p "$c/ProgramData/nerio2_measure/data/keep-me"
echo "run" > "$c/ProgramData/nerio2_measure/data/keep-me/run.log"
W 'C:\n2inst\Uninstall.exe' /S '_?=C:\n2inst' >/dev/null; wineserver -w
[ ! -e "$c/n2inst/nerio2_measure.exe" ] || fail "programs left after uninstall"
W reg query 'HKLM\System\CurrentControlSet\Services\nerio2_measure' | grep -q ImagePath &&
    fail "service left after uninstall"
[ -f "$wd/config/config" ] || fail "uninstall removed the configuration"
[ -f "$wd/simulator/config/config" ] || fail "uninstall removed the simulator configuration"
[ -f "$c/ProgramData/nerio2_measure/data/keep-me/run.log" ] || { ls -R "$c/ProgramData/nerio2_measure" >&2; fail "uninstall removed data"; }
echo "installer-check: OK"
