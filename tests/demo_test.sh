#!/usr/bin/env bash
# The demo as a newcomer uses it: started, its bind by hand tried while it
# runs, then ended with Ctrl-C. Ctrl-C is a SIGINT to the terminal's whole
# foreground process group, so the demo runs in a process group of its own
# (job control: it is also started with SIGINT not ignored, as from a terminal)
# and the signal goes to that group. With --piped the demo runs as
# `demo.sh | tee demo.log`, so that the same Ctrl-C also ends tee and the
# demo's stop meets a closed pipe.
#   - the bind by hand from the demo's own hint is answered, and every demo
#     device keeps getting reports afterwards (its tag was not taken away);
#   - after Ctrl-C the demo stops its children in order: the gateway ends with
#     status 2, the simulator got the stop frame once, the summary prints, the
#     demo exits 0, and nothing it started is left running.
#
#   tests/demo_test.sh BUILD_DIR [--piped]
set -uo pipefail

build="${1:?usage: demo_test.sh BUILD_DIR [--piped]}"
piped="${2:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/gw-demo-test.XXXXXX")"
out="$work/demo.out"
err="$work/demo.err"  # the demo's standard error when piped
: >"$err"
# DEMO_TEST_MARK, inherited by everything the demo starts, finds what is left.
mark_env="DEMO_TEST_MARK=$work"
left_running() { grep -lsxzF -- "$mark_env" /proc/[0-9]*/environ | sed 's#/proc/\([0-9]*\)/environ#\1#'; }
cleanup() {
    local p
    for p in $(left_running); do kill -KILL "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what="$1"; shift
    if "$@"; then echo "ok:   $what"; else fail "$what"; fi
}
# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
give_up() { echo "FAIL: $*"; echo "--- demo output"; cat "$out" "$err"; exit 1; }
demo() { env "$mark_env" GATEWAY_BUILD_DIR="$build" bash "$root/scripts/demo.sh" --duration 0 --no-viewer </dev/null; }

set -m
if [ "$piped" = --piped ]; then
    # The demo's status is kept by the group around it, which carries on
    # after Ctrl-C once the demo has ended by itself (as a shell does).
    { demo 2>"$err"; echo $? >"$work/status"; } | tee "$out" >/dev/null &
    demo_group="$(awk '{ print $5 }' "/proc/$!/stat")"
else
    { demo >"$out" 2>&1; echo $? >"$work/status"; } &
    demo_group=$!
fi
set +m
gw_wait_for 60 grep -q 'device  | REPORT' "$out" || give_up "no position report reached the demo devices"

# The hint's commands, as printed (continuation lines joined), run as shown.
hint="$(sed -n '/try a bind by hand/,/mosquitto_sub/p' "$out" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
    grep -E '^ +mosquitto_pub ')"
check "the demo shows a bind and a request by hand" test "$(grep -c . <<<"$hint")" = 2
demo_tags="$(sed -n 's/.*Demo remote devices bind tags \([0-9,-]*\) .*/\1/p' "$out")"
hint_tag="$(grep -o '"tag_id":"[0-9]*"' <<<"$hint" | grep -o '[0-9]*')"
echo "demo tags: $demo_tags; tag of the bind by hand: $hint_tag"

port="$(sed -n 's/^broker: tcp:\/\/127\.0\.0\.1://p' "$out")"
mosquitto_sub -h 127.0.0.1 -p "$port" -t "positioning/demo-gateway" -W 30 -v >"$work/reports" 2>&1 &
sub_pid=$!
subscribed() { # the subscriber has no ready signal: wait for one report of the demo devices
    grep -q '"message_type":1' "$work/reports"
}
gw_wait_for 20 subscribed || fail "no report seen on the position topic"
while read -r line; do
    eval "$line" || fail "hint command failed: $line"
done <<<"$hint"
# Two reports of each demo tag after the bind by hand: a tag taken away gets at
# most the one answer to the request by hand.
mark="$(wc -l <"$work/reports")"
every_demo_tag_answered_twice() {
    local t item
    for t in $(for item in ${demo_tags//,/ }; do seq "${item%-*}" "${item#*-}"; done); do
        [ "$(tail -n +"$((mark + 1))" "$work/reports" | grep -c "\"id\":$t,")" -ge 2 ] || return 1
    done
}
check "bind by hand answered with a report of tag $hint_tag" \
    gw_wait_for 10 grep -q "\"id\":$hint_tag," "$work/reports"
check "every demo device is still answered after the bind by hand" gw_wait_for 15 every_demo_tag_answered_twice
kill "$sub_pid" 2>/dev/null; wait "$sub_pid" 2>/dev/null

# Ctrl-C: SIGINT to the demo's whole process group.
kill -INT -- "-$demo_group"
demo_status=""
if gw_wait_for 60 test -s "$work/status"; then
    demo_status="$(cat "$work/status")"
else
    fail "the demo did not end within 60 s of Ctrl-C"
fi
wait
check "demo exits 0 after Ctrl-C (status ${demo_status:-none})" test "$demo_status" = 0
# Piped, the lines after Ctrl-C reach tee or, once it has gone, standard error.
check "the gateway was stopped with SIGINT (status 2)" grep -qF 'gateway exit status: 2' "$out" "$err"
check "the summary prints" grep -qF 'position reports reached the demo devices' "$out" "$err"
check "the simulator got the stop frame" grep -qF 'The simulator got the gateway' "$out" "$err"
check "no write error on the closed pipe" bash -c '! grep -qiE "write error|broken pipe" "$@"' _ "$out" "$err"
logs="$(sed -n 's/^  Logs are kept in //p' "$out" "$err")"
if [ -n "$logs" ] && [ -f "$logs/sim.log" ]; then
    check "the stop frame reached the simulator once" test "$(grep -cx 'OUTPUT OFF' "$logs/sim.log")" = 1
    check "the remote devices ended with their summary" grep -q '^SUMMARY ' "$logs/devices.out"
    rm -rf "$logs"
else
    fail "the demo did not say where its logs are"
fi
left="$(left_running | tr '\n' ' ')"
check "nothing the demo started is left running${left:+ ($left)}" test -z "$left"
broker_gone() { ! gw_port_in_use "$port"; }
check "the broker is gone" broker_gone

[ "$failures" -eq 0 ] || { echo "--- demo output"; cat "$out" "$err"; }
echo "$failures failed"
[ "$failures" -eq 0 ]
