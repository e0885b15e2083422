#!/usr/bin/env bash
# One device flooding its request topic beside a calm one: runs the test
# GatewayPressure.OneDeviceFloodingDoesNotStarveAnother (20,000 requests/s for
# 20 s beside 5 requests/s) and samples, once a second, the CPU of the gateway
# (per thread), the broker and the test, and the queues of the loopback TCP
# connections to the broker (ss): whether the gateway's receiving side keeps up
# with the flood, and where the calm device's requests and reports wait.
#
#   scripts/flood-bench.sh [BUILD_DIR]          # default build/dev, built first
#   FLOOD_PERF=1 scripts/flood-bench.sh         # also perf record -g on the gateway for 5 s
#
# The test prints the calm device's p50/p99 and the counts; this script adds
# the samples. Figures in docs/benchmarks.md ("One device flooding").
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/deps.sh
source scripts/deps.sh
build=${1:-build/dev}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j8 --target gateway_pressure_test positioning-gateway >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
hz=$(getconf CLK_TCK)

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/gateway_pressure_test" --gtest_filter='*OneDeviceFloodingDoesNotStarveAnother' \
    >"$out/test.log" 2>&1 &
test_pid=$!
gw='' broker=''
for _ in $(seq 200); do
    gw=$(pgrep -P "$test_pid" "^positioning-ga" || true)
    broker=$(pgrep -P "$test_pid" -x mosquitto || true)
    [[ -n $gw && -n $broker ]] && break
    sleep 0.1
done
port=$(ss -Htlnp | awk -v p="pid=$broker," '$0 ~ p {n = split($4, a, ":"); print a[n]; exit}')
echo "gateway $gw, broker $broker on port $port"
printf '%5s %8s %8s %8s %10s %10s %10s %10s\n' t gw% broker% test% gw_recvq brk_sendq probe_rq peak_thr%
read -r prev_gw prev_br prev_t < <(gw_cpu_ticks "$gw" "$broker" "$test_pid" | paste -sd" ")
declare -A prev_thr
t=0 perf_done=0
while kill -0 "$test_pid" 2>/dev/null && [[ -d /proc/$gw ]]; do
    sleep 1
    # Ended during the second: its counters are gone.
    [[ -d /proc/$gw ]] || break
    t=$((t + 1))
    read -r now_gw now_br now_t < <(gw_cpu_ticks "$gw" "$broker" "$test_pid" | paste -sd" ")
    # The gateway's own socket to the broker: its receive queue (bytes the
    # kernel holds that the library has not read yet).
    gw_inode=$({ ls -l "/proc/$gw/fd" 2>/dev/null | awk -F'socket:\\[' '/socket/ {sub(/\]/, "", $2); print $2}' | tr '\n' '|'; } || true)
    gw_rq=0 brk_sq=0 probe_rq=0 gw_local=''
    mapfile -t conns < <(ss -Htne state established "( sport = :$port or dport = :$port )")
    for c in "${conns[@]}"; do
        read -r recvq sendq local peer rest <<<"$c"
        if [[ $rest =~ ino:([0-9]+) ]] && [[ "|$gw_inode" == *"|${BASH_REMATCH[1]}|"* ]]; then
            gw_rq=$recvq gw_local=$local
        fi
    done
    for c in "${conns[@]}"; do
        read -r recvq sendq local peer rest <<<"$c"
        if [[ $local == *":$port" ]]; then
            # The broker's end: what it has written towards a client and the
            # client has not acknowledged.
            [[ $peer == "$gw_local" ]] && brk_sq=$sendq
        elif [[ $local != "$gw_local" ]]; then
            # The test's clients (the calm device and the flooder).
            ((recvq > probe_rq)) && probe_rq=$recvq
        fi
    done
    peak=0
    while read -r id v; do
        d=$((v - ${prev_thr[$id]:-$v}))
        ((d > peak)) && peak=$d
        prev_thr[$id]=$v
    done < <(gw_thread_ticks "$gw")
    printf '%5d %8d %8d %8d %10s %10s %10s %10d\n' "$t" $(((now_gw - prev_gw) * 100 / hz)) \
        $(((now_br - prev_br) * 100 / hz)) $(((now_t - prev_t) * 100 / hz)) "$gw_rq" "$brk_sq" \
        "$probe_rq" $((peak * 100 / hz))
    prev_gw=$now_gw prev_br=$now_br prev_t=$now_t
    if [[ ${FLOOD_PERF:-0} == 1 && $perf_done == 0 && $t == 8 ]]; then
        perf record -g -o "$out/perf.data" -p "$gw" -- sleep 5 >/dev/null 2>&1 &
        perf_done=1
    fi
done
wait "$test_pid" && status=0 || status=$?
grep -E 'flood figures|OK|FAILED|Failure' "$out/test.log" || cat "$out/test.log"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ ${FLOOD_PERF:-0} == 1 ]]; then
    wait
    perf report -i "$out/perf.data" --no-children --sort comm,dso,symbol --stdio 2>/dev/null |
        grep -v '^#' | grep '%' | head -40
fi
exit "$status"
