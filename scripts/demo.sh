#!/usr/bin/env bash
# The gateway's main job on an embedded default, for a newcomer: a private
# broker on loopback, the device simulator on a pseudo-terminal, a demo
# identity, the gateway, and demo remote devices that bind tags and ask for
# their positions. Shows the position reports live, then stops everything it
# started, in order, also on Ctrl-C (exit status 0).
#
#   scripts/demo.sh [--duration SECONDS] [--tags LIST] [--no-viewer]
#       --duration 0 runs until Ctrl-C (default 30 seconds)
#   GATEWAY_BUILD_DIR=DIR scripts/demo.sh   programs of that build (default: builds build/demo)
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
        -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
        *) echo "demo: unknown option '$1' (see --help)" >&2; exit 2 ;;
    esac
done
case "$duration" in ''|*[!0-9]*) echo "demo: --duration takes whole seconds" >&2; exit 2 ;; esac

# Lines to standard output. Should writing fail (Ctrl-C also ends the reader
# of a pipe such as `demo.sh | tee demo.log`, and the summary comes after it)
# they go to standard error from then on; the stop never dies on the closed
# pipe (SIGPIPE is ignored from the stop on).
tell() { printf '%s\n' "$@" 2>/dev/null || { exec 1>&2; printf '%s\n' "$@"; }; }
say() { tell "" "$(printf '\033[1m== %s\033[0m' "$*")"; }

# The tags of a list such as 1-5 or 1,3,7-9, one per line (the simulator and
# the remote device check the list itself).
expand_tags() {
    local item
    for item in ${1//,/ }; do seq "${item%-*}" "${item#*-}"; done
}

# Ctrl-C in the terminal goes to every process of the foreground process
# group. The children therefore run in sessions of their own (setsid, stdin
# from /dev/null) and only this script gets it: it then stops them in order,
# the remote devices first, then the gateway, which sends the device its stop
# frame while the simulator still runs, then the rest. A second Ctrl-C does
# not cut that short.
interrupted=0
trap 'interrupted=1' INT TERM
devices_pid=""
gateway_pid=""
work=""

finish() {
    local st=$? status=0 reports updates
    set +e
    trap '' INT TERM PIPE
    if [ -n "$devices_pid" ]; then
        kill -INT "$devices_pid" 2>/dev/null
        wait "$devices_pid" 2>/dev/null
        wait "$tail_pid" 2>/dev/null
    fi
    if [ -n "$gateway_pid" ]; then
        say "Stopping the gateway with SIGINT (it stops the device's output and leaves the broker)"
        kill -INT "$gateway_pid" 2>/dev/null
        wait "$gateway_pid"
        status=$?
        tell "$({ tail -n 8 "$work/gateway.out"; tail -n 1 "$work/gateway.err"; } | sed 's/^/  gateway | /')" \
            "  gateway exit status: $status (2 = ended by SIGINT)"
    fi
    gw_stop_started
    if [ -n "$devices_pid" ]; then
        reports=$(grep -c '^REPORT' "$work/devices.out")
        updates=$(grep -c '串口数据更新' "$work/gateway.out")
        say "What you saw"
        tell "  $updates position frames from the simulator went into the gateway's cache," \
            "  $reports position reports reached the demo devices on positioning/$identity."
        if grep -qx 'OUTPUT OFF' "$work/sim.log"; then
            tell "  The simulator got the gateway's stop frame and switched its output off."
        else
            tell "  The simulator did not get a stop frame (see $work/sim.log)."
        fi
        tell "  Logs are kept in $work"
        # A run that ends by itself shows that reports came; Ctrl-C is a normal end.
        [ "$st" -eq 0 ] && [ "$reports" -eq 0 ] && [ "$interrupted" = 0 ] && st=1
    fi
    [ "$interrupted" = 1 ] && st=0
    exit "$st"
}
trap finish EXIT

# Starts a child in its own session, output to FILE: start FILE COMMAND...
# Sets started_pid (a child of a script that is not a process group leader, so
# setsid needs no fork and the PID is the program's own).
start() {
    local out="$1"; shift
    setsid "$@" </dev/null >"$out" 2>&1 &
    started_pid=$!
    GW_STARTED_PIDS+=("$started_pid")
}

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" mosquitto mosquitto-clients

programs=(positioning-gateway positioning-device-sim positioning-remote-device)
if [ -n "${GATEWAY_BUILD_DIR:-}" ]; then
    build="$GATEWAY_BUILD_DIR"
    for p in "${programs[@]}"; do
        [ -x "$build/$p" ] || { echo "demo: $build/$p is missing" >&2; exit 1; }
    done
else
    say "Building the gateway, the device simulator and the demo remote device"
    build="$root/build/demo"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target "${programs[@]}" >/dev/null
    echo "built in $build"
fi

# A tag the simulator streams but no demo device binds, for the bind by hand:
# the table holds one device per tag, so binding a demo device's tag would take
# it from that device.
spare=""
for t in $(seq 1 20); do
    expand_tags "$tags" | grep -qx "$t" || { spare="$t"; break; }
done
sim_tags="$tags${spare:+,$spare}"

work="$(mktemp -d /tmp/gateway-demo.XXXXXX)"

say "Starting a private MQTT broker on loopback"
gw_start_mosquitto "$work" || { echo "demo: the broker did not start" >&2; exit 1; }
port="$GW_MOSQUITTO_PORT"
broker="tcp://127.0.0.1:$port"
echo "broker: $broker"

say "Starting the positioning-device simulator (tags $sim_tags) on a pseudo-terminal"
start "$work/sim.log" "$build/positioning-device-sim" --pty --tags "$sim_tags" --rate 5 --log-requests
gw_wait_for_text "$work/sim.log" 5 'PTY ' || { echo "demo: the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
pty="$(sed -n 's/^PTY //p' "$work/sim.log" | head -1)"
echo "serial device: $pty"

identity="demo-gateway"
printf '%s' "$identity" > "$work/Deviceld.txt"
say "Starting the gateway (identity '$identity')"
echo "  command topic:  ser2dev/$identity      (bind commands go here)"
echo "  position topic: positioning/$identity  (every position report comes out here)"
GATEWAY_BROKER_ADDRESS="$broker" GATEWAY_IDENTITY_DIR="$work" GATEWAY_CLIENT_ID="demo-gateway-$$" \
    setsid "$build/positioning-gateway" "$pty" </dev/null > "$work/gateway.out" 2> "$work/gateway.err" &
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
    if gw_install_node &&
        { [ -d "$root/tools/viewer/node_modules" ] ||
          (cd "$root/tools/viewer" && npm ci --omit=dev --no-audit --no-fund --loglevel=error >/dev/null 2>&1); }; then
        start "$work/viewer.log" node "$root/tools/viewer/src/server.js" --broker "$broker" --identity-dir "$work" \
            --tags "$sim_tags" --listen 127.0.0.1:0
        if gw_wait_for_text "$work/viewer.log" 10 'page at'; then
            echo "  open $(sed -n 's/.*page at //p' "$work/viewer.log" | head -1) in a browser to see the tags move"
        else
            echo "  the viewer did not start (see $work/viewer.log); the demo goes on without it"
        fi
    else
        echo "  skipped: the viewer needs Node.js 18 or later and its npm packages (--no-viewer hides this)"
    fi
fi

say "Demo remote devices bind tags $tags and ask for their positions once a second"
if [ -n "$spare" ]; then
    echo "  try a bind by hand (tag $spare, which no demo device uses):"
    echo "    mosquitto_pub -h 127.0.0.1 -p $port -t 'ser2dev/$identity' -q 1 \\"
    echo "      -m '{\"head\":{\"message_type\":5000},\"body\":{\"dev_id\":\"my-phone\",\"tag_id\":\"$spare\"}}'"
    echo "    mosquitto_pub -h 127.0.0.1 -p $port -t 'app2dev/my-phone' -q 1 -m '{\"head\":{\"message_type\":3}}'"
else
    echo "  (all 20 tags are bound by demo devices: a bind by hand would take one away; watch the reports:)"
fi
echo "    mosquitto_sub -h 127.0.0.1 -p $port -t 'positioning/$identity' -v"
[ "$duration" -gt 0 ] && echo "  (running for $duration s; Ctrl-C ends it sooner)" || echo "  (Ctrl-C ends the demo)"
echo
start "$work/devices.out" "$build/positioning-remote-device" --broker "$broker" --gateway-id "$identity" \
    --tags "$tags" --interval-ms 1000 --duration "$duration"
devices_pid=$started_pid
setsid bash -c 'tail -n +1 -f "$1" --pid "$2" | sed -u "s/^/  device  | /"' _ "$work/devices.out" "$devices_pid" </dev/null &
tail_pid=$!
while [ "$interrupted" = 0 ] && kill -0 "$devices_pid" 2>/dev/null; do
    sleep 0.2 || true
done
