#!/usr/bin/env bash
# What each optional setting costs: CPU and memory of the gateway with the
# setting and without it, runs alternated (without, with, without, with, ...)
# so that both see the same load of a shared machine.
#
#   scripts/settings-cost.sh [--pairs N] [--only CASE[,CASE...]] [--out FILE]
#
# Each run is one `scripts/bench.sh --only gateway` (its Release build, its own
# broker, simulator and gw_loadgen) with the setting in the environment or not.
# Cases:
#   report_time   GATEWAY_REPORT_TIME=1         request steps (200/s, 2,000/s)
#   mqtt5         GATEWAY_MQTT_VERSION=5        request steps
#   rate_bucket   GATEWAY_REQUEST_RATE=100000   request steps, nothing refused
#   rate_flood    GATEWAY_REQUEST_RATE=20       one device at 200/s and 2,000/s
#   state_storm   GATEWAY_STATE_DIRECTORY       20 devices re-binding at 200/s for 20 s
#   metrics       GATEWAY_METRICS_FILE          30 s idle, request steps
#   session       GATEWAY_PERSISTENT_SESSION=1  request steps
# Prints per case and figure the median and the range of the runs without and
# with, and the load average over them; every run's figures go to FILE
# (default build/bench/settings-cost.tsv: case, variant, pair, load average,
# figure, value). About 30 minutes with 2 pairs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
PAIRS=2 ONLY= OUT=$ROOT/build/bench/settings-cost.tsv
while [ $# -gt 0 ]; do
    case $1 in
    --pairs) PAIRS=$2; shift ;;
    --only) ONLY=$2; shift ;;
    --out) OUT=$(realpath -m "$2"); shift ;;
    -h | --help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "settings-cost.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

WORK=$(mktemp -d /tmp/gw-settings-cost.XXXXXX)
mkdir -p "$(dirname "$OUT")"
: >"$OUT"

# Loadgen arguments of the run kinds (each one passed with --loadgen-arg).
STEPS=(--only-steps)
FLOOD=(--only-steps --devices 1 --drain-seconds 1)
STORM=(--bind-storm 20 --bind-rate 200)
STEP_FIGURES="lat200.cpu_ms_per_1000_requests lat2000.cpu_ms_per_1000_requests idle.cpu_percent idle.wakeups_per_s steady.rss_kib"

# cost CASE "VAR=VALUE" "FIGURES" BENCH_ARGS... -- LOADGEN_ARGS...
# VALUE may hold @RUN@: the run's own directory (made empty for each run).
cost() {
    local name=$1 setting=$2 figures=$3
    shift 3
    [ -z "$ONLY" ] || [[ ",$ONLY," == *",$name,"* ]] || return 0
    local bench=() loadgen=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do bench+=("$1"); shift; done
    [ $# -eq 0 ] || shift
    for a in "$@"; do loadgen+=(--loadgen-arg "$a"); done
    local pair variant run load with_env
    for pair in $(seq "$PAIRS"); do
        for variant in without with; do
            run=$WORK/$name-$pair-$variant
            mkdir -p "$run/dir"
            with_env=()
            [ "$variant" = without ] || with_env=("${setting//@RUN@/$run/dir}")
            read -r load _ </proc/loadavg
            echo "==> $name, pair $pair, $variant${with_env:+ (${with_env[0]})}, load average $load"
            env ${with_env[@]+"${with_env[@]}"} "$ROOT/scripts/bench.sh" --only gateway --frames-seconds 0 --work "$run" \
                --out "$run/bench.json" "${bench[@]}" "${loadgen[@]}" >"$run/bench.log" 2>&1 ||
                { tail -n 20 "$run/bench.log" >&2; return 1; }
            awk -v c="$name" -v v="$variant" -v p="$pair" -v l="$load" -v want=" $figures " \
                'index(want, " " $1 " ") { print c "\t" v "\t" p "\t" l "\t" $1 "\t" $2 }' "$run/gateway.res" >>"$OUT"
        done
    done
}

cost report_time GATEWAY_REPORT_TIME=1 "$STEP_FIGURES" --step-seconds 6 --idle-seconds 10 -- "${STEPS[@]}"
cost mqtt5 GATEWAY_MQTT_VERSION=5 "$STEP_FIGURES" --step-seconds 6 --idle-seconds 10 -- "${STEPS[@]}"
cost rate_bucket GATEWAY_REQUEST_RATE=100000 "$STEP_FIGURES" --step-seconds 6 --idle-seconds 10 -- "${STEPS[@]}"
cost rate_flood GATEWAY_REQUEST_RATE=20 \
    "lat200.sent lat200.answered lat200.cpu_ms lat2000.sent lat2000.answered lat2000.cpu_ms lat200.cpu_ms_per_1000_requests lat2000.cpu_ms_per_1000_requests" \
    --step-seconds 6 --idle-seconds 2 -- "${FLOOD[@]}"
cost state_storm GATEWAY_STATE_DIRECTORY=@RUN@ \
    "storm.cpu_percent storm.cpu_ms_per_1000_binds storm.binds storm.answers idle.cpu_percent idle.wakeups_per_s steady.rss_kib perf.syscalls:sys_enter_fsync perf.syscalls:sys_enter_rename" \
    --idle-seconds 10 --perf-events syscalls:sys_enter_fsync,syscalls:sys_enter_rename -- "${STORM[@]}"
cost metrics GATEWAY_METRICS_FILE=@RUN@/gateway.prom "$STEP_FIGURES" --step-seconds 6 --idle-seconds 30 -- "${STEPS[@]}"
cost session GATEWAY_PERSISTENT_SESSION=1 "$STEP_FIGURES" --step-seconds 6 --idle-seconds 10 -- "${STEPS[@]}"

# Median and range per case, figure and variant; load average range per case.
sort -t$'\t' -k1,1 -k5,5 -k2,2 -k6,6g "$OUT" | awk -F'\t' '
function flush() {
    if (n == 0) return
    med = n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
    m[key, var] = med; r[key, var] = x[1] "-" x[n]; n = 0
}
{
    if ($1 SUBSEP $5 SUBSEP $2 != cur) { flush(); cur = $1 SUBSEP $5 SUBSEP $2; key = $1 SUBSEP $5; var = $2 }
    x[++n] = $6
    if (!(key in seen)) { seen[key] = 1; order[++k] = key }
    if (!($1 in lo) || $4 < lo[$1]) lo[$1] = $4
    if (!($1 in hi) || $4 > hi[$1]) hi[$1] = $4
}
END {
    flush()
    printf "\n%-12s %-44s %12s %22s %12s %22s  %s\n", "case", "figure", "without", "(range)", "with", "(range)", "load"
    for (i = 1; i <= k; i++) {
        split(order[i], part, SUBSEP)
        printf "%-12s %-44s %12.4g %22s %12.4g %22s  %s-%s\n", part[1], part[2], m[order[i], "without"], \
            "(" r[order[i], "without"] ")", m[order[i], "with"], "(" r[order[i], "with"] ")", lo[part[1]], hi[part[1]]
    }
}'
echo "runs: $OUT (logs and raw figures in $WORK)"
