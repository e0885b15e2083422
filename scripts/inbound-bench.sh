#!/usr/bin/env bash
# What remote senders can cost the gateway, measured on a private mosquitto
# with the device simulator on a pseudo-terminal:
#   - peak memory (VmHWM) after one 10 MiB payload on the command topic, as a
#     JSON array of zeros and as 10 MiB of '[' (deep nesting);
#   - connections made in 30 s after a retained bind whose dev_id holds
#     U+FFFF (a topic the broker drops the client for);
#   - resident memory after 2,000 binds of distinct 1,000-byte dev_ids.
#
#   scripts/inbound-bench.sh [--gateway BINARY] [--simulator BINARY]
#
# Without --gateway it builds build/bench (Release) and measures its binaries;
# give the binaries of another build to compare two versions.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$ROOT/build/bench
GATEWAY='' SIMULATOR=''
while [ $# -gt 0 ]; do
    case $1 in
    --gateway) GATEWAY=$(realpath "$2"); shift ;;
    --simulator) SIMULATOR=$(realpath "$2"); shift ;;
    -h | --help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "inbound-bench.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

# shellcheck source=deps.sh
. "$ROOT/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" mosquitto mosquitto-clients python3

if [ -z "$GATEWAY" ] || [ -z "$SIMULATOR" ]; then
    echo "==> building $BUILD_DIR (Release)"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$BUILD_DIR" -j "${GW_BUILD_JOBS:-6}" \
        --target positioning-gateway positioning-device-sim >/dev/null
    GATEWAY=${GATEWAY:-$BUILD_DIR/positioning-gateway}
    SIMULATOR=${SIMULATOR:-$BUILD_DIR/positioning-device-sim}
fi

WORK=$(mktemp -d /tmp/gw-inbound.XXXXXX)
trap 'gw_stop_started; rm -rf "$WORK"' EXIT

# One run: broker, simulator and gateway with fresh state; sets PORT and GW_PID.
start_run() {
    RUN=$(mktemp -d "$WORK/run.XXXX")
    local extra=()
    [ "$(id -u)" -ne 0 ] || extra+=("user root")
    gw_start_mosquitto "$RUN" "max_queued_messages 0" "log_dest stderr" "${extra[@]}"
    PORT=$GW_MOSQUITTO_PORT
    "$SIMULATOR" --pty --tags 1-20 >"$RUN/sim.out" 2>&1 &
    GW_STARTED_PIDS+=($!)
    gw_wait_for_text "$RUN/sim.out" 10 "PTY "
    local pty
    pty=$(grep -o 'PTY [^ ]*' "$RUN/sim.out" | head -1 | cut -d' ' -f2)
    printf 'GW1' >"$RUN/Deviceld.txt"
    GATEWAY_BROKER_ADDRESS=tcp://127.0.0.1:$PORT GATEWAY_IDENTITY_DIR=$RUN \
        GATEWAY_CLIENT_ID=inbound-$PORT "$GATEWAY" "$pty" >"$RUN/gw.out" 2>"$RUN/gw.err" &
    GW_PID=$!
    GW_STARTED_PIDS+=("$GW_PID")
    gw_wait_for_text "$RUN/gw.out" 20 "已发送连续读取指令到串口设备。"
    sleep 1  # the command topic's subscription reaches the broker
}

kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$GW_PID/status"; }

for kind in array nested; do
    start_run
    python3 - "$kind" >"$RUN/payload" <<'EOF'
import sys
n = 10 * 1024 * 1024
sys.stdout.write('[' + '0,' * ((n - 2) // 2) + '0]' if sys.argv[1] == 'array' else '[' * n)
EOF
    before=$(kb VmHWM)
    mosquitto_pub -p "$PORT" -t ser2dev/GW1 -q 1 -f "$RUN/payload"
    sleep 5
    echo "10 MiB payload ($kind): VmHWM ${before} -> $(kb VmHWM) kB, VmRSS after $(kb VmRSS) kB"
    kill -INT "$GW_PID"
done

start_run
mosquitto_pub -p "$PORT" -t ser2dev/GW1 -q 1 -r \
    -m '{"head":{"message_type":5000},"body":{"dev_id":"x\uffff","tag_id":"3"}}'
sleep 30
echo "poisoned retained bind: $(grep -c '连接成功！' "$RUN/gw.out") connections in 30 s"
mosquitto_pub -p "$PORT" -t ser2dev/GW1 -q 1 -r -n
kill -INT "$GW_PID"

start_run
before=$(kb VmRSS)
python3 - >"$RUN/binds" <<'EOF'
import json
for i in range(2000):
    print(json.dumps({"head": {"message_type": 5000},
                      "body": {"dev_id": "D%05d-" % i + "x" * 993, "tag_id": str(1 + i % 20)}}))
EOF
mosquitto_pub -p "$PORT" -t ser2dev/GW1 -q 1 -l <"$RUN/binds"
sleep 8
echo "2,000 binds of 1,000-byte ids: VmRSS ${before} -> $(kb VmRSS) kB," \
    "$(grep -c '已取消订阅主题' "$RUN/gw.out") request topics unsubscribed"
kill -INT "$GW_PID"
