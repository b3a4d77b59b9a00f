#!/usr/bin/env bash
# The Windows service entry under Wine's service manager: install, start, query, a command over
# TCP, stop, a failed start, uninstall.
#   wine_service_check.sh <wine-run.sh> <scratch dir> <nerio2_measure.exe> <nerio2_sim.exe>
# Wine's service manager ends its services when the last Wine program ends, so the prefix's
# wineserver is kept running for the test and stopped at its end.
set -euo pipefail
run=$1 dir=$2 exe=$3 sim=$4
rm -rf "$dir"
mkdir -p "$dir/work/config"
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all
W() { timeout 60 "$run" "$WINEPREFIX" "$@" 2>&1 | tr -d '\r'; }
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
fail() { echo "FAIL: $*" >&2; cat "$dir"/work/data/*/run.log 2>/dev/null | tail -20 >&2; exit 1; }
name=n2svc_test
sim_pid=
cleanup() {
    W "$exe" --uninstall-service --service-name $name >/dev/null || true
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
W cmd /c exit >/dev/null
wineserver -p

state() { W sc query $name | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
field() { W sc query $name | sed -n "s/^ *$1 *: *\([0-9]*\).*/\1/p"; }
wait_state() {  # state, seconds
    for _ in $(seq 1 $(( $2 * 2 ))); do [ "$(state)" = "$1" ] && return 0; sleep 0.5; done
    return 1
}

"$run" "$WINEPREFIX" "$sim" --port 0 --scene empty > "$dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 60); do grep -q "listening on" "$dir/sim.out" 2>/dev/null && break; sleep 0.5; done
sim_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/sim.out" | head -1)
[ -n "$sim_port" ] || fail "simulator did not start"
port=$(( 20000 + RANDOM % 10000 ))
good="{\"radar\": {\"ip\": \"127.0.0.1\", \"port\": $sim_port}, \"server\": {\"mode\": \"tcp\", \"port\": $port}}"
echo "$good" > "$dir/work/config/config"

out=$(W "$exe" --install-service --workdir "$(winpath "$dir/work")" --service-name $name)
echo "$out" | grep -q "service $name installed" || fail "install: $out"
reg=$(W reg query "HKLM\\System\\CurrentControlSet\\Services\\$name")
echo "$reg" | grep -q "Start *REG_DWORD *0x2" || fail "not an automatic start: $reg"
echo "$reg" | grep -q -- "--service --service-name \"$name\" --workdir" || fail "command line: $reg"
echo "$reg" | grep -q "Description" || fail "no description: $reg"
out=$(W "$exe" --install-service --service-name $name) && fail "a second install succeeded"
echo "$out" | grep -q "exists already" || fail "second install: $out"

W sc start $name >/dev/null
wait_state RUNNING 30 || fail "not running: $(state)"
# Running means listening.
reply=
if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    printf '{"function":"check","scan":"stop"}>' >&3
    IFS= read -r -d '>' -t 30 reply <&3 || true
    exec 3>&-
fi
[ "$reply" = '{"code":200,"message":"scan not running"}' ] || fail "reply: '$reply'"
W sc stop $name >/dev/null
wait_state STOPPED 30 || fail "not stopped: $(state)"
[ "$(field WIN32_EXIT_CODE)" = 0 ] || fail "exit code after a stop: $(W sc query $name)"
grep -q "\[TCP\] 服务已停止" "$dir"/work/data/*/run.log || fail "no orderly stop in the run log"
grep -q "\[完成\] 程序运行结束。" "$dir"/work/data/*/run.log || fail "no end of the run"

# A lidar that cannot be reached: stopped with the program's failure code.
echo '{"radar": {"ip": "127.0.0.1", "port": 1}, "server": {"mode": "tcp", "port": '$port'}}' > "$dir/work/config/config"
W sc start $name >/dev/null
wait_state STOPPED 30 || fail "failed start not stopped: $(state)"
[ "$(field WIN32_EXIT_CODE)" = 1066 ] || fail "no service-specific failure: $(W sc query $name)"
[ "$(field SERVICE_EXIT_CODE)" = 4294967295 ] || fail "failure code: $(W sc query $name)"

# Uninstall stops a running service first.
echo "$good" > "$dir/work/config/config"
W sc start $name >/dev/null
wait_state RUNNING 30 || fail "not running again: $(state)"
out=$(W "$exe" --uninstall-service --service-name $name)
echo "$out" | grep -q "stopped and removed" || fail "uninstall: $out"
W reg query "HKLM\\System\\CurrentControlSet\\Services\\$name" | grep -q ImagePath && fail "still registered"
out=$(W "$exe" --uninstall-service --service-name $name) && fail "a second uninstall succeeded"
echo "$out" | grep -q "no service named" || fail "second uninstall: $out"
echo "service entry under Wine: OK"
