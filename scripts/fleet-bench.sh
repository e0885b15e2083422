#!/usr/bin/env bash
# Fleet rig: N gateways on one private mosquitto, each with its own device
# simulator on a pseudo-terminal (20 tags, one round a second), its own
# identity (FLEET0000 ..) and client id, and 20 devices bound to it that ask
# for their position once a second (N x 20 requests/s), from the C meter
# bench/fleet_loadgen.c. For each N it measures a window: request->report
# p50/p99, share answered, per-gateway CPU and memory, the broker's CPU and
# memory, subscriptions at the broker; then it restarts the broker and
# measures when every gateway answers again, how many came back and how the
# returns spread.
#
#   scripts/fleet-bench.sh [--gateways "10 100 1000"] [--measure-seconds S]
#                          [--build-dir DIR] [--out FILE] [--quick] [--check]
#                          [--cluster [--no-mirror]]
#
# --cluster: a three-node RabbitMQ cluster (bench/rabbit_cluster.cpp, the
# subscription queues mirrored to every node) instead of mosquitto. Gateway i
# lists the three nodes starting with node i % 3; the meter's connections
# are on nodes 1 and 2. In place of the broker restart, node 0 is killed, and
# the return figures count from that moment: when every gateway answers
# again (the third that was on node 0 through another node). Broker CPU and
# memory are the three nodes' together; subscriptions are the cluster's
# bindings to the MQTT exchange. --no-mirror leaves the policy out: the
# cluster's cost without queue mirroring, and the gateways of the killed node
# cannot come back until it returns.
#
# --quick: N = 3 and short windows, for smoke checks. --check: fail unless
# every request of the window was answered and every gateway came back (the
# fleet ctest runs --quick --check on the binaries of its build, with
# GW_FLEET_NO_BUILD=1).
# Run as root on Debian 12 it installs what is missing first. Prints one table
# row per N and writes them to --out (default build/bench/fleet-result.txt).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$ROOT/build/bench
OUT=
SIZES="10 100"
MEASURE_S=20
WARMUP_S=5
CHECK=0
CLUSTER=0
mirror=(--mirror)
while [ $# -gt 0 ]; do
    case $1 in
    --gateways) SIZES=$2; shift ;;
    --measure-seconds) MEASURE_S=$2; shift ;;
    --build-dir) BUILD_DIR=$(realpath -m "$2"); shift ;;
    --out) OUT=$(realpath -m "$2"); shift ;;
    --quick) SIZES=3 MEASURE_S=3 WARMUP_S=2 ;;
    --check) CHECK=1 ;;
    --cluster) CLUSTER=1 ;;
    --no-mirror) mirror=() ;;
    -h | --help) sed -n '2,32p' "$0"; exit 0 ;;
    *) echo "fleet-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
OUT=${OUT:-$BUILD_DIR/fleet-result.txt}

# shellcheck source=deps.sh
. "$ROOT/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" mosquitto
# The cluster program is built with the test support (it holds the cluster).
testing=OFF targets=(positioning-gateway positioning-device-sim gw_fleet_loadgen)
if [ "$CLUSTER" = 1 ]; then
    gw_install_packages "${GW_TEST_PACKAGES[@]}"
    testing=ON targets+=(gw_rabbit_cluster)
fi

if [ ! -x "$BUILD_DIR/gw_fleet_loadgen" ] || [ -z "${GW_FLEET_NO_BUILD:-}" ]; then
    echo "==> building $BUILD_DIR (Release)"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$testing >/dev/null
    cmake --build "$BUILD_DIR" -j "${GW_BUILD_JOBS:-6}" --target "${targets[@]}" >/dev/null
fi

# Under the cross build's emulation the arm64 programs are started through
# the emulator the test support names (no binfmt_misc registration needed).
emulator=()
if [ -n "${GW_TEST_EMULATOR:-}" ]; then read -r -a emulator <<<"$GW_TEST_EMULATOR"; fi

WORK=$(mktemp -d /tmp/gw-fleet.XXXXXX)
trap 'gw_stop_started; rm -rf "$WORK"' EXIT
TICK=$(getconf CLK_TCK)

# cpu_ticks PID...: user+system ticks of each, one a line.
cpu_ticks() {
    local p
    for p in "$@"; do awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat" 2>/dev/null || echo 0; done
}
# sum_lines: the sum of the numbers read, one a line.
sum_lines() { awk '{t += $1} END {print t + 0}'; }
# rss_kb PID...: resident memory of each, one a line.
rss_kb() {
    local p
    for p in "$@"; do awk '/^VmRSS:/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0; done
}

# start_broker [--port PORT]: the private mosquitto; sets PORT, BROKER_PID.
# The subscriptions count comes from $SYS (sys_interval 1); as root it stays
# root (user root) instead of changing to the user mosquitto.
BROKER_CONFIG=("max_queued_messages 0" "sys_interval 1" "log_dest stderr" "log_type error" "log_type warning")
[ "$(id -u)" -ne 0 ] || BROKER_CONFIG+=("user root")
start_broker() {
    gw_start_mosquitto "$WORK" "$@" "${BROKER_CONFIG[@]}"
    PORT=$GW_MOSQUITTO_PORT BROKER_PID=$GW_MOSQUITTO_PID
}

# start_cluster: a three-node cluster as a coprocess; sets CLUSTER_URI[0..2]
# and CLUSTER_PID (the program's PID, stopped by closing its input).
start_cluster() {
    coproc CLUSTER_IO { exec "$BUILD_DIR/gw_rabbit_cluster" --nodes 3 --schedulers 4 "${mirror[@]}" 2>>"$WORK/cluster.err"; }
    CLUSTER_PID=$CLUSTER_IO_PID
    GW_STARTED_PIDS+=("$CLUSTER_PID")
    CLUSTER_URI=()
    local word i uri
    while read -r -t 300 word i uri _ <&"${CLUSTER_IO[0]}"; do
        [ "$word" = ready ] && return 0
        [ "$word" = node ] && CLUSTER_URI[i]=$uri
    done
    echo "the RabbitMQ cluster did not start:" >&2
    cat "$WORK/cluster.err" >&2
    return 1
}
# cluster_ask COMMAND: one command to the cluster program; its answer in
# ANSWER (the coprocess's descriptors are not there in a subshell).
cluster_ask() {
    echo "$1" >&"${CLUSTER_IO[1]}"
    read -r -t 120 ANSWER <&"${CLUSTER_IO[0]}" || ANSWER=
}
# cluster_vm_pids: every node's virtual machine PID, in BROKER_PIDS.
cluster_vm_pids() {
    local i pids
    BROKER_PIDS=()
    for i in 0 1 2; do
        cluster_ask "pids $i"
        read -r -a pids <<<"${ANSWER#pids $i}"
        BROKER_PIDS+=("${pids[@]}")
    done
}
# stop_cluster: end of input stops every node; then the program exits.
stop_cluster() {
    local in=${CLUSTER_IO[1]}
    exec {in}>&-
    wait "$CLUSTER_PID" 2>/dev/null || true
}

# start_brokers: mosquitto or the cluster; sets BROKER (the meter's address)
# and BROKER_PIDS (whose CPU and memory count as the broker's).
start_brokers() {
    if [ "$CLUSTER" = 1 ]; then
        start_cluster
        BROKER=${CLUSTER_URI[1]},${CLUSTER_URI[2]}
        cluster_vm_pids
    else
        start_broker
        BROKER=tcp://127.0.0.1:$PORT
        BROKER_PIDS=("$BROKER_PID")
    fi
}

# start_gateways N: N simulators, then N gateways on their pseudo-terminals;
# sets SIM_PIDS and GW_PIDS. On a cluster gateway i lists node i % 3 first.
start_gateways() {
    local n=$1 i id pty address
    GW_PIDS=() SIM_PIDS=()
    for ((i = 0; i < n; i++)); do
        id=$(printf 'FLEET%04d' "$i")
        mkdir -p "$WORK/$id"
        "${emulator[@]}" "$BUILD_DIR/positioning-device-sim" --pty --tags 1-20 --rate 1 >"$WORK/$id/sim.out" 2>&1 &
        SIM_PIDS+=($!)
        GW_STARTED_PIDS+=($!)
    done
    for ((i = 0; i < n; i++)); do
        id=$(printf 'FLEET%04d' "$i")
        gw_wait_for_text "$WORK/$id/sim.out" 30 "PTY "
        pty=$(awk '/^PTY /{print $2; exit}' "$WORK/$id/sim.out")
        printf '%s' "$id" >"$WORK/$id/Deviceld.txt"
        address=$BROKER
        if [ "$CLUSTER" = 1 ]; then
            address=${CLUSTER_URI[i % 3]},${CLUSTER_URI[(i + 1) % 3]},${CLUSTER_URI[(i + 2) % 3]}
        fi
        GATEWAY_BROKER_ADDRESS=$address GATEWAY_IDENTITY_DIR=$WORK/$id GATEWAY_CLIENT_ID=fleet-$id \
            "${emulator[@]}" "$BUILD_DIR/positioning-gateway" "$pty" >/dev/null 2>"$WORK/$id/gw.err" &
        GW_PIDS+=($!)
        GW_STARTED_PIDS+=($!)
    done
}

# start_meter N: the meter's devices bind and ask; sets METER. Reports arrive
# at N x 20 a second: more receiving connections past a few hundred gateways,
# and on a cluster the return comes as a signal.
start_meter() {
    local n=$1 meter_args=()
    [ "$n" -gt 200 ] && meter_args+=(--receivers $(((n + 249) / 250)))
    [ "$CLUSTER" = 1 ] && meter_args+=(--return-on-signal)
    "${emulator[@]}" "$BUILD_DIR/gw_fleet_loadgen" --broker "$BROKER" --gateways "$n" --warmup-seconds "$WARMUP_S" \
        --measure-seconds "$MEASURE_S" --out "$WORK/meter.res" "${meter_args[@]}" 2>"$WORK/meter.err" &
    METER=$!
    GW_STARTED_PIDS+=("$METER")
}

# measure_window N: CPU of the gateways and the broker over the meter's
# window, memory at its end; sets GW_CPU, GW_RSS, BRK_CPU, BRK_RSS.
measure_window() {
    local n=$1 cpu0 cpu1 rss bcpu0 bcpu1 t0 t1 s
    gw_wait_for_text "$WORK/meter.err" $((120 + n / 5)) MEASURE_START
    mapfile -t cpu0 < <(cpu_ticks "${GW_PIDS[@]}")
    bcpu0=$(cpu_ticks "${BROKER_PIDS[@]}" | sum_lines)
    t0=$(date +%s.%N)
    gw_wait_for_text "$WORK/meter.err" $((MEASURE_S + 60)) RESTART_NOW
    t1=$(date +%s.%N)
    mapfile -t cpu1 < <(cpu_ticks "${GW_PIDS[@]}")
    bcpu1=$(cpu_ticks "${BROKER_PIDS[@]}" | sum_lines)
    mapfile -t rss < <(rss_kb "${GW_PIDS[@]}")
    BRK_RSS=$(rss_kb "${BROKER_PIDS[@]}" | sum_lines)
    # CPU in percent of one core over the window.
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
    GW_CPU=$(paste <(printf '%s\n' "${cpu0[@]}") <(printf '%s\n' "${cpu1[@]}") |
        awk -v s="$s" -v tick="$TICK" '{d += $2 - $1} END {printf "%.2f", 100 * d / tick / s / NR}')
    GW_RSS=$(printf '%s\n' "${rss[@]}" | awk '{t += $1} END {printf "%.0f", t / NR}')
    BRK_CPU=$(awk -v a="$bcpu0" -v b="$bcpu1" -v s="$s" -v tick="$TICK" 'BEGIN {printf "%.1f", 100 * (b - a) / tick / s}')
}

# break_broker: mosquitto goes and comes back on its port at once; on a
# cluster node 0 dies as in a crash and the meter counts from the signal.
# Sets SUBSCRIPTIONS (the cluster's bindings, read before the kill).
break_broker() {
    if [ "$CLUSTER" = 1 ]; then
        cluster_ask bindings
        SUBSCRIPTIONS=${ANSWER#bindings }
        cluster_ask "kill 0"
        kill -USR1 "$METER"
    else
        kill "$BROKER_PID"
        wait "$BROKER_PID" 2>/dev/null || true
        start_broker --port "$PORT"
        BROKER_PIDS=("$BROKER_PID")
    fi
}

# meter_figure KEY: one figure of the meter's result.
meter_figure() { awk -v k="$1" '$1 == k {print $2}' "$WORK/meter.res"; }

# report_row N: the table's row for N, also to --out; the meter's raw result
# beside it. With --check, fails unless all was answered and all came back.
report_row() {
    local n=$1
    [ "$CLUSTER" = 1 ] || SUBSCRIPTIONS=$(meter_figure broker_subscriptions)
    printf '%-6s %9s %7s %7s %9s %9s %9s %9s %9s %9s %6s %9s %9s %9s %7s\n' \
        "$n" "$(meter_figure requests_per_s)" "$(meter_figure p50_ms)" "$(meter_figure p99_ms)" \
        "$(meter_figure answered_share)" "$GW_CPU" "$GW_RSS" "$BRK_CPU" "$BRK_RSS" "$SUBSCRIPTIONS" \
        "$(meter_figure came_back)/$n" "$(meter_figure all_back_ms)" "$(meter_figure back_p10_ms)" \
        "$(meter_figure back_p90_ms)" "$(meter_figure back_peak_per_100ms)" | tee -a "$OUT"
    cp "$WORK/meter.res" "$OUT.N$n.res"
    if [ "$CHECK" = 1 ]; then
        [ "$(meter_figure answered_share)" = 1.00000 ] || { echo "N=$n: not every request answered" >&2; return 1; }
        [ "$(meter_figure came_back)" = "$n" ] || { echo "N=$n: not every gateway came back" >&2; return 1; }
    fi
}

# stop_all PID...: SIGTERM, and SIGKILL for any still running after 30 s.
stop_all() {
    local p left
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for _ in $(seq 300); do
        left=0
        for p in "$@"; do kill -0 "$p" 2>/dev/null && left=1 && break; done
        [ $left = 0 ] && break
        sleep 0.1
    done
    for p in "$@"; do kill -9 "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
}

# stop_run: gateways first, while their broker and devices are still there.
stop_run() {
    stop_all "${GW_PIDS[@]}"
    if [ "$CLUSTER" = 1 ]; then
        stop_all "${SIM_PIDS[@]}"
        stop_cluster
    else
        stop_all "${SIM_PIDS[@]}" "$BROKER_PID"
    fi
    GW_STARTED_PIDS=()
}

printf '%-6s %9s %7s %7s %9s %9s %9s %9s %9s %9s %6s %9s %9s %9s %7s\n' \
    N req/s p50_ms p99_ms answered gw_cpu% gw_rss_kb brk_cpu% brk_rss_kb subs back all_back_ms back_p10 back_p90 peak100 | tee "$OUT"

for N in $SIZES; do
    echo "==> N = $N" >&2
    start_brokers
    start_gateways "$N"
    start_meter "$N"
    measure_window "$N"
    break_broker
    wait "$METER" || { cat "$WORK/meter.err" >&2; exit 1; }
    report_row "$N"
    stop_run
done
