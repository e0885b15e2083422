# Package lists and an installer shared by the project's scripts (sourced, not run).
# Installs only what is missing, with apt-get, as root; never asks anything.

GW_BUILD_PACKAGES=(cmake g++ make pkg-config libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev nlohmann-json3-dev)
GW_TEST_PACKAGES=(libgtest-dev libgmock-dev mosquitto mosquitto-clients openssl dpkg-dev file)
GW_BENCH_PACKAGES=(libbenchmark-dev)

gw_install_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "==> installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages (${missing[*]}); run as root or install them first" >&2
        return 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}
