#!/usr/bin/env bash
# Benchmark suite: the gateway side by side with the floor (bench/floor.c), the
# least a client on the same MQTT library can cost, on one private broker and
# under the same load, in one run.
#
#   scripts/bench.sh [--quick] [--build-dir DIR] [--out FILE]
#                    [--step-seconds S] [--search-seconds S] [--overload-seconds S]
#                    [--recovery-seconds S] [--idle-seconds S] [--frames-seconds S]
#                    [--total-requests N] [--only floor|gateway]
#                    [--work DIR] [--loadgen-arg ARG]... [--perf-events LIST]
#
# Run as root on a fresh Debian 12 machine it installs what is missing first.
# It builds build/bench (Release), starts mosquitto on a free loopback port and
# the device simulator on pseudo-terminals, then for the floor and then for the
# gateway: bind 20 devices, idle, latency steps at 200 (QoS 1 and QoS 0) and
# 2,000 requests/s, a search for the highest sustained rate, a step at 10,000
# requests/s, an overload with 200/s right after it, with --total-requests N a
# soak at half the highest rate up to N requests (memory growth; 1000000 adds
# minutes), and a window with frames streaming at the full line rate and no
# requests. It prints one table and writes it as JSON (default
# build/bench/bench-result.json). The broker's CPU per request is shown beside
# the answering process's: on loopback the receiving side's work runs partly in
# the sender's system calls. The floor's broker socket sends at once
# (TCP_NODELAY), as the gateway's does.
#
# For other scripts (scripts/settings-cost.sh): --work DIR keeps the raw
# figures in DIR (KIND.res, "key value" lines); each --loadgen-arg is passed to
# gw_loadgen's requests run; --perf-events counts those perf events of the
# answering process over that run (perf.EVENT lines in KIND.res);
# --frames-seconds 0 leaves out the frames window. The gateway inherits the
# environment, so GATEWAY_* settings given to this script reach it.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$ROOT/build/bench
OUT=
TARGETS="floor gateway"
STEP_S=10 SEARCH_S=2 OVERLOAD_S=4 RECOVERY_S=5 IDLE_S=10 FRAMES_S=10 TOTAL=0 QUICK=0
WORK= PERF_EVENTS= LOADGEN_ARGS=()
while [ $# -gt 0 ]; do
    case $1 in
    --quick) QUICK=1 STEP_S=1 SEARCH_S=0.5 OVERLOAD_S=1 RECOVERY_S=1 IDLE_S=2 FRAMES_S=2 TOTAL=0 ;;
    --only) TARGETS=$2; shift ;;
    --build-dir) BUILD_DIR=$(realpath -m "$2"); shift ;;
    --out) OUT=$(realpath -m "$2"); shift ;;
    --step-seconds) STEP_S=$2; shift ;;
    --search-seconds) SEARCH_S=$2; shift ;;
    --overload-seconds) OVERLOAD_S=$2; shift ;;
    --recovery-seconds) RECOVERY_S=$2; shift ;;
    --idle-seconds) IDLE_S=$2; shift ;;
    --frames-seconds) FRAMES_S=$2; shift ;;
    --total-requests) TOTAL=$2; shift ;;
    --work) WORK=$(realpath -m "$2"); shift ;;
    --loadgen-arg) LOADGEN_ARGS+=("$2"); shift ;;
    --perf-events) PERF_EVENTS=$2; shift ;;
    -h | --help) sed -n '2,31p' "$0"; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
OUT=${OUT:-$BUILD_DIR/bench-result.json}
COMMAND="scripts/bench.sh $*"

# shellcheck source=deps.sh
. "$ROOT/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" mosquitto
# The frame benchmark's fragment builds only when the benchmark library is present.
gw_install_packages "${GW_BENCH_PACKAGES[@]}" || true

echo "==> building $BUILD_DIR (Release)"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${GW_BUILD_JOBS:-6}" --target positioning-gateway positioning-device-sim gw_loadgen gw_floor >/dev/null

if [ -n "$WORK" ]; then mkdir -p "$WORK"; else WORK=$(mktemp -d /tmp/gw-bench.XXXXXX); fi
trap gw_stop_started EXIT

stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# ---- broker ----
# No queue limit (an overload is queued, never dropped, so every request is
# matched) and TCP_NODELAY on the broker's side, so that the broker's own
# Nagle delay does not hide the clients'.
gw_start_mosquitto "$WORK" "max_queued_messages 0" "set_tcp_nodelay true" "log_dest stderr"
BROKER_PID=$GW_MOSQUITTO_PID
BROKER=tcp://127.0.0.1:$GW_MOSQUITTO_PORT

# ---- device simulator ----
# start_sim NAME ARGS...: sets SIM_PID and SIM_PTY.
start_sim() {
    local name=$1
    shift
    "$BUILD_DIR/positioning-device-sim" --pty "$@" >"$WORK/$name.sim.out" 2>&1 &
    SIM_PID=$!
    GW_STARTED_PIDS+=("$SIM_PID")
    gw_wait_for_text "$WORK/$name.sim.out" 10 "PTY "
    SIM_PTY=$(awk '/^PTY /{print $2; exit}' "$WORK/$name.sim.out")
}
# Frames stream only at the frames window; otherwise one tag every 1,000 s.
SIM_QUIET=(--tags 1 --rate 0.001)
SIM_LINE=(--tags 1-20 --rate 30)
FRAME_BYTES=19 # one position frame of the simulator

# ---- the answering processes ----
# start_target KIND NAME SERIAL: sets TARGET_PID; KIND is floor or gateway.
start_target() {
    local kind=$1 name=$2 serial=$3
    if [ "$kind" = floor ]; then
        "$BUILD_DIR/gw_floor" --broker "$BROKER" --identity "BENCH-$name" --client-id "bench-$name" \
            --serial "$serial" >"$WORK/$name.out" 2>"$WORK/$name.err" &
        TARGET_PID=$!
        GW_STARTED_PIDS+=("$TARGET_PID")
        gw_wait_for_text "$WORK/$name.out" 10 "floor ready"
    else
        mkdir -p "$WORK/$name.id"
        printf '%s' "BENCH-$name" >"$WORK/$name.id/Deviceld.txt"
        GATEWAY_BROKER_ADDRESS=$BROKER GATEWAY_IDENTITY_DIR=$WORK/$name.id GATEWAY_CLIENT_ID=bench-$name \
            "$BUILD_DIR/positioning-gateway" "$serial" >"$WORK/$name.out" 2>"$WORK/$name.err" &
        TARGET_PID=$!
        GW_STARTED_PIDS+=("$TARGET_PID")
        gw_wait_for_text "$WORK/$name.out" 10 "已发送连续读取指令到串口设备。"
    fi
}

# measure_requests KIND: the MQTT part of the run, figures in $WORK/KIND.res
measure_requests() {
    local kind=$1
    echo "==> $kind: requests"
    start_sim "$kind-req" "${SIM_QUIET[@]}"
    local sim=$SIM_PID
    start_target "$kind" "$kind-req" "$SIM_PTY"
    local perf_pid=
    if [ -n "$PERF_EVENTS" ]; then
        perf stat -x, -e "$PERF_EVENTS" -p "$TARGET_PID" -o "$WORK/$kind.perf" &
        perf_pid=$!
        GW_STARTED_PIDS+=("$perf_pid")
    fi
    "$BUILD_DIR/gw_loadgen" --broker "$BROKER" --identity "BENCH-$kind-req" --pid "$TARGET_PID" --broker-pid "$BROKER_PID" \
        --label "$kind" --step-seconds "$STEP_S" --search-seconds "$SEARCH_S" --overload-seconds "$OVERLOAD_S" \
        --recovery-seconds "$RECOVERY_S" --idle-seconds "$IDLE_S" --total-requests "$TOTAL" \
        ${LOADGEN_ARGS[@]+"${LOADGEN_ARGS[@]}"} --out "$WORK/$kind.res"
    if [ -n "$perf_pid" ]; then
        kill -INT "$perf_pid"
        wait "$perf_pid" || true
        # perf stat -x, lines: count,unit,event,...
        awk -F, 'NF > 2 && $1 ~ /^[0-9]+$/ { print "perf." $3, $1 }' "$WORK/$kind.perf" >>"$WORK/$kind.res"
    fi
    stop_pid "$TARGET_PID"
    stop_pid "$sim"
}

# frame_count KIND NAME: frames the target has taken in so far.
frame_count() {
    if [ "$1" = floor ]; then
        local before
        before=$(grep -c '^floor serial reads' "$WORK/$2.out" || true)
        kill -USR1 "$TARGET_PID"
        for _ in $(seq 100); do
            [ "$(grep -c '^floor serial reads' "$WORK/$2.out" || true)" -gt "$before" ] && break
            sleep 0.02
        done
        awk -v fb=$FRAME_BYTES '/^floor serial reads/{n=int($6/fb)} END{print n+0}' "$WORK/$2.out"
    else
        grep -c '^串口数据更新 -> ' "$WORK/$2.out" || true
    fi
}

# measure_frames KIND: CPU while frames stream at the line rate, no requests.
measure_frames() {
    local kind=$1 name=$1-frames
    echo "==> $kind: frames at the full line rate"
    start_sim "$name" "${SIM_LINE[@]}"
    local sim=$SIM_PID
    start_target "$kind" "$name" "$SIM_PTY"
    sleep 1 # past the start-up
    local f0 f1
    f0=$(frame_count "$kind" "$name")
    "$BUILD_DIR/gw_loadgen" --sample-only "$FRAMES_S" --pid "$TARGET_PID" --label "$kind" --out "$WORK/$kind.frames"
    f1=$(frame_count "$kind" "$name")
    echo "window.frames $((f1 - f0))" >>"$WORK/$kind.frames"
    stop_pid "$TARGET_PID"
    stop_pid "$sim"
}

START=$SECONDS
for kind in $TARGETS; do
    measure_requests "$kind"
    [ "$FRAMES_S" = 0 ] || measure_frames "$kind"
done
ELAPSED=$((SECONDS - START))

# ---- table and JSON ----
# Each row: key in the result files (req: requests run, frm: frames window, or
# a computed name), label, unit. Ratio is gateway / floor.
awk -v out="$OUT" -v command="$COMMAND" -v elapsed="$ELAPSED" -v quick="$QUICK" \
    -v settings="step_s=$STEP_S search_s=$SEARCH_S overload_s=$OVERLOAD_S recovery_s=$RECOVERY_S idle_s=$IDLE_S frames_s=$FRAMES_S total_requests=$TOTAL" '
{
    who = FILENAME ~ /floor[.]/ ? "floor" : "gateway"
    v[who, (FILENAME ~ /[.]frames$/ ? "frm." : "req.") $1] = $2
}
function val(who, key) { return ((who, key) in v) ? v[who, key] : "" }
function derived(who, name,   f, c) {
    if (name == "frm.cpu_ms_per_1000_frames") {
        f = val(who, "frm.window.frames"); c = val(who, "frm.window.cpu_ms")
        return (f > 0) ? sprintf("%.2f", c * 1000 / f) : ""
    }
    if (name == "frm.frames_per_s") {
        f = val(who, "frm.window.frames"); c = val(who, "frm.window.seconds")
        return (c > 0) ? sprintf("%.0f", f / c) : ""
    }
    if (name == "req.lost_total") {
        if (val(who, "req.lat200.sent") == "") return ""
        return val(who, "req.lat200.lost") + val(who, "req.lat200q0.lost") + val(who, "req.lat2000.lost") + \
               val(who, "req.lat10000.lost") + val(who, "req.overload.lost") + val(who, "req.recovery.lost") + \
               val(who, "req.soak.lost")
    }
    if (name ~ /[.]with_broker$/) {
        sub(/[.]with_broker$/, "", name)
        f = val(who, name ".cpu_ms_per_1000_requests"); c = val(who, name ".broker_cpu_ms_per_1000_requests")
        return (f != "" && c != "") ? sprintf("%.1f", f + c) : ""
    }
    if (name ~ /_mib$/) {
        sub(/_mib$/, "_kib", name)
        c = val(who, name)
        return c == "" ? "" : sprintf("%.2f", c / 1024)
    }
    if (name == "req.rss_growth_kib") {
        if (val(who, "req.soak.sent") == "") return ""
        return val(who, "req.run.rss_end_kib") - val(who, "req.run.rss_before_soak_kib")
    }
    return val(who, name)
}
function row(key, label, unit,   f, g, r) {
    f = derived("floor", key); g = derived("gateway", key)
    r = (f != "" && g != "" && f + 0 != 0) ? sprintf("%.2f", g / f) : "-"
    n++; rk[n] = key; rl[n] = label; ru[n] = unit; rf[n] = f; rg[n] = g; rr[n] = r
}
END {
    row("req.lat200.p50_ms", "p50 at 200/s, QoS 1", "ms")
    row("req.lat200.p90_ms", "p90 at 200/s, QoS 1", "ms")
    row("req.lat200.p99_ms", "p99 at 200/s, QoS 1", "ms")
    row("req.lat200.max_ms", "max at 200/s, QoS 1", "ms")
    row("req.lat200q0.p50_ms", "p50 at 200/s, QoS 0", "ms")
    row("req.lat200q0.p99_ms", "p99 at 200/s, QoS 0", "ms")
    row("req.lat2000.p50_ms", "p50 at 2,000/s", "ms")
    row("req.lat2000.p90_ms", "p90 at 2,000/s", "ms")
    row("req.lat2000.p99_ms", "p99 at 2,000/s", "ms")
    row("req.lat2000.max_ms", "max at 2,000/s", "ms")
    row("req.lat10000.p50_ms", "p50 at 10,000/s", "ms")
    row("req.lat10000.p90_ms", "p90 at 10,000/s", "ms")
    row("req.lat10000.p99_ms", "p99 at 10,000/s", "ms")
    row("req.lat10000.max_ms", "max at 10,000/s", "ms")
    row("req.lat10000.sent_rate", "requests sent at 10,000/s", "1/s")
    row("req.lost_total", "requests not answered (all steps)", "")
    row("req.max_sustained_rate", "highest sustained rate", "1/s")
    row("req.overload.offered_rate", "overload rate", "1/s")
    row("req.overload.backlog_drain_ms", "overload backlog drained after", "ms")
    row("req.recovery.total_ms", "recovery: fast again after the overload", "ms")
    row("req.recovery.after_drain_ms", "of which after the backlog drained", "ms")
    row("req.recovery.p99_ms", "p99 at 200/s right after the overload", "ms")
    row("req.lat200.cpu_ms_per_1000_requests", "CPU per 1,000 requests at 200/s", "ms")
    row("req.lat2000.cpu_ms_per_1000_requests", "CPU per 1,000 requests at 2,000/s", "ms")
    row("req.lat200.broker_cpu_ms_per_1000_requests", "broker CPU per 1,000 requests at 200/s", "ms")
    row("req.lat2000.broker_cpu_ms_per_1000_requests", "broker CPU per 1,000 requests at 2,000/s", "ms")
    row("req.lat200.with_broker", "process + broker CPU per 1,000 at 200/s", "ms")
    row("req.lat2000.with_broker", "process + broker CPU per 1,000 at 2,000/s", "ms")
    row("req.idle.cpu_percent", "idle CPU", "% core")
    row("req.idle.wakeups_per_s", "idle wake-ups (all threads)", "1/s")
    row("req.idle.threads", "threads", "")
    row("frm.frames_per_s", "frames streamed", "1/s")
    row("frm.cpu_ms_per_1000_frames", "CPU per 1,000 frames", "ms")
    row("frm.window.cpu_percent", "CPU while frames stream", "% core")
    row("frm.window.wakeups_per_s", "wake-ups while frames stream", "1/s")
    row("frm.window.reads_per_s", "read calls while frames stream", "1/s")
    row("req.steady.rss_mib", "resident memory, steady", "MiB")
    row("req.run.vmhwm_mib", "resident memory, peak", "MiB")
    row("req.run.requests", "requests over the run", "")
    row("req.rss_growth_kib", "resident memory growth over the soak", "KiB")

    printf "\n%-40s %12s %12s %8s\n", "figure", "floor", "gateway", "ratio"
    for (i = 1; i <= n; i++) {
        lab = rl[i] (ru[i] != "" ? " (" ru[i] ")" : "")
        printf "%-40s %12s %12s %8s\n", lab, rf[i], rg[i], rr[i]
    }
    g = derived("gateway", "req.lat200.p50_ms"); f = derived("floor", "req.lat200q0.p50_ms")
    if (f > 0) printf "%-40s %12s %12s %8.2f\n", "gateway p50 QoS 1 / floor p50 QoS 0", f, g, g / f
    printf "\nrun: %s s, %s\n", elapsed, settings

    printf "{\n  \"command\": \"%s\",\n  \"quick\": %s,\n  \"seconds\": %s,\n", command, quick ? "true" : "false", elapsed > out
    printf "  \"settings\": \"%s\",\n  \"rows\": [\n", settings > out
    for (i = 1; i <= n; i++) {
        printf "    {\"key\": \"%s\", \"figure\": \"%s\", \"unit\": \"%s\", \"floor\": %s, \"gateway\": %s, \"ratio\": %s}%s\n", \
            rk[i], rl[i], ru[i], rf[i] == "" ? "null" : rf[i], rg[i] == "" ? "null" : rg[i], \
            rr[i] == "-" ? "null" : rr[i], i < n ? "," : "" > out
    }
    printf "  ]\n}\n" > out
}' $(for f in $(for kind in $TARGETS; do echo "$WORK/$kind.res" "$WORK/$kind.frames"; done); do [ ! -f "$f" ] || echo "$f"; done)
echo "JSON: $OUT (raw figures and logs in $WORK)"
