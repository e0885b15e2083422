# Package lists, an installer and small process helpers shared by the project's scripts (sourced, not run).
# Installs only what is missing, with apt-get, as root; never asks anything.

GW_BUILD_PACKAGES=(cmake g++ make pkg-config libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev nlohmann-json3-dev)
GW_TEST_PACKAGES=(libgtest-dev libgmock-dev mosquitto mosquitto-clients openssl dpkg-dev file systemd strace rabbitmq-server prometheus-node-exporter)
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

# Node.js with npm for the viewer: Debian 12's own nodejs and npm (Node 18)
# when either command is missing; a Node 18 or later already there is used.
gw_install_node() {
    local missing=()
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
    [ ${#missing[@]} -eq 0 ] || gw_install_packages "${missing[@]}" || return 1
    local major
    major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
    if [ "$major" -lt 18 ]; then
        echo "the viewer needs Node.js 18 or later (found: $(node --version 2>/dev/null || echo none))" >&2
        return 1
    fi
}

# Processes a script started, ended by their PIDs when it exits:
#   GW_STARTED_PIDS+=($!) after each start; trap gw_stop_started EXIT.
GW_STARTED_PIDS=()
gw_stop_started() {
    local p
    for p in "${GW_STARTED_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${GW_STARTED_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}

# Waits up to SECONDS for TEXT (fixed text) in FILE; says so and fails after that.
gw_wait_for_text() {  # FILE SECONDS TEXT
    local deadline=$((SECONDS + $2))
    until grep -qF -- "$3" "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || { echo "no '$3' in $1 after $2 s" >&2; return 1; }
        sleep 0.05
    done
}

# True when something listens on loopback PORT.
gw_port_in_use() {  # PORT
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a loopback TCP port that nothing listens on; fails after 50 tries.
gw_free_port() {
    local p
    for _ in $(seq 50); do
        p=$((20000 + RANDOM % 40000))
        gw_port_in_use "$p" || { echo "$p"; return 0; }
    done
    echo "no free loopback port found" >&2
    return 1
}
