#!/usr/bin/env bash
# The gateway's main job on an embedded default, for a newcomer: a private
# broker on loopback, the device simulator on a pseudo-terminal, a demo
# identity, the gateway, and demo remote devices that bind tags and ask for
# their positions. Shows the position reports live, then stops everything it
# started.
#
#   scripts/demo.sh [--duration SECONDS] [--tags LIST] [--no-viewer]
#       --duration 0 runs until Ctrl-C (default 30 seconds)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
duration=30
tags="1-5"
viewer=1
while [ $# -gt 0 ]; do
    case "$1" in
        --duration) duration="${2:?--duration needs seconds}"; shift 2 ;;
        --tags) tags="${2:?--tags needs a list such as 1-5}"; shift 2 ;;
        --no-viewer) viewer=0; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "demo: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done
case "$duration" in ''|*[!0-9]*) echo "demo: --duration takes whole seconds" >&2; exit 2 ;; esac

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" mosquitto mosquitto-clients

say "Building the gateway, the device simulator and the demo remote device"
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target positioning-gateway positioning-device-sim positioning-remote-device >/dev/null
echo "built in $build"

work="$(mktemp -d /tmp/gateway-demo.XXXXXX)"
trap gw_stop_started EXIT
trap 'interrupted=1' INT TERM
interrupted=0

say "Starting a private MQTT broker on loopback"
port="$(gw_free_port)" || exit 1
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/broker.log" 2>&1 &
GW_STARTED_PIDS+=($!)
for _ in $(seq 50); do gw_port_in_use "$port" && break; sleep 0.1; done
broker="tcp://127.0.0.1:$port"
echo "broker: $broker"

say "Starting the positioning-device simulator (tags $tags) on a pseudo-terminal"
"$build/positioning-device-sim" --pty --tags "$tags" --rate 5 --log-requests > "$work/sim.log" 2>&1 &
GW_STARTED_PIDS+=($!)
gw_wait_for_text "$work/sim.log" 5 'PTY ' || { echo "demo: the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
pty="$(sed -n 's/^PTY //p' "$work/sim.log" | head -1)"
echo "serial device: $pty"

identity="demo-gateway"
printf '%s' "$identity" > "$work/Deviceld.txt"
say "Starting the gateway (identity '$identity')"
echo "  command topic:  ser2dev/$identity      (bind commands go here)"
echo "  position topic: positioning/$identity  (every position report comes out here)"
GATEWAY_BROKER_ADDRESS="$broker" GATEWAY_IDENTITY_DIR="$work" GATEWAY_CLIENT_ID="demo-gateway-$$" \
    "$build/positioning-gateway" "$pty" > "$work/gateway.out" 2> "$work/gateway.err" &
gateway_pid=$!
GW_STARTED_PIDS+=("$gateway_pid")
if ! gw_wait_for_text "$work/gateway.out" 15 '已发送连续读取指令到串口设备'; then
    echo "demo: the gateway did not start; its output:" >&2
    cat "$work/gateway.out" "$work/gateway.err" >&2
    exit 1
fi
sed 's/^/  gateway | /' "$work/gateway.out"

if [ "$viewer" = 1 ]; then
    say "Starting the live position map (tools/viewer)"
    if command -v node >/dev/null && [ "$(node -p 'process.versions.node.split(".")[0]')" -ge 20 ] &&
        { [ -d "$root/tools/viewer/node_modules" ] ||
          (cd "$root/tools/viewer" && npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null 2>&1); }; then
        node "$root/tools/viewer/src/server.js" --broker "$broker" --identity-dir "$work" --tags "$tags" \
            --listen 127.0.0.1:0 > "$work/viewer.log" 2>&1 &
        GW_STARTED_PIDS+=($!)
        if gw_wait_for_text "$work/viewer.log" 10 'page at'; then
            echo "  open $(sed -n 's/.*page at //p' "$work/viewer.log" | head -1) in a browser to see the tags move"
        else
            echo "  the viewer did not start (see $work/viewer.log); the demo goes on without it"
        fi
    else
        echo "  skipped: the viewer needs Node.js 20 or later and its npm packages (--no-viewer hides this)"
    fi
fi

say "Demo remote devices bind tags $tags and ask for their positions once a second"
echo "  try a bind by hand:"
echo "    mosquitto_pub -h 127.0.0.1 -p $port -t 'ser2dev/$identity' -q 1 \\"
echo "      -m '{\"head\":{\"message_type\":5000},\"body\":{\"dev_id\":\"my-phone\",\"tag_id\":\"2\"}}'"
echo "    mosquitto_pub -h 127.0.0.1 -p $port -t 'app2dev/my-phone' -q 1 -m '{\"head\":{\"message_type\":3}}'"
echo "    mosquitto_sub -h 127.0.0.1 -p $port -t 'positioning/$identity' -v"
[ "$duration" -gt 0 ] && echo "  (running for $duration s; Ctrl-C ends it sooner)" || echo "  (Ctrl-C ends the demo)"
echo
"$build/positioning-remote-device" --broker "$broker" --gateway-id "$identity" --tags "$tags" \
    --interval-ms 1000 --duration "$duration" > "$work/devices.out" 2>&1 &
devices_pid=$!
GW_STARTED_PIDS+=("$devices_pid")
tail -n +1 -f "$work/devices.out" --pid "$devices_pid" | sed -u 's/^/  device  | /' &
tail_pid=$!
while kill -0 "$devices_pid" 2>/dev/null; do
    [ "$interrupted" = 1 ] && { kill -INT "$devices_pid" 2>/dev/null || true; }
    sleep 0.2
done
wait "$devices_pid" 2>/dev/null || true
wait "$tail_pid" 2>/dev/null || true

say "Stopping the gateway with SIGINT (it stops the device's output and leaves the broker)"
kill -INT "$gateway_pid" 2>/dev/null || true
status=0; wait "$gateway_pid" || status=$?
tail -n 8 "$work/gateway.out" | sed 's/^/  gateway | /'
tail -n 1 "$work/gateway.err" | sed 's/^/  gateway | /'
echo "  gateway exit status: $status (2 = ended by SIGINT)"

reports=$(grep -c '^REPORT' "$work/devices.out" || true)
updates=$(grep -c '串口数据更新' "$work/gateway.out" || true)
say "What you saw"
echo "  $updates position frames from the simulator went into the gateway's cache,"
echo "  $reports position reports reached the demo devices on positioning/$identity."
echo "  Logs are kept in $work"
[ "$reports" -gt 0 ]
