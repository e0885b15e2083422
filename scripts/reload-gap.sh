#!/usr/bin/env bash
# What a reload costs the devices: the longest gap in answers around each
# SIGHUP. A private mosquitto on loopback, the simulator on a pseudo-terminal,
# the Release gateway, one device bound to tag 1 that asks every 10 ms (QoS 1,
# mosquitto_pub -l), and mosquitto_sub stamping every report; the gateway gets
# a SIGHUP every 3 s. Prints, per reload, the longest time between two reports
# from 0.5 s before the signal to 2.5 s after it.
#
#   scripts/reload-gap.sh [RELOADS]     # default 5; builds build/bench first
#
# Figures in docs/benchmarks.md ("A reload's gap in answers").
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$ROOT/build/bench
reloads=${1:-5}
# shellcheck source=scripts/deps.sh
source "$ROOT/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" mosquitto mosquitto-clients
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${GW_BUILD_JOBS:-6}" --target positioning-gateway positioning-device-sim >/dev/null
work=$(mktemp -d /tmp/gw-reload.XXXXXX)
trap gw_stop_started EXIT

mkdir -p "$work/broker"
gw_start_mosquitto "$work/broker" >/dev/null
port=$GW_MOSQUITTO_PORT
"$BUILD_DIR/positioning-device-sim" --pty --tags 1-20 --rate 30 >"$work/sim.out" 2>&1 &
GW_STARTED_PIDS+=($!)
gw_wait_for_text "$work/sim.out" 10 "PTY "
pty=$(awk '/^PTY /{print $2; exit}' "$work/sim.out")
mkdir -p "$work/id"
printf RELOAD >"$work/id/Deviceld.txt"
GATEWAY_BROKER_ADDRESS=tcp://127.0.0.1:$port GATEWAY_IDENTITY_DIR=$work/id GATEWAY_CLIENT_ID=reload-gap \
    "$BUILD_DIR/positioning-gateway" "$pty" >"$work/gw.out" 2>"$work/gw.err" &
gw=$!
GW_STARTED_PIDS+=("$gw")
gw_wait_for_text "$work/gw.out" 10 "已发送连续读取指令到串口设备。"
mosquitto_sub -p "$port" -t positioning/RELOAD -F '%U' >"$work/reports" &
GW_STARTED_PIDS+=($!)
sleep 0.5
mosquitto_pub -p "$port" -q 1 -t ser2dev/RELOAD -m '{"head":{"message_type":5000},"body":{"dev_id":"RD","tag_id":"1"}}'
sleep 1
while :; do echo '{"head":{"message_type":3}}'; sleep 0.01; done | mosquitto_pub -p "$port" -q 1 -t app2dev/RD -l &
GW_STARTED_PIDS+=($!)
sleep 2
for _ in $(seq "$reloads"); do
    date +%s.%N >>"$work/signals"
    kill -HUP "$gw"
    sleep 3
done
python3 - "$work/reports" "$work/signals" <<'PY'
import sys
stamps = [float(line.split()[0]) for line in open(sys.argv[1]) if line.strip()]
for signal in (float(line) for line in open(sys.argv[2])):
    near = [t for t in stamps if signal - 0.5 < t < signal + 2.5]
    gaps = [b - a for a, b in zip(near, near[1:])]
    print("reload: longest gap %.0f ms, %d reports in the 3 s around it" % (max(gaps) * 1000, len(near)))
PY
echo "reloads the gateway took: $(grep -c '收到重新加载信' "$work/gw.out" || true); error lines: $(grep -c . "$work/gw.err" || true)"
