#!/usr/bin/env bash
# Builds the Debian package from a native build tree and checks it: contents, lintian, the
# systemd unit (systemd-analyze verify), and an install into a scratch root (dpkg --root, the
# maintainer scripts run without chroot against that root): files, user, working folder, unit;
# then an upgrade that keeps an edited configuration, and a removal that keeps config and data.
#   scripts/package-check.sh [build-dir]       (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
fail() { echo "package-check: FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB"
deb=$(ls "$build"/nerio2-measure_*_amd64.deb | head -1)
[ -f "$deb" ] || fail "no .deb in $build"
echo "== $deb"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/nerio2_measure ./usr/bin/nerio2_sim ./usr/bin/nerio2_analyze \
         ./etc/nerio2/config ./etc/nerio2/speed.txt ./usr/lib/systemd/system/nerio2-measure.service \
         ./usr/lib/sysusers.d/nerio2.conf ./usr/lib/tmpfiles.d/nerio2.conf \
         ./usr/share/doc/nerio2-measure/copyright ./usr/share/doc/nerio2-measure/README.md \
         ./usr/share/doc/nerio2-measure/docs/operations.md \
         ./usr/share/doc/nerio2-measure/docs/protocol/README.md; do
    grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done
[ "$(dpkg-deb -f "$deb" Package)" = nerio2-measure ] || fail "package name"

# Programs without manual pages are the one accepted finding.
lintian --fail-on error,warning --suppress-tags no-manual-page "$deb" 2>&1 |
    grep -v "running with root privileges" || true
lintian --fail-on error,warning --suppress-tags no-manual-page "$deb" >/dev/null 2>&1 ||
    fail "lintian findings (above)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
echo 'root:x:0:' > "$root/etc/group"
dpk() { dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root \
             --force-confold "$@"; }
dpk -i "$deb" >/dev/null || fail "dpkg -i into the scratch root"

for f in usr/bin/nerio2_measure usr/bin/nerio2_sim usr/bin/nerio2_analyze etc/nerio2/config; do
    [ -e "$root/$f" ] || fail "/$f not installed"
done
"$root/usr/bin/nerio2_measure" --version | grep -q '^nerio2_measure ' || fail "installed program"
user=$(grep '^nerio2:' "$root/etc/passwd") || fail "no system user nerio2"
uid=$(cut -d: -f3 <<<"$user")
[ "$uid" -lt 1000 ] || fail "nerio2 is not a system user (uid $uid)"
[ "$(cut -d: -f6,7 <<<"$user")" = "/var/lib/nerio2:/usr/sbin/nologin" ] || fail "user entry: $user"
[ "$(stat -c %u "$root/var/lib/nerio2")" = "$uid" ] || fail "/var/lib/nerio2 not owned by nerio2"
[ "$(readlink "$root/var/lib/nerio2/config")" = /etc/nerio2 ] || fail "config link"
gid=$(grep '^nerio2:' "$root/etc/group" | cut -d: -f3)
[ "$(stat -c %g "$root/etc/nerio2")" = "$gid" ] || fail "/etc/nerio2 not in group nerio2"
[ "$(stat -c %a "$root/etc/nerio2")" = 2775 ] || fail "/etc/nerio2 not writable by the group"

unit="$root/usr/lib/systemd/system/nerio2-measure.service"
for key in "User=nerio2" "WorkingDirectory=/var/lib/nerio2" "ExecStart=/usr/bin/nerio2_measure" \
           "Restart=on-failure" "KillSignal=SIGTERM" "TimeoutStopSec=30" "NoNewPrivileges=yes" \
           "ProtectSystem=strict" "PrivateTmp=yes" "ReadWritePaths=/etc/nerio2"; do
    grep -qx "$key" "$unit" || fail "unit lacks $key"
done
# verify needs the system's own units beside ours (targets it is ordered against).
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
out=$(systemd-analyze --root="$root" verify "$unit" 2>&1) || fail "systemd-analyze: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"

# The shipped configuration is the plant one: a server mode (so the service waits for its lidar
# and its commands instead of ending after one check), the lidar address marked for editing, and
# nothing the service warns about. Run inside a network namespace of its own (loopback only), so
# the default lidar address is never contacted; the run also shows that files made under the
# unit's UMask are readable by the group nerio2.
conf="$root/etc/nerio2/config"
cmp -s "$conf" examples/plant/config || fail "/etc/nerio2/config is not examples/plant/config"
grep -q 'EDIT' "$conf" || fail "the lidar address is not marked for editing"
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    run=$(mktemp -d)
    mkdir "$run/config"
    cp "$conf" "$root/etc/nerio2/speed.txt" "$run/config/"
    set +e
    (cd "$run" && umask 0027 && timeout 60 unshare -n sh -c \
        'ip link set lo up; exec "$0"' "$root/usr/bin/nerio2_measure") >"$run/out" 2>&1
    rc=$?
    set -e
    out=$(cat "$run/out")
    grep -q '^运行模式: tcp (端口 9601)$' <<<"$out" || fail "shipped configuration: not the TCP server: $out"
    grep -q '^雷达IP: 192.168.0.170 : 2368$' <<<"$out" || fail "shipped configuration: lidar address: $out"
    ! grep -q 'WARN' <<<"$out" || fail "shipped configuration warns: $(grep WARN <<<"$out")"
    [ "$rc" = 255 ] || fail "without a lidar the service should end with -1 (255), got $rc: $out"
    log=$(ls "$run"/data/*/run.log | head -1)
    [ "$(stat -c %a "$log")" = 640 ] || fail "run.log under UMask 0027 is $(stat -c %a "$log"), not 640"
    rm -rf "$run"
else
    echo "package-check: not root or no network namespaces: the shipped configuration is not run"
fi
grep -qx "UMask=0027" "$root/usr/lib/systemd/system/nerio2-measure.service" || fail "unit lacks UMask=0027"

# An upgrade keeps an edited configuration; a removal keeps configuration and data.
echo '{"radar": {"ip": "127.0.0.1", "port": 2368}}' > "$root/etc/nerio2/config"
mkdir -p "$root/var/lib/nerio2/data/20260101"
dpk -i "$deb" >/dev/null || fail "reinstall"
grep -q '"port": 2368}}' "$root/etc/nerio2/config" || fail "reinstall replaced the configuration"
dpk -r nerio2-measure >/dev/null || fail "dpkg -r"
[ ! -e "$root/usr/bin/nerio2_measure" ] || fail "program left after removal"
[ -f "$root/etc/nerio2/config" ] || fail "configuration removed"
[ -d "$root/var/lib/nerio2/data/20260101" ] || fail "data removed"
echo "package-check: OK"
