#!/usr/bin/env bash
# Fleet rig: N gateways on one private mosquitto, each with its own device
# simulator on a pseudo-terminal (20 tags, one round a second), its own
# identity (FLEET0000 ..) and client id, and 20 devices bound to it that ask
# for their position once a second (N x 20 requests/s), from the C meter
# bench/fleet_loadgen.c. For each N it measures a window: request->report
# p50/p99, share answered, per-gateway CPU and memory, the broker's CPU and
# memory, subscriptions at the broker; then it restarts the broker and
# measures when every gateway answers again, how many came back and how the
# returns spread. A second row per N ("rig:N") has the rig's own figures and
# the machine's over the same window: the meter's processes, connections,
# CPU, busiest thread and pacing, the simulators' CPU, the machine's busy
# share, run queue, load and memory, so that a limit of the rig or of a
# machine others load shows as such. The meter runs as one process per 500
# gateways (their results merged), in a session of its own at a raised
# priority. A step whose gateways would not fit in the memory available
# (about 4 MB a gateway and its simulator, 3 GB to spare) is skipped.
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
    -h | --help) sed -n '2,39p' "$0"; exit 0 ;;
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

# sum_lines: the sum of the numbers read, one a line.
sum_lines() { awk '{t += $1} END {print t + 0}'; }
# busiest_thread BEFORE AFTER: the most ticks one thread took between the
# two gw_thread_ticks snapshots (files).
busiest_thread() {
    awk 'NR == FNR {b[$1] = $2; next} {d = $2 - b[$1]; if (d > m) m = d} END {print m + 0}' "$1" "$2"
}
# pss_kb PID...: proportional resident memory of each (shared pages divided
# among their users), one a line.
pss_kb() {
    local p
    for p in "$@"; do awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0; done
}
# pct TICKS SECONDS: ticks as percent of one core over SECONDS.
pct() { awk -v d="$1" -v s="$2" -v tick="$TICK" 'BEGIN {printf "%.1f", 100 * d / tick / s}'; }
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

# The meter runs as one process per GW_FLEET_GATEWAYS_PER_METER (500)
# gateways: the MQTT library has one receiving and one sending thread per
# process for all its connections, and one process's threads are what
# saturates first past about a thousand gateways (docs/fleet.md). Each shard
# has a receiving connection per 250 of its gateways (one took in about
# 16,000 reports a second at most) and a requesting one per 100. Requests go
# at QoS 0 (GW_FLEET_REQUEST_QOS=1 for QoS 1): at QoS 1 the library's cost per
# message grows with the messages it holds unacknowledged, and the meter's
# pacing thread was what fell behind first.
# The meter is the instrument: on a machine that others load too (a CPU
# benchmark, builds), it fell 10-15 s behind its pacing, sharing the script's
# scheduling group (the kernel's autogroup: one a session) with the thousands
# of gateways and simulators. So it runs in a session of its own (as the
# broker does), and as root its group gets nice GW_FLEET_METER_NICE (-10):
# what it measures is then the fleet's time, not its own wait. The gateways
# and simulators (the fleet, one group) and the broker keep the ordinary one.
meter_priority=(setsid)
# raise_meter PID: the meter's scheduling group to GW_FLEET_METER_NICE, as
# root, once it is in a group of its own (never the script's).
raise_meter() {
    [ "$(id -u)" -eq 0 ] || return 0
    [ "$(cut -d' ' -f1 "/proc/$1/autogroup" 2>/dev/null)" != "$(cut -d' ' -f1 /proc/$$/autogroup 2>/dev/null)" ] || return 0
    echo "${GW_FLEET_METER_NICE:--10}" >"/proc/$1/autogroup" 2>/dev/null || renice -n "${GW_FLEET_METER_NICE:--10}" -p "$1" >/dev/null
}
meter_shards() { echo $((($1 + ${GW_FLEET_GATEWAYS_PER_METER:-500} - 1) / ${GW_FLEET_GATEWAYS_PER_METER:-500})); }

# start_meter N: the meter's shards bind and ask, and start their windows
# together once every shard is bound; sets METERS and RECEIVERS (in all).
# On a cluster the return comes as a signal.
start_meter() {
    local n=$1 shards i own receivers args=()
    shards=$(meter_shards "$n")
    [ "$CLUSTER" = 1 ] && args+=(--return-on-signal)
    METERS=() RECEIVERS=0
    for ((i = 0; i < shards; i++)); do
        own=$(((n - i + shards - 1) / shards))
        receivers=$(((own + 249) / 250))
        RECEIVERS=$((RECEIVERS + receivers))
        "${meter_priority[@]}" "${emulator[@]}" "$BUILD_DIR/gw_fleet_loadgen" --broker "$BROKER" --gateways "$n" \
            --shard "$i/$shards" --receivers "$receivers" --go-on-signal --warmup-seconds "$WARMUP_S" --measure-seconds "$MEASURE_S" \
            --request-qos "${GW_FLEET_REQUEST_QOS:-0}" \
            --out "$WORK/meter.$i.res" --raw "$WORK/meter.$i.raw" "${args[@]}" 2>"$WORK/meter.$i.err" &
        METERS+=($!)
        GW_STARTED_PIDS+=($!)
    done
    meters_say BOUND $((120 + n / 5))
    for i in "${METERS[@]}"; do raise_meter "$i"; done
    kill -USR2 "${METERS[@]}"
}
# meters_say TEXT SECONDS: waits until every shard has said TEXT.
meters_say() {
    local i
    for i in "${!METERS[@]}"; do gw_wait_for_text "$WORK/meter.$i.err" "$2" "$1" || return 1; done
}
# wait_meters: every shard's end; shows a failed shard's errors.
wait_meters() {
    local i
    for i in "${!METERS[@]}"; do
        wait "${METERS[$i]}" || { cat "$WORK/meter.$i.err" >&2; return 1; }
    done
}

# merge_meters: the shards' results as one meter.res, as one meter would
# write it: counts summed, percentiles of all latencies together, the return
# the first shard's reconnection, the broker's figures from shard 0.
merge_meters() {
    local ret
    awk '$1 == "lat_us" {print $2 / 1000}' "$WORK"/meter.*.raw | sort -n >"$WORK/lat.sorted"
    ret=$(awk '$1 == "return_ns" && $2 > 0 {print $2}' "$WORK"/meter.*.raw | sort -n | head -n 1)
    awk -v r="${ret:-0}" '$1 == "back_ns" {printf "%.3f\n", ($2 - r) / 1e6}' "$WORK"/meter.*.raw |
        sort -n >"$WORK/back.sorted"
    { merge_counts "$WORK"/meter.*.res
      sorted_figures "$WORK/lat.sorted" latency
      sorted_figures "$WORK/back.sorted" back; } >"$WORK/meter.res"
}
# merge_counts RES...: the shards' counts summed (share of those answered
# from the sums), their maxima, shard 0's broker figures.
merge_counts() {
    awk '$1 ~ /^(gateways|requests_per_s|sent|answered|meter_unsent)$/ {sum[$1] += $2}
        $1 == "bind_s" || $1 == "meter_max_lag_ms" {if ($2 > mx[$1]) mx[$1] = $2}
        FNR == NR && $1 ~ /^broker_/ {print}
        END {for (k in sum) print k, sum[k]; for (k in mx) print k, mx[k]
             printf "answered_share %.5f\n", sum["sent"] ? sum["answered"] / sum["sent"] : 0}' "$@"
}
# sorted_figures FILE latency|back: the meter's figures of sorted
# milliseconds: p50/p99/max of latencies; of returns the first, p10, p50,
# p90, the last and the most within any 100 ms, and how many came back.
sorted_figures() {
    awk -v kind="$2" '{v[NR] = $1}
        function at(p,   i) {i = int(p / 100 * NR + 0.999999); if (i < 1) i = 1; return v[i]}
        END {
            if (kind == "latency") {printf "p50_ms %.2f\np99_ms %.2f\nmax_ms %.2f\n", at(50), at(99), at(100); exit}
            printf "came_back %d\n", NR
            if (NR == 0) exit
            for (i = j = 1; i <= NR; i++) {while (v[i] - v[j] > 100) j++; if (i - j + 1 > peak) peak = i - j + 1}
            printf "back_first_ms %.0f\nback_p10_ms %.0f\nback_p50_ms %.0f\nback_p90_ms %.0f\n", v[1], at(10), at(50), at(90)
            printf "all_back_ms %.0f\nback_peak_per_100ms %d\n", v[NR], peak}' "$1"
}

# window_snapshot WHEN: CPU ticks of the gateways, the broker, the meter
# (and its threads), the simulators and the machine, into $WORK/WHEN.*.
window_snapshot() {
    local w=$WORK/$1
    gw_cpu_ticks "${GW_PIDS[@]}" >"$w.gw"
    gw_cpu_ticks "${BROKER_PIDS[@]}" | sum_lines >"$w.broker"
    gw_cpu_ticks "${METERS[@]}" | sum_lines >"$w.meter"
    local m
    for m in "${METERS[@]}"; do gw_thread_ticks "$m"; done >"$w.meter_threads"
    gw_cpu_ticks "${SIM_PIDS[@]}" | sum_lines >"$w.sims"
    gw_machine_ticks >"$w.machine"
    date +%s.%N >"$w.time"
}
# ticks_between NAME: ticks of the one-number snapshot NAME over the window.
ticks_between() { echo $(($(<"$WORK/end.$1") - $(<"$WORK/start.$1"))); }

# measure_window N: CPU of the gateways, the broker and the rig's own parts
# (meter, its busiest thread, the simulators together) over the meter's
# window, the machine's busy share, run queue, load and free memory, memory
# at its end; sets GW_CPU, GW_RSS, GW_PSS, BRK_CPU, BRK_RSS, METER_CPU,
# METER_THREAD, SIM_CPU, HOST_CPU, RUNQ, LOAD1, MEM_AVAIL.
measure_window() {
    local n=$1 s sampler busy0 total0 busy1 total1
    meters_say MEASURE_START $((WARMUP_S + 30))
    window_snapshot start
    : >"$WORK/runq"
    gw_sample_run_queue "$WORK/runq" &
    sampler=$!
    GW_STARTED_PIDS+=("$sampler")
    meters_say RESTART_NOW $((MEASURE_S + 60))
    window_snapshot end
    kill "$sampler"
    wait "$sampler" 2>/dev/null || true
    GW_RSS=$(rss_kb "${GW_PIDS[@]}" | awk '{t += $1} END {printf "%.0f", t / NR}')
    GW_PSS=$(pss_kb "${GW_PIDS[@]}" | awk '{t += $1} END {printf "%.0f", t / NR}')
    BRK_RSS=$(rss_kb "${BROKER_PIDS[@]}" | sum_lines)
    MEM_AVAIL=$(gw_mem_available_mb)
    read -r LOAD1 _ </proc/loadavg
    s=$(awk -v a="$(<"$WORK/start.time")" -v b="$(<"$WORK/end.time")" 'BEGIN {print b - a}')
    GW_CPU=$(paste "$WORK/start.gw" "$WORK/end.gw" |
        awk -v s="$s" -v tick="$TICK" '{d += $2 - $1} END {printf "%.2f", 100 * d / tick / s / NR}')
    BRK_CPU=$(pct "$(ticks_between broker)" "$s")
    METER_CPU=$(pct "$(ticks_between meter)" "$s")
    METER_THREAD=$(pct "$(busiest_thread "$WORK/start.meter_threads" "$WORK/end.meter_threads")" "$s")
    SIM_CPU=$(pct "$(ticks_between sims)" "$s")
    read -r busy0 total0 <"$WORK/start.machine"
    read -r busy1 total1 <"$WORK/end.machine"
    HOST_CPU=$(awk -v b="$((busy1 - busy0))" -v t="$((total1 - total0))" 'BEGIN {printf "%.0f", 100 * b / t}')
    RUNQ=$(awk '{t += $1; if ($1 > m) m = $1} END {printf "%.0f/%d", t / NR, m}' "$WORK/runq")
}

# break_broker: mosquitto goes and comes back on its port at once; on a
# cluster node 0 dies as in a crash and the meter counts from the signal.
# Sets SUBSCRIPTIONS (the cluster's bindings, read before the kill).
break_broker() {
    if [ "$CLUSTER" = 1 ]; then
        cluster_ask bindings
        SUBSCRIPTIONS=${ANSWER#bindings }
        cluster_ask "kill 0"
        kill -USR1 "${METERS[@]}"
    else
        kill "$BROKER_PID"
        wait "$BROKER_PID" 2>/dev/null || true
        start_broker --port "$PORT"
        BROKER_PIDS=("$BROKER_PID")
    fi
}

# meter_figure KEY: one figure of the meter's result.
meter_figure() { awk -v k="$1" '$1 == k {print $2}' "$WORK/meter.res"; }

# The two tables: the fleet's figures, and the rig's own and the machine's
# over the same window: meter processes and their receiving connections,
# the meters' CPU and their busiest thread, the meters' pacing (the most a
# request left late, requests never sent), the simulators together (CPU in
# percent of one core); the machine's busy share of all cores, run queue
# mean/max, 1-minute load, available memory at the end, gateway PSS.
fleet_row() { printf '%-6s %9s %7s %7s %9s %9s %9s %9s %9s %9s %6s %9s %9s %9s %7s\n' "$@" | tee -a "$OUT"; }
rig_row() { printf '%-6s %6s %9s %10s %10s %9s %9s %9s %9s %9s %7s %9s %9s\n' "$@" | tee -a "$OUT"; }
print_headers() {
    : >"$OUT"
    fleet_row N req/s p50_ms p99_ms answered gw_cpu% gw_rss_kb brk_cpu% brk_rss_kb subs back all_back_ms \
        back_p10 back_p90 peak100
    rig_row rig:N meters receivers meter_cpu% meter_thr% lag_ms unsent sims_cpu% host_cpu% runq load1 \
        mem_av_mb gw_pss_kb
}

# report_row N: the tables' rows for N, also to --out; the meter's raw result
# beside it. With --check, fails unless all was answered and all came back.
report_row() {
    local n=$1
    [ "$CLUSTER" = 1 ] || SUBSCRIPTIONS=$(meter_figure broker_subscriptions)
    fleet_row "$n" "$(meter_figure requests_per_s)" "$(meter_figure p50_ms)" "$(meter_figure p99_ms)" \
        "$(meter_figure answered_share)" "$GW_CPU" "$GW_RSS" "$BRK_CPU" "$BRK_RSS" "$SUBSCRIPTIONS" \
        "$(meter_figure came_back)/$n" "$(meter_figure all_back_ms)" "$(meter_figure back_p10_ms)" \
        "$(meter_figure back_p90_ms)" "$(meter_figure back_peak_per_100ms)"
    rig_row "rig:$n" "${#METERS[@]}" "$RECEIVERS" "$METER_CPU" "$METER_THREAD" \
        "$(meter_figure meter_max_lag_ms)" "$(meter_figure meter_unsent)" "$SIM_CPU" "$HOST_CPU" "$RUNQ" "$LOAD1" \
        "$MEM_AVAIL" "$GW_PSS"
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

# memory_fits N: true when N gateways with their simulators (about 4 MB of
# proportional memory the pair, measured: 1.8 MB a gateway) fit in what the
# machine has available now, with GW_FLEET_SPARE_MB (3072) to spare: the
# machine is shared, so a step that does not fit is skipped, not run.
memory_fits() {
    local need=$(($1 * 4 + ${GW_FLEET_SPARE_MB:-3072})) have
    have=$(gw_mem_available_mb)
    [ "$have" -ge "$need" ] && return 0
    echo "N=$1: skipped, needs about $need MB available, the machine has $have MB" >&2
    return 1
}

print_headers

for N in $SIZES; do
    echo "==> N = $N (load $(cut -d' ' -f1-3 /proc/loadavg), $(gw_mem_available_mb) MB available)" >&2
    memory_fits "$N" || continue
    start_brokers
    start_gateways "$N"
    start_meter "$N"
    measure_window "$N"
    break_broker
    wait_meters || exit 1
    merge_meters
    report_row "$N"
    stop_run
done
