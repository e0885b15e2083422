#!/usr/bin/env bash
# The service under a real systemd: a minimal Debian 12 booted with
# systemd-nspawn (systemd as PID 1, loopback only), the packages of a build
# installed in it, and the unit checked the way an administrator meets it:
# readiness, status text, the service user, device access through dialout,
# the sandbox in force, the journal's priorities, the watchdog, stop, restart
# and start errors. One line per check; any failed check fails the test.
#
#   tests/booted_test.sh BUILD_DIR DEB_ARCH
#
# The root (debootstrap --variant=minbase with systemd, mosquitto and the
# packages' run-time dependencies) is made once and kept under
# GW_BOOTED_CACHE (default /var/cache/positioning-gateway-test), named after a
# hash of what it holds and of the recipe below; the container boots it with
# --volatile=overlay, so it stays as made. The first run takes about a minute
# longer for it (and reaches the Debian mirror, GW_DEBIAN_MIRROR).
#
# Exits 77 (skipped, one line saying why) only where this machine cannot boot
# a container: not root, or no writable cgroup file system.
set -uo pipefail

build_dir="${1:?usage: booted_test.sh BUILD_DIR DEB_ARCH}"
arch="${2:?usage: booted_test.sh BUILD_DIR DEB_ARCH}"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/deps.sh
source "$source_dir/scripts/deps.sh"
cache="${GW_BOOTED_CACHE:-/var/cache/positioning-gateway-test}"
mirror="${GW_DEBIAN_MIRROR:-http://deb.debian.org/debian}"

skip() { echo "SKIP: this machine cannot boot a container: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the test needs root"
# The container's own cgroup: a folder named after the run in each hierarchy
# systemd uses (the unified one and, on a hybrid host, name=systemd), so that
# two runs never share nspawn's /payload and manage each other's services.
run="gw-booted-$$-$RANDOM"
cgroups=()
while read -r _ dir type opts _; do
    if [ "$type" = cgroup2 ] || { [ "$type" = cgroup ] && [[ ",$opts," == *,name=systemd,* ]]; }; then
        cgroups+=("$dir/$run")
    fi
done </proc/self/mounts
[ ${#cgroups[@]} -gt 0 ] || skip "no cgroup file system for systemd"
for c in "${cgroups[@]}"; do mkdir "$c" 2>/dev/null || skip "cannot make cgroup $c"; done
for tool in systemd-nspawn debootstrap nsenter cpack; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/test.sh installs it)"; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/gw-booted.XXXXXX")"
nspawn_pid=""
cleanup() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # SIGTERM asks the guest's systemd to power off; SIGKILL after 30 s.
        kill "$nspawn_pid" 2>/dev/null
        gw_wait_for 30 not kill -0 "$nspawn_pid" 2>/dev/null || kill -KILL "$nspawn_pid" 2>/dev/null
        wait "$nspawn_pid" 2>/dev/null
    fi
    local c
    for c in "${cgroups[@]}"; do
        [ -d "$c" ] && find "$c" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
started=$SECONDS

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; passes=$((passes + 1)); }
not() { ! "$@"; }
check() { # check DESCRIPTION COMMAND...
    local what="$1"
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
give_up() { # give_up WHY: the checks after this one cannot run
    fail "$*"
    [ -s "$work/nspawn.log" ] && tail -n 20 "$work/nspawn.log"
    echo "$passes passed, $failures failed"
    exit 1
}

# ---- the packages -------------------------------------------------------------
version="$(gw_build_packages "$build_dir" "$work/packages")" || give_up "no packages"
gw_deb="$work/packages/positioning-gateway_${version}_$arch.deb"
[ -f "$gw_deb" ] || give_up "no package $gw_deb"
# Run-time dependencies of the packages (first alternative, no versions); the
# guest has no network, so the root holds them.
depends() {
    local deb
    for deb in "$work"/packages/*.deb; do dpkg-deb -f "$deb" Depends; done |
        tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^positioning-gateway' | sort -u
}

# ---- the root -----------------------------------------------------------------
make_root() { # DIR PACKAGES: a bootable minimal Debian 12 in DIR
    debootstrap --variant=minbase --include="$2" bookworm "$1" "$mirror" >"$1.log" 2>&1 || return 1
    # minbase writes no /etc/hosts (localhost would not resolve); systemd
    # wants a fixed machine id to boot without first-boot setup.
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$1/etc/hosts"
    echo gw-booted >"$1/etc/hostname"
    echo 6a0e3c2b9f1d4e7a8c5b2d9e0f1a3b4c >"$1/etc/machine-id"
    rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*_dists_*
}
packages="$({ printf '%s\n' systemd systemd-sysv dbus mosquitto mosquitto-clients; depends; } | sort -u | paste -sd,)"
key="$( { echo "$packages"; declare -f make_root; } | sha256sum | cut -c1-16)"
root="$cache/root-$key"
mkdir -p "$cache"
(
    flock -w 900 9 || exit 1
    [ -d "$root" ] && exit 0
    echo "making the root $root (debootstrap from $mirror)"
    rm -rf "$root.new" "$root.new.log"
    make_root "$root.new" "$packages" || { tail -n 20 "$root.new.log"; exit 1; }
    mv "$root.new" "$root"
    # Roots of other contents that no run has used for two weeks go.
    find "$cache" -maxdepth 1 -name 'root-*' ! -name "root-$key*" -mtime +14 -exec rm -rf {} +
) 9>"$cache/lock" || give_up "could not make the root in $root"
touch "$root"
echo "root: $root ($packages) ready after $((SECONDS - started)) s"

# ---- boot ---------------------------------------------------------------------
# --register=no --keep-unit: no machined and no system bus on the host.
# The unified hierarchy and bpf() let systemd in the guest apply device
# policies (the v1 devices controller is read-only in a container).
(
    for c in "${cgroups[@]}"; do echo "$BASHPID" >"$c/cgroup.procs"; done
    SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn --quiet --boot --register=no --keep-unit \
        --volatile=overlay --private-network --system-call-filter=bpf --machine="$run" \
        --directory="$root" --bind-ro="$work/packages:/srv/packages"
) </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
leader=""
find_leader() {
    local p
    for p in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && { leader=$p; return 0; }
    done
    return 1
}
gw_wait_for 30 find_leader || give_up "the container's systemd did not start"
# guest COMMAND...: runs COMMAND in the guest's namespaces, as its root.
guest() {
    nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
gw_wait_for 60 guest test -S /run/systemd/private || give_up "the guest's systemd does not answer"
state="$(timeout 120 nsenter --target "$leader" --mount --uts --ipc --net --pid --cgroup -- \
    systemctl is-system-running --wait 2>&1)"
check "the guest boots with systemd as PID 1 (state: $state)" test "$state" = running
[ "$state" = running ] || guest systemctl --failed --no-pager
echo "booted after $((SECONDS - started)) s"

unit=positioning-gateway.service
id=GW-BOOTED
env_file=/etc/default/positioning-gateway
prop() { guest systemctl show -P "$1" "$unit"; }
# The journal of the unit from a mark on (mark prints the time now, which the
# guest shares; a cursor would do as well, were it not that journalctl's
# --after-cursor with -u and -p skips the first entry that matches).
mark() { date +@%s.%6N; }
unit_log() { # MARK [journalctl options]
    local since="$1"
    shift
    guest journalctl -u "$unit" --no-pager -o cat ${since:+--since="$since"} "$@"
}
setting() { # KEY VALUE: in the environment file, in place of any line of KEY
    guest sh -c 'sed -i "/^#\{0,1\}$1=/d" "$3" && printf "%s=%s\n" "$1" "$2" >>"$3"' _ "$1" "$2" "$env_file"
}
# The stop's last line closes every stop: once it is in the journal, so is
# all the stop wrote.
stop_lines=0
stop_written() { [ "$(unit_log "" | grep -c 'Port is not open')" -gt "$stop_lines" ]; }
wait_stop_written() { gw_wait_for 10 stop_written; stop_lines="$(unit_log "" | grep -c 'Port is not open')"; }

# ---- install ------------------------------------------------------------------
install_out="$(guest sh -c 'dpkg -i /srv/packages/*.deb 2>&1')"
install_status=$?
check "both packages install (dpkg -i)" test "$install_status" = 0
[ "$install_status" = 0 ] || { echo "$install_out"; give_up "the packages did not install"; }
check "without an identity the unit is neither enabled nor started" \
    test "$(guest systemctl is-enabled "$unit"):$(guest systemctl is-active "$unit"):$(unit_log "" | wc -l)" = "disabled:inactive:0"
check "postinst says how to start it" grep -qF "systemctl enable --now" <<<"$install_out"

# ---- the device policy can refuse ---------------------------------------------
# /dev/net/tun is in no DeviceAllow= of the unit. As the service user it
# opens without a device policy and is refused with the unit's: so the
# device checks below can fail.
guest chgrp dialout /dev/net/tun && guest chmod 0660 /dev/net/tun
open_tun() { # [systemd-run property...]
    guest systemd-run --wait --pipe --quiet -p User=positioning-gateway -p SupplementaryGroups=dialout "$@" \
        sh -c 'exec 3<>/dev/net/tun' >/dev/null 2>&1
}
device_policy=()
while read -r line; do device_policy+=(-p "$line"); done < <(guest grep -E '^Device(Policy|Allow)=' "/lib/systemd/system/$unit")
check "an unlisted device opens without the unit's device policy" open_tun
check "an unlisted device is refused under the unit's device policy (${#device_policy[@]} settings)" \
    not open_tun "${device_policy[@]}"

# ---- the simulator on a pseudo-terminal, the unit started ---------------------
# The README's recipe for trying the unit with the simulator, its lines run as
# written (as root, so without sudo) up to the unit's start, which the checks
# below make: the simulator as root, its pseudo-terminal given to dialout,
# mode 0660, and named in the environment file.
guest sh -c "printf '%s' $id >/etc/positioning-gateway/Deviceld.txt"
recipe="$(awk '/^\*\*Trying the unit with the simulator\*\*/ { on = 1 }
               on && /^```sh$/ { code = 1; next } code && /^```$/ { exit } code' "$source_dir/README.md")"
[ -n "$recipe" ] || give_up "no recipe for the simulator in the README"
while read -r line; do
    line="${line//sudo /}"
    case "$line" in *"systemctl restart"*) break ;; esac
    echo "recipe: $line"
    guest bash -c "$line" || fail "the README's recipe line failed: $line"
    # A person reads the first line's result before typing the next.
    [[ "$line" != *positioning-device-sim* ]] || gw_wait_for 10 guest test -c /run/gw-sim-pty
done <<<"$recipe"
sim_log() { guest journalctl -u gw-sim -o cat --no-pager; }
gw_wait_for 10 guest test -c /run/gw-sim-pty || give_up "the simulator made no pseudo-terminal"
pty="$(guest readlink -f /run/gw-sim-pty)"
check "the pseudo-terminal $pty is root:dialout 0660" test "$(guest stat -c '%U:%G %a' "$pty")" = "root:dialout 660"
check "the environment file names it" guest grep -qx 'GATEWAY_SERIAL_DEVICE=/run/gw-sim-pty' "$env_file"
# Retained status and reports, as a subscriber on the guest's broker sees them.
guest systemd-run --quiet --unit=gw-watch-status -p StandardOutput=file:/run/gw-status.log \
    mosquitto_sub -v -t "positioning/$id/status" -t "positioning-gateway/$id/status"
guest systemd-run --quiet --unit=gw-watch-reports -p StandardOutput=file:/run/gw-reports.log \
    mosquitto_sub -t "positioning/$id"
status_log() { guest cat /run/gw-status.log; }
state_is() { [ "$(status_log | grep -oE '"state":"[a-z]+"' | tail -n 1)" = "\"state\":\"$1\"" ]; }
reports_of_tag2() { guest grep -c '"id":2,' /run/gw-reports.log; }
more_reports_than() { [ "$(reports_of_tag2)" -gt "$1" ]; }
request_answered() { # asks for tag 2's position; true once its report came
    local before
    before="$(reports_of_tag2)"
    guest mosquitto_pub -q 1 -t app2dev/booted-phone -m '{"head":{"message_type":3}}'
    gw_wait_for 10 more_reports_than "$before"
}
active() { guest systemctl is-active -q "$unit"; }
more_stop_frames_than() { [ "$(sim_log | grep -cx 'OUTPUT OFF')" -gt "$1" ]; }

clean_start="$(mark)"
check "systemctl enable --now starts the unit" guest systemctl enable --now --quiet "$unit"
# Type=notify: the start returns once the gateway says READY=1, which it does
# only when the broker connection is confirmed and the reader runs.
log="$(unit_log "$clean_start")"
line_of() { grep -n -m1 "$1" <<<"$log" | cut -d: -f1; }
connected_line="$(line_of '连接成功！')" started_line="$(line_of '^Started ')"
check "the start returned after the broker connection (连接成功！ at line ${connected_line:-none}, Started at ${started_line:-none})" \
    test -n "$connected_line" -a -n "$started_line" -a "${connected_line:-0}" -lt "${started_line:-0}"
check "the unit is active right after the start" test "$(prop ActiveState)" = active
# The status text follows READY=1 at once; the serial part once frames came.
status_shows() { guest systemctl status "$unit" --no-pager | grep -qE "Status: \".*$1"; }
check "systemctl status shows the status text" gw_wait_for 10 status_shows connected
echo "status text: $(prop StatusText)"
check "frames come in (the status text says streaming)" gw_wait_for 10 status_shows streaming

pid="$(prop MainPID)"
proc_status="$(guest cat "/proc/$pid/status")"
uid="$(guest id -u positioning-gateway)"
dialout="$(guest getent group dialout | cut -d: -f3)"
field() { awk -v k="$1:" '$1 == k { $1 = ""; print substr($0, 2) }' <<<"$proc_status"; }
check "the main process runs as positioning-gateway ($(field Uid))" test "$(field Uid)" = "$uid $uid $uid $uid"
check "the main process is in dialout ($(field Groups))" grep -qw "$dialout" <<<"$(field Groups)"
check "the main process has no capabilities" \
    test "$(field CapInh)$(field CapPrm)$(field CapEff)$(field CapBnd)$(field CapAmb)" = "$(printf '0%.0s' $(seq 80))"
check "the main process has no new privileges" test "$(field NoNewPrivs)" = 1
holds_pty() { guest sh -c 'readlink /proc/"$1"/fd/*' _ "$pid" | grep -qxF "$pty"; }
check "the gateway holds the pseudo-terminal open" holds_pty

# ---- a bind and a request -------------------------------------------------------
# The subscriber has no ready signal: the bind is repeated until it sees one.
bind_until_report() {
    more_reports_than 0 && return 0
    guest mosquitto_pub -q 1 -t "ser2dev/$id" -m '{"head":{"message_type":5000},"body":{"dev_id":"booted-phone","tag_id":"2"}}'
    gw_wait_for 1 more_reports_than 0
}
check "a bind is answered with a report of tag 2" gw_wait_for 30 bind_until_report
check "a request is answered with a report of tag 2" request_answered
check "no frame line is stored" test "$(unit_log "" | grep -c '串口数据更新')" = 0
check "journalctl -p warning is empty after a clean start" test -z "$(unit_log "$clean_start" -p warning)"

# ---- watchdog -------------------------------------------------------------------
# A drop-in shortens the watchdog to 3 s for the test (the unit's is 30 s);
# a stopped process stops pinging it, as a hung one would.
guest mkdir -p "/run/systemd/system/$unit.d"
guest sh -c "printf '[Service]\nWatchdogSec=3\n' >/run/systemd/system/$unit.d/watchdog.conf"
guest systemctl daemon-reload
guest systemctl restart "$unit"
wait_stop_written
pid="$(prop MainPID)"
restarts="$(prop NRestarts)"
gw_wait_for 10 state_is online
status_mark="$(status_log | wc -l)"
guest sh -c "kill -STOP $pid"
restarted() { [ "$(prop MainPID)" != "$pid" ] && [ "$(prop MainPID)" != 0 ] && active; }
check "kill -STOP ends in a watchdog restart" gw_wait_for 60 restarted
check "the journal names the watchdog timeout" grep -qF "Watchdog timeout" <<<"$(unit_log "$clean_start")"
check "the restart is counted (NRestarts $restarts -> $(prop NRestarts))" test "$(prop NRestarts)" -gt "$restarts"
will_then_online() {
    local s
    s="$(status_log | tail -n +"$((status_mark + 1))")"
    grep -qE ' \{"state":"offline"\}$' <<<"$s" &&
        grep -A1000 -E ' \{"state":"offline"\}$' <<<"$s" | grep -q '"state":"online"'
}
check "the retained status goes offline by the last will, then online again" gw_wait_for 20 will_then_online

# ---- stop, restart --------------------------------------------------------------
clean_stop="$(mark)"
sim_off="$(sim_log | grep -cx 'OUTPUT OFF')"
t0=$(date +%s%N)
guest systemctl stop "$unit"
stop_ms=$((($(date +%s%N) - t0) / 1000000))
echo "systemctl stop took $stop_ms ms"
check "systemctl stop: the gateway ended by itself with status 15 ($(prop ExecMainCode)/$(prop ExecMainStatus), $(prop Result))" \
    test "$(prop ExecMainCode):$(prop ExecMainStatus):$(prop Result)" = "1:15:success"
check "the stop frame reached the simulator" gw_wait_for 5 more_stop_frames_than "$sim_off"
check "the retained status is offline after systemctl stop" gw_wait_for 10 state_is offline
wait_stop_written
stop_warnings="$(unit_log "$clean_stop" -p warning)"
check "journalctl -p warning is empty after a clean stop${stop_warnings:+ (has: $(paste -sd'|' <<<"$stop_warnings"))}" \
    test -z "$stop_warnings"

guest systemctl start "$unit"
pid="$(prop MainPID)"
guest systemctl restart "$unit"
check "systemctl restart gives a new running gateway" restarted
wait_stop_written

# ---- reload and the state directory, once the unit has them ---------------------
unit_text="$(guest systemctl cat "$unit")"
if grep -q '^ExecReload=' <<<"$unit_text"; then
    pid="$(prop MainPID)"
    connections="$(unit_log "" | grep -cF '连接成功！')"
    reconnected() { [ "$(unit_log "" | grep -cF '连接成功！')" -gt "$connections" ]; }
    check "systemctl reload succeeds" guest systemctl reload "$unit"
    check "reload keeps the process (MainPID $pid)" test "$(prop MainPID)" = "$pid"
    check "reload reconnects to the broker" gw_wait_for 20 reconnected
    check "after the reload a request is still answered" request_answered
else
    echo "skip: systemctl reload (the unit has no ExecReload=)"
fi
if grep -q '^StateDirectory=' <<<"$unit_text"; then
    guest systemctl restart "$unit"
    wait_stop_written
    check "bindings survive a restart (a request without a new bind is answered)" request_answered
else
    echo "skip: bindings across a restart (the unit has no StateDirectory=)"
fi

# ---- the broker away at the start ---------------------------------------------
guest systemctl stop mosquitto
guest systemctl reset-failed "$unit" 2>/dev/null
failed_start="$(mark)"
start_fails() { ! guest systemctl restart "$unit" 2>/dev/null; }
check "with the broker stopped, the start fails" start_fails
failed_start_logged() { unit_log "$failed_start" -p warning | grep -qF 'MQTT连接失败'; }
check "journalctl -p warning holds the failed start's errors" gw_wait_for 10 failed_start_logged
guest systemctl start mosquitto
check "the unit comes up by itself when the broker returns" gw_wait_for 60 active

# ---- the sandbox ---------------------------------------------------------------
# Everything the unit did so far ran under its sandbox: a refused system call
# (EPERM, the unit's SystemCallErrorNumber), a refused file or device (EACCES,
# EPERM) or a kill by the filter (SIGSYS) would show here. The checks after
# this one cause such errors on purpose.
refusals="$(unit_log "" | grep -iE 'not permitted|permission denied|SIGSYS|status=31|Bad system call')"
check "no EPERM, EACCES or SIGSYS in the unit's journal${refusals:+ (has: $(paste -sd'|' <<<"$refusals"))}" \
    test -z "$refusals"

# ---- start errors give their reason -------------------------------------------
# start_error SETUP...: the unit started after SETUP (a command in the guest)
# and stopped again, the settings put back; the start's time in $error_mark,
# the main process's exit status in $error_status. The many starts would
# reach systemd's start limit: reset-failed clears the count before each.
start_error() {
    guest cp -p "$env_file" /run/gw-env.saved
    guest cp -p /etc/positioning-gateway/Deviceld.txt /run/gw-id.saved
    guest systemctl stop "$unit"
    guest systemctl reset-failed "$unit" 2>/dev/null
    "$@"
    error_mark="$(mark)"
    guest systemctl start "$unit" 2>/dev/null
    gw_wait_for 10 not active
    error_status="$(prop ExecMainStatus)"
    guest systemctl stop "$unit"
    guest cp -p /run/gw-env.saved "$env_file"
    guest cp -p /run/gw-id.saved /etc/positioning-gateway/Deviceld.txt
}
# check_start_error DESCRIPTION REGEX [journalctl option...]: REGEX in the
# journal of the last start_error (waited for: the journal takes the lines a
# little after they are written); its lines are shown when it fails.
start_log_has() { unit_log "$error_mark" "${@:2}" | grep -qE -- "$1"; }
check_start_error() {
    local what="$1"
    shift
    if gw_wait_for 10 start_log_has "$@"; then
        pass "$what"
    else
        fail "$what"
        unit_log "$error_mark" | sed 's/^/    | /'
    fi
}
start_error setting GATEWAY_BROKER_ADDRESS tcp://no-such-host.invalid:1883
check_start_error "a broker host that does not resolve is named as such (status $error_status)" \
    '(resolv|解析|name or service not known|no address).*no-such-host\.invalid|no-such-host\.invalid.*(resolv|解析|name or service not known|no address)' -p warning
start_error guest chmod 0600 /etc/positioning-gateway/Deviceld.txt
check_start_error "an unreadable identity file gives the system's reason (status $error_status)" \
    'Deviceld\.txt.*Permission denied' -p warning
start_error setting GATEWAY_SERIAL_DEVICE --bogus
check_start_error "an argument that begins with - is refused with the usage text" '^Usage: positioning-gateway'
check "... and status 1 (status $error_status)" test "$error_status" = 1
start_error setting GATEWAY_SERIAL_DEVICE /dev/net/tun
check_start_error "the gateway is refused a device outside its DeviceAllow= (status $error_status)" \
    'Failed to open serial port /dev/net/tun - Operation not permitted' -p warning

echo "booted test took $((SECONDS - started)) s"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
