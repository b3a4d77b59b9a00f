# Debian packages the build needs, and the one installer every script uses.
# python3 with jsonschema and pytest: the protocol schema checks and the Python client tests.
# libjs-three: three.js, embedded for the report's 3-D view; chromium: the browser test of the
# status pages (headless); fonts-noto-cjk: without a CJK font the browser draws the Chinese log
# lines as empty boxes. mosquitto (with its clients) and python3-paho-mqtt: the broker the MQTT
# tests start on loopback, and the subscriber example; prometheus: promtool for the checks of the
# monitoring configuration.
NATIVE_PACKAGES=(build-essential cmake libstb-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    python3 python3-jsonschema python3-pytest libjs-three chromium fonts-noto-cjk mosquitto
    mosquitto-clients python3-paho-mqtt prometheus)
# Release packages and their checks: lintian, systemd-analyze/sysusers/tmpfiles (systemd);
# doxygen for the driver library's API documentation.
PACKAGING_PACKAGES=(lintian systemd doxygen)
# The formatting check of CI (scripts/format-check.sh).
FORMAT_PACKAGES=(clang-format-14)
# Windows cross build: mingw-w64 with posix threads, Wine to run the tests, GoogleTest sources.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 googletest libstb-dev nlohmann-json3-dev libjs-three nsis)

ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; run as root first:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
