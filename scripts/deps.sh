# Package lists, an installer and small process helpers shared by the project's scripts (sourced, not run).
# Installs only what is missing, with apt-get, as root; never asks anything.

GW_BUILD_PACKAGES=(cmake g++ make pkg-config libpaho-mqttpp-dev libpaho-mqtt-dev libssl-dev nlohmann-json3-dev)
# lintian and devscripts (hardening-check) check the packages; systemd-container
# and debootstrap boot them in a container; prometheus-node-exporter reads the
# metrics file.
GW_TEST_PACKAGES=(libgtest-dev libgmock-dev mosquitto mosquitto-clients openssl dpkg-dev file systemd strace rabbitmq-server prometheus-node-exporter lintian devscripts systemd-container debootstrap)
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
    gw_apt_get update -qq
    gw_apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get ARGS, one at a time across this project's scripts (two runs side by
# side on one machine: the second waits for the first's install instead of
# failing on dpkg's lock), and waiting for dpkg's lock when another program
# holds it.
gw_apt_get() {
    local lock=/run/lock
    [ -d "$lock" ] || lock=/tmp
    (
        flock -w 1800 9 || { echo "apt-get: another install held $lock/positioning-gateway-apt.lock for 30 min" >&2; exit 1; }
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" </dev/null
    ) 9>"$lock/positioning-gateway-apt.lock"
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

# Polls COMMAND every 0.05 s until it succeeds; fails once SECONDS have passed.
gw_wait_for() {  # SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

# Waits up to SECONDS for TEXT (fixed text) in FILE; says so and fails after that.
gw_wait_for_text() {  # FILE SECONDS TEXT
    gw_wait_for "$2" grep -qF -- "$3" "$1" 2>/dev/null && return 0
    echo "no '$3' in $1 after $2 s" >&2
    return 1
}

# True when something listens on loopback PORT.
gw_port_in_use() {  # PORT
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a loopback TCP port that nothing listens on; fails after 50 tries.
# The port lies outside the kernel's range of ephemeral ports (the local ports
# of outgoing connections, /proc/sys/net/ipv4/ip_local_port_range): a port in
# that range can be taken by any client's connection between this check and
# the listener's bind.
gw_free_port() {
    local low=32768 high=60999 below above n p
    read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    below=$((low > 10000 ? low - 10000 : 0))  # 10000 .. low-1
    above=$((high < 65535 ? 65535 - high : 0))  # high+1 .. 65535
    if [ $((below + above)) -eq 0 ]; then
        echo "no port outside the ephemeral range $low-$high" >&2
        return 1
    fi
    for _ in $(seq 50); do
        n=$(((RANDOM * 32768 + RANDOM) % (below + above)))
        if [ "$n" -lt "$below" ]; then p=$((10000 + n)); else p=$((high + 1 + n - below)); fi
        gw_port_in_use "$p" || { echo "$p"; return 0; }
    done
    echo "no free loopback port found" >&2
    return 1
}

# True when process PID itself holds a listening IPv4 TCP socket on PORT (an
# answer on the port alone could come from another program).
gw_pid_listens() {  # PID PORT
    local hex inode
    hex=$(printf '%04X' "$2")
    for inode in $(awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' /proc/net/tcp); do
        [ -n "$(find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null | head -n 1)" ] && return 0
    done
    return 1
}

# The machine, for benchmarks on a shared machine: what its cores did, its
# run queue and its memory.
# gw_machine_ticks: "busy total" ticks of all cores (/proc/stat; idle and
# iowait are not busy).
gw_machine_ticks() { awk '$1 == "cpu" {t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t}' /proc/stat; }
# gw_sample_run_queue FILE: runnable tasks of the machine every 0.5 s, one a
# line, until killed (procs_running counts the reader itself: one less).
gw_sample_run_queue() {
    while :; do awk '$1 == "procs_running" {print $2 - 1}' /proc/stat >>"$1"; sleep 0.5; done
}
# gw_mem_available_mb: what the kernel says could still be had without swapping.
gw_mem_available_mb() { awk '/^MemAvailable:/{printf "%.0f", $2 / 1024}' /proc/meminfo; }
# gw_cpu_ticks PID...: user+system ticks of each process, one a line (0 for
# one that is gone). The fields are counted after the command name, which
# may hold blanks.
gw_cpu_ticks() {
    local p
    for p in "$@"; do awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null || echo 0; done
}
# gw_thread_ticks PID: "tid ticks" of each of its threads, one a line.
gw_thread_ticks() {
    local t
    for t in /proc/"$1"/task/*; do awk -v t="${t##*/}" '{sub(/.*\) /, ""); print t, $12 + $13}' "$t/stat" 2>/dev/null; done
}

# Starts a private mosquitto on loopback and returns once it listens.
#   gw_start_mosquitto DIR [--port PORT] [CONFIG_LINE...]
# Writes DIR/mosquitto.conf (the listener on 127.0.0.1, anonymous clients, no
# persistence, then the CONFIG_LINEs) and appends its output to
# DIR/mosquitto.log. Sets GW_MOSQUITTO_PORT and GW_MOSQUITTO_PID and adds the
# PID to GW_STARTED_PIDS (gw_stop_started ends it). Without --port it takes a
# free port, and when another program gets that port first it tries another;
# --port PORT (a broker restarted where its clients look for it) takes only
# that one. The broker runs in a session of its own, so a Ctrl-C in the
# caller's terminal leaves it to the caller's cleanup (which may still need
# it); so the caller must not run it under job control (set -m), where the
# PID would be setsid's.
gw_start_mosquitto() {  # DIR [--port PORT] [CONFIG_LINE...]
    local dir="$1" fixed="" tries=10 port pid
    shift
    if [ "${1:-}" = --port ]; then
        fixed="$2" tries=1
        shift 2
    fi
    for _ in $(seq "$tries"); do
        port="${fixed:-$(gw_free_port)}" || return 1
        { printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port"
          [ $# -eq 0 ] || printf '%s\n' "$@"; } >"$dir/mosquitto.conf"
        setsid mosquitto -c "$dir/mosquitto.conf" </dev/null >>"$dir/mosquitto.log" 2>&1 &
        pid=$!
        local deadline=$((SECONDS + 20))
        until gw_pid_listens "$pid" "$port"; do
            kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ] || break
            sleep 0.05
        done
        if gw_pid_listens "$pid" "$port"; then
            GW_MOSQUITTO_PORT=$port GW_MOSQUITTO_PID=$pid
            GW_STARTED_PIDS+=("$pid")
            return 0
        fi
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        echo "mosquitto did not listen on port $port; $([ -n "$fixed" ] && echo giving up || echo trying another)" >&2
    done
    tail -n 5 "$dir/mosquitto.log" >&2
    return 1
}

# Builds the Debian packages of BUILD_DIR with cpack into OUT_DIR; prints the
# package version. On failure shows cpack's output.
gw_build_packages() {  # BUILD_DIR OUT_DIR
    if ! (cd "$1" && cpack -G DEB -B "$2") >"$2.cpack.log" 2>&1; then
        cat "$2.cpack.log" >&2
        echo "cpack could not build the packages of $1" >&2
        return 1
    fi
    sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/CPackConfig.cmake"
}
