#!/usr/bin/env bash
# Package check: builds the Debian packages of a build tree with cpack into a
# temporary directory and checks
#   - the control data (name, architecture, shared-library dependencies,
#     conffile, maintainer scripts) and the file list with modes and owners;
#   - the unit and the example environment file as installed;
#   - the binaries are for the package's architecture;
#   - lintian finds no error or warning, hardening-check passes the programs;
#   - the maintainer scripts against a fake systemctl in a throwaway root
#     (never start or enable the service before the identity file exists);
#   - the gateway unpacked from the package (dpkg -x) runs from its installed
#     path against a private broker and the simulator, answers a bind command
#     with a position report, and stops cleanly on SIGINT.
#
#   tests/packaging_test.sh BUILD_DIR DEB_ARCH [PROGRAM...]
#
# PROGRAMs are the executables this tree defines (the build names them); each
# must be in its package. Without the gateway only the service files are checked
# and the test says so.
#
# GW_TEST_EMULATOR (e.g. "qemu-aarch64 -L /") runs the packaged programs of a
# cross build. Every check that cannot run says so and fails the test.
set -uo pipefail

build_dir="${1:?usage: packaging_test.sh BUILD_DIR DEB_ARCH [PROGRAM...]}"
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
arch="${2:?usage: packaging_test.sh BUILD_DIR DEB_ARCH [PROGRAM...]}"
shift 2
programs=" $* "
read -r -a emulator <<<"${GW_TEST_EMULATOR:-}"

# shellcheck source=scripts/deps.sh
source "$source_dir/scripts/deps.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/gw-packaging.XXXXXX")"
cleanup() {
    gw_stop_started
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; passes=$((passes + 1)); }
check() { # check DESCRIPTION COMMAND...
    local what="$1"; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
contains() { grep -qF -- "$2" <<<"$1"; }
lacks() { ! grep -qE -- "$2" <<<"$1"; }

# ---- build the packages ------------------------------------------------------
version="$(gw_build_packages "$build_dir" "$work/out")" || { echo "FAIL: no packages"; exit 1; }
gw_deb="$work/out/positioning-gateway_${version}_${arch}.deb"
tools_deb="$work/out/positioning-gateway-tools_${version}_${arch}.deb"
ls "$work/out"/*.deb

# The programs this tree defines decide what the packages must hold.
built() { [[ "$programs" == *" $1 "* ]]; }
gw_tools=()
for t in positioning-device-sim positioning-remote-device; do built "$t" && gw_tools+=("$t"); done
for t in positioning-gateway positioning-device-sim positioning-remote-device; do
    built "$t" || echo "note: $t is not defined in this tree; its package checks are not done"
done

# ---- the service package ------------------------------------------------------
if [ ! -f "$gw_deb" ]; then
    echo "FAIL: no package $gw_deb"
    exit 1
fi
info="$(dpkg-deb -f "$gw_deb")"
files="$(dpkg-deb -c "$gw_deb")"
check "package name" contains "$info" "Package: positioning-gateway"
check "architecture $arch" contains "$info" "Architecture: $arch"
check "unit in the systemd unit dir" grep -qE '^-rw-r--r-- root/root .* \./lib/systemd/system/positioning-gateway\.service$' <<<"$files"
check "environment file root-only (0600)" grep -qE '^-rw------- root/root .* \./etc/default/positioning-gateway$' <<<"$files"
check "every file owned by root" test -z "$(awk '$2 != "root/root"' <<<"$files")"

dpkg-deb -e "$gw_deb" "$work/control"
check "conffile /etc/default/positioning-gateway" grep -qx /etc/default/positioning-gateway "$work/control/conffiles"
for s in postinst prerm postrm; do
    check "maintainer script $s executable" test -x "$work/control/$s"
done

if built positioning-gateway; then
    check "gateway binary installed at /usr/bin" grep -qE '^-rwxr-xr-x root/root .* \./usr/bin/positioning-gateway$' <<<"$files"
    depends="$(dpkg-deb -f "$gw_deb" Depends)"
    echo "Depends: $depends"
    check "dependency on the MQTT C++ library" contains "$depends" "libpaho-mqttpp3"
    check "dependency on the C library" contains "$depends" "libc6"
fi

root="$work/root"
dpkg-deb -x "$gw_deb" "$root"
unit="$(cat "$root/lib/systemd/system/positioning-gateway.service")"
for line in "EnvironmentFile=/etc/default/positioning-gateway" \
            'ExecStart=/usr/bin/positioning-gateway $GATEWAY_SERIAL_DEVICE' \
            "Type=notify" "SuccessExitStatus=2 15" "LogLevelMax=info" \
            "Environment=GATEWAY_CLIENT_ID=positioning-gateway-%m" \
            "User=positioning-gateway" "Group=positioning-gateway" \
            "Restart=on-failure" "WantedBy=multi-user.target"; do
    check "unit: $line" grep -qxF -- "$line" <<<"$unit"
done
# systemd stops with SIGTERM, which the gateway handles; SIGINT is not needed.
check "unit: no KillSignal=" lacks "$unit" '^KillSignal='
check "unit: a watchdog interval" grep -qE '^WatchdogSec=[1-9]' <<<"$unit"
# Environment= before EnvironmentFile= (systemd lets the file override it
# either way, but the order shows which one wins).
check "unit: the per-machine client id can be overridden by the environment file" \
    test "$(grep -nE '^Environment=GATEWAY_CLIENT_ID=' <<<"$unit" | cut -d: -f1)" -lt \
         "$(grep -nE '^EnvironmentFile=' <<<"$unit" | cut -d: -f1)"

env_file="$(cat "$root/etc/default/positioning-gateway")"
for line in "GATEWAY_BROKER_ADDRESS=tcp://localhost:1883" "GATEWAY_USERNAME=" "GATEWAY_PASSWORD=" \
            "GATEWAY_IDENTITY_DIR=/etc/positioning-gateway" "GATEWAY_SERIAL_DEVICE=/dev/ttyUSB0" \
            "GATEWAY_CA_FILE=" "GATEWAY_CERT_FILE=" "GATEWAY_KEY_FILE="; do
    check "environment file: $line" grep -qxF -- "$line" <<<"$env_file"
done
# An active client id would override the unit's per-machine one on every board.
check "environment file: client id only as a comment" \
    bash -c '! grep -qE "^GATEWAY_CLIENT_ID=" <<<"$1" && grep -qE "^#GATEWAY_CLIENT_ID=" <<<"$1"' _ "$env_file"
# Every setting the gateway reads is listed in the environment file.
if [ -d "$source_dir/src" ]; then
    for name in $(grep -ohE '"GATEWAY_[A-Z_]+"' "$source_dir"/src/*.cpp | tr -d '"' | sort -u); do
        check "environment file lists $name" grep -qE "^#?$name=" <<<"$env_file"
    done
fi
check "service user: sysusers.d entry in the package" \
    grep -qE '^-rw-r--r-- root/root .* \./usr/lib/sysusers\.d/positioning-gateway\.conf$' <<<"$files"
check "dependency on systemd (systemd-sysusers)" grep -qE '(^|, )systemd(,|$| )' <<<"$(dpkg-deb -f "$gw_deb" Depends)"

# e_machine of an ELF file: 183 aarch64, 62 x86-64.
elf_machine() { od -An -tu2 -j18 -N2 "$1" | tr -d ' '; }
case "$arch" in
    arm64) machine=183 ;;
    amd64) machine=62 ;;
    *) machine="" ;;
esac
check_binary() { # check_binary PATH
    if [ -z "$machine" ]; then
        fail "no ELF machine number known for $arch"
        return
    fi
    check "$(basename "$1") is an $arch program" test "$(elf_machine "$1")" = "$machine"
    check "$(basename "$1") is stripped" bash -c '! readelf -S "$1" | grep -qF .symtab' _ "$1"
}
built positioning-gateway && check_binary "$root/usr/bin/positioning-gateway"

# ---- the tools package --------------------------------------------------------
if [ ${#gw_tools[@]} -gt 0 ]; then
    if [ -f "$tools_deb" ]; then
        check "tools package architecture $arch" contains "$(dpkg-deb -f "$tools_deb")" "Architecture: $arch"
        tool_files="$(dpkg-deb -c "$tools_deb")"
        dpkg-deb -x "$tools_deb" "$root"
        for t in "${gw_tools[@]}"; do
            check "tools package holds /usr/bin/$t" grep -qE " \./usr/bin/$t\$" <<<"$tool_files"
            check_binary "$root/usr/bin/$t"
        done
        check "tools package has no service files" lacks "$tool_files" 'systemd|/etc/'
    else
        fail "no package $tools_deb although the tools are built"
    fi
fi

# ---- Debian's own checks ------------------------------------------------------
# lintian names what Debian's policy asks of a package; none of its errors or
# warnings is allowed (an override in the package states each deviation made
# on purpose, with its reason).
if command -v lintian >/dev/null; then
    debs=("$gw_deb")
    [ -f "$tools_deb" ] && debs+=("$tools_deb")
    lint="$(lintian --allow-root "${debs[@]}" 2>&1)"
    [ -n "$lint" ] && echo "$lint"
    check "lintian: no error or warning on ${#debs[@]} package(s)" lacks "$lint" '^[EW]: '
else
    fail "lintian is not installed; the packages were not checked against Debian's policy"
fi
# The packaged (stripped) programs hardened as Debian's are: PIE, stack
# protector, fortified functions, full RELRO with immediate binding. The
# control-flow check is left out: it wants the IBT/SHSTK property note, which
# the linker drops unless every object linked has it (Debian's own mosquitto
# has none either).
if [ "${GW_TEST_HARDENED:-1}" = 0 ]; then
    echo "skip: hardening-check (a sanitizer build is not hardened)"
elif command -v hardening-check >/dev/null; then
    for p in positioning-gateway "${gw_tools[@]}"; do
        built "$p" || continue
        hc="$(hardening-check --nocfprotection "$root/usr/bin/$p" 2>&1)"
        hc_status=$?
        echo "$hc"
        check "hardening-check: $p" test "$hc_status" = 0
    done
else
    fail "hardening-check (devscripts) is not installed; the binaries' hardening was not checked"
fi

# ---- maintainer scripts -------------------------------------------------------
# A throwaway root (DPKG_ROOT, as dpkg sets it) and a systemctl that only
# logs its calls (without options) and says enabled where deb-systemd-helper
# made the unit's symlink in that root. The maintainer scripts enable through
# deb-systemd-helper (a symlink in the root, no call) and start, stop and
# restart through deb-systemd-invoke (a call).
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
words=""
for a; do case "$a" in -*) ;; *) words="$words${words:+ }$a" ;; esac; done
echo "$words" >>"$SYSTEMCTL_LOG"
case "$words" in
is-enabled*)
    if [ -L "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/positioning-gateway.service" ]; then
        echo enabled; exit 0
    fi
    echo disabled; exit 1 ;;
esac
exit 0
EOF
chmod +x "$work/bin/systemctl"

# run_script ROOT SCRIPT ARGS...: output in $out, systemctl calls in $calls.
run_script() {
    local r="$1" s="$2"; shift 2
    : >"$work/systemctl.log"
    out="$(DPKG_ROOT="$r" DPKG_MAINTSCRIPT_PACKAGE=positioning-gateway DPKG_MAINTSCRIPT_NAME="$s" \
        SYSTEMCTL_LOG="$work/systemctl.log" PATH="$work/bin:$PATH" sh "$work/control/$s" "$@" 2>&1)"
    status=$?
    calls="$(cat "$work/systemctl.log")"
}
# new_root NAME [systemd] [identity DIR] [envdir DIR]: a fresh installed root.
new_root() {
    local r="$work/roots/$1"; shift
    mkdir -p "$r/etc/default" "$r/usr/lib/sysusers.d" "$r/lib/systemd/system"
    cp "$root/etc/default/positioning-gateway" "$r/etc/default/"
    cp "$root/lib/systemd/system/positioning-gateway.service" "$r/lib/systemd/system/"
    cp "$root/usr/lib/sysusers.d/positioning-gateway.conf" "$r/usr/lib/sysusers.d/"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$r/etc/passwd"
    printf 'root:x:0:\ndialout:x:20:\n' >"$r/etc/group"
    while [ $# -gt 0 ]; do
        case "$1" in
            systemd) mkdir -p "$r/run/systemd/system" ;;
            identity) mkdir -p "$r$2"; printf '%s' GW-TEST >"$r$2/Deviceld.txt"; shift ;;
            envdir) echo "GATEWAY_IDENTITY_DIR=\"$2\"" >>"$r/etc/default/positioning-gateway"; shift ;;
        esac
        shift
    done
    echo "$r"
}
enabled() { test -L "$1/etc/systemd/system/multi-user.target.wants/positioning-gateway.service"; }
masked() { test "$(readlink "$1/etc/systemd/system/positioning-gateway.service")" = /dev/null; }
both() { $1 "$3" && $2 "$3"; }  # both "TEST1" "TEST2" ROOT (a TEST may be "not TEST")
not() { ! "$@"; }

r="$(new_root noid systemd)"
run_script "$r" postinst configure ""
check "postinst without identity: succeeds" test "$status" = 0
check "postinst without identity: hint names the file" contains "$out" "/etc/positioning-gateway/Deviceld.txt"
check "postinst without identity: hint shows printf and enable --now" \
    bash -c 'grep -qF "printf '\''%s'\''" <<<"$1" && grep -qF "systemctl enable --now" <<<"$1"' _ "$out"
check "postinst without identity: neither enables nor starts" \
    bash -c '! grep -qE "^(start|restart|try-restart)" <<<"$1" && [ ! -e "$2/etc/systemd/system/multi-user.target.wants" ]' _ "$calls" "$r"
check "postinst creates the identity directory" test -d "$r/etc/positioning-gateway"
# The service user exists, cannot log in, and is in dialout for the device;
# the identity directory is readable by its group and by nobody else.
check "postinst makes the system user positioning-gateway" \
    grep -qE '^positioning-gateway:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$' "$r/etc/passwd"
check "postinst puts the service user in dialout" grep -qE '^dialout:x:20:(.*,)?positioning-gateway(,|$)' "$r/etc/group"
gw_gid="$(awk -F: '$1 == "positioning-gateway" { print $3 }' "$r/etc/group")"
check "identity directory root:positioning-gateway 0750" \
    test "$(stat -c '%u:%g %a' "$r/etc/positioning-gateway")" = "0:$gw_gid 750"
run_script "$r" postinst configure ""
check "postinst again: succeeds, one service user" \
    test "$status:$(grep -c '^positioning-gateway:' "$r/etc/passwd")" = "0:1"

r="$(new_root withid systemd identity /etc/positioning-gateway)"
run_script "$r" postinst configure ""
check "postinst first install with identity: enables and starts" \
    bash -c 'grep -qx "start positioning-gateway.service" <<<"$1"' _ "$calls"
check "postinst first install with identity: the unit is enabled" enabled "$r"

run_script "$r" postinst configure 0.0.9
check "postinst upgrade: restarts only a running gateway" contains "$calls" "try-restart positioning-gateway.service"
check "postinst upgrade: does not start by itself" lacks "$calls" '^start '
check "postinst upgrade of an enabled service: no hint" lacks "$out" "enable --now"
rm "$r/etc/systemd/system/multi-user.target.wants/positioning-gateway.service"
run_script "$r" postinst configure 0.0.9
check "postinst upgrade of a disabled service: leaves it disabled, says how to enable" \
    bash -c '! [ -e "$2/etc/systemd/system/multi-user.target.wants/positioning-gateway.service" ] && grep -qF "systemctl enable --now" <<<"$1"' _ "$out" "$r"

r="$(new_root otherdir systemd envdir /srv/gw)"
run_script "$r" postinst configure ""
check "postinst reads the identity dir from the environment file" contains "$out" "/srv/gw/Deviceld.txt"
check "postinst with identity elsewhere missing: nothing started" lacks "$calls" '^start'
mkdir -p "$r/srv/gw" && printf '%s' GW-TEST >"$r/srv/gw/Deviceld.txt"
run_script "$r" postinst configure ""
check "postinst finds the identity in the configured dir" contains "$calls" "start positioning-gateway.service"

r="$(new_root nosystemd identity /etc/positioning-gateway)"
run_script "$r" postinst configure ""
check "postinst without running systemd: enabled for the next boot, no start" \
    bash -c '! grep -qE "^(start|restart|daemon-reload)" <<<"$1" && grep -qF "starts at the next boot" <<<"$2"' _ "$calls" "$out"
check "postinst without running systemd: the unit is enabled" enabled "$r"

r="$(new_root remove systemd identity /etc/positioning-gateway)"
run_script "$r" postinst configure ""
run_script "$r" prerm upgrade 0.2.0
check "prerm upgrade: leaves the service running" test -z "$calls"
run_script "$r" prerm remove
check "prerm remove: stops the service" grep -qx "stop positioning-gateway.service" <<<"$calls"
run_script "$r" postrm remove
check "postrm remove: the unit masked, its enabled state kept for a reinstall" both masked enabled "$r"
run_script "$r" postinst configure 0.1.0
check "postinst after a removal: unmasked, still enabled" both "not masked" enabled "$r"
run_script "$r" postrm purge
check "postrm purge: the unit disabled and unmasked" both "not masked" "not enabled" "$r"
check "postrm purge: keeps the administrator's identity file" test -f "$r/etc/positioning-gateway/Deviceld.txt"
r="$(new_root purge systemd)"
mkdir -p "$r/etc/positioning-gateway"
run_script "$r" postrm purge
check "postrm purge: removes an empty identity directory" test ! -e "$r/etc/positioning-gateway"

if command -v systemd-analyze >/dev/null 2>&1; then
    # verify wants the ExecStart binary on the real path; check a copy of the
    # unit pointing at the unpacked one.
    sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$root/lib/systemd/system/positioning-gateway.service" \
        >"$work/positioning-gateway.service"
    if built positioning-gateway; then
        check "systemd-analyze verify accepts the unit" \
            bash -c 'out=$(systemd-analyze verify "$1" 2>&1); st=$?; echo "$out" | grep -v "^$"; [ $st -eq 0 ]' _ "$work/positioning-gateway.service"
    fi
    # The sandbox as systemd itself rates it, on the unit from the package.
    sec="$(systemd-analyze security --offline=true "$root/lib/systemd/system/positioning-gateway.service" 2>&1)"
    exposure="$(sed -n 's/.*Overall exposure level for positioning-gateway\.service: \([0-9.]*\).*/\1/p' <<<"$sec")"
    grep -E '✗' <<<"$sec"
    echo "exposure: ${exposure:-none}"
    check "unit exposure at most 2.0 (systemd-analyze security)" \
        awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 2.0) }'
else
    fail "systemd-analyze is not installed; the unit's sandbox was not rated"
fi

# ---- the installed gateway against a demo setup --------------------------------
# Emulated programs start slowly; every wait has a deadline.
demo_run() {
    local id=pkg-test gw_pid st
    if ! command -v mosquitto >/dev/null || ! command -v mosquitto_pub >/dev/null; then
        fail "mosquitto and mosquitto-clients are needed for the run of the installed gateway"
        return
    fi
    if ! gw_start_mosquitto "$work"; then
        fail "could not start a private broker"; return
    fi
    local broker_port="$GW_MOSQUITTO_PORT"
    "${emulator[@]}" "$root/usr/bin/positioning-device-sim" --pty --tags 1-3 --rate 5 >"$work/sim.log" 2>&1 &
    GW_STARTED_PIDS+=($!)
    if ! gw_wait_for 30 grep -q '^PTY ' "$work/sim.log"; then
        fail "the installed simulator printed no pseudo-terminal"; cat "$work/sim.log"; return
    fi
    local pty
    pty="$(sed -n 's/^PTY //p' "$work/sim.log" | head -n 1)"

    mkdir -p "$work/identity"
    printf '%s' "$id" >"$work/identity/Deviceld.txt"
    GATEWAY_BROKER_ADDRESS="tcp://127.0.0.1:$broker_port" GATEWAY_IDENTITY_DIR="$work/identity" \
        GATEWAY_CLIENT_ID="pkg-test-$$" GATEWAY_USERNAME="" GATEWAY_PASSWORD="" \
        NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=2000000 \
        "${tracer[@]}" "${emulator[@]}" "$root/usr/bin/positioning-gateway" "$pty" >"$work/gw.out" 2>"$work/gw.err" &
    gw_pid=$!
    GW_STARTED_PIDS+=("$gw_pid")
    if [ ${#tracer[@]} -gt 0 ]; then
        # Signals go to the traced gateway (the first process in the trace),
        # not to strace; strace ends with the gateway's exit status.
        local tracer_pid="$gw_pid"
        gw_wait_for 30 test -s "$work/trace" || { fail "strace wrote no trace"; return; }
        gw_pid="$(awk 'NR == 1 { print $1 }' "$work/trace")"
    fi
    if ! gw_wait_for 60 grep -q '已发送连续读取指令到串口设备。' "$work/gw.out"; then
        fail "the installed gateway did not start"; cat "$work/gw.out" "$work/gw.err"; return
    fi
    pass "installed gateway started against the broker and the simulator"

    # A bind command is answered at once with a report of the bound tag. The
    # subscriber has no ready signal, so the bind is repeated until it sees one.
    mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t "positioning/$id" -C 1 -W 90 >"$work/report" 2>&1 &
    local sub_pid=$!
    GW_STARTED_PIDS+=("$sub_pid")
    bind_until_report() {
        [ -s "$work/report" ] && return 0
        mosquitto_pub -h 127.0.0.1 -p "$broker_port" -q 1 -t "ser2dev/$id" \
            -m '{"head":{"message_type":5000},"body":{"dev_id":"pkg-phone","tag_id":"2"}}'
        gw_wait_for 1 test -s "$work/report"
    }
    if gw_wait_for 60 bind_until_report; then
        local report
        report="$(cat "$work/report")"
        echo "report: $report"
        check "bind answered with a report of tag 2" \
            bash -c 'grep -qF "\"id\":2" <<<"$1" && grep -qF "\"message_type\":1" <<<"$1"' _ "$report"
    else
        fail "no position report for the bind command"; cat "$work/gw.out" "$work/gw.err"
    fi

    kill -INT "$gw_pid"
    wait "${tracer_pid:-$gw_pid}"; st=$?
    check "installed gateway ends with status 2 on SIGINT" test "$st" = 2
    check "installed gateway left the broker on SIGINT" grep -qF '正在断开MQTT连接...' "$work/gw.out"
    [ ${#tracer[@]} -gt 0 ] && check_sandbox_trace "$work/trace"
}

# Expands a systemd system call group (@name) into system call names.
syscall_group() {
    local s
    systemd-analyze syscall-filter --no-pager "$1" | sed -n '2,$p' | sed 's/^ *//' | grep -vE '^(#|$)' |
        while read -r s; do
            case "$s" in @*) syscall_group "$s" ;; *) echo "$s" ;; esac
        done
}

# Names in the unit's SystemCallFilter= lines: the allow lists, or with "~"
# the deny lists.
unit_filter() { # deny|allow
    local pattern='^SystemCallFilter=[^~]'
    [ "$1" = deny ] && pattern='^SystemCallFilter=~'
    local item
    for item in $(grep -E "$pattern" <<<"$unit" | sed -E 's/^SystemCallFilter=~?//'); do
        case "$item" in @*) syscall_group "$item" ;; *) echo "$item" ;; esac
    done | sort -u
}

# No service manager runs here, so the unit's system call filter, address
# families and W^X rule cannot be tried for real. Instead the gateway's run
# above (start, bind, report, SIGINT; with NOTIFY_SOCKET and WATCHDOG_USEC set,
# so the notifications are sent too, to a socket nobody reads) is traced, and
# everything it did is checked against what the unit allows: one refused call
# would end or cripple the service on the board.
check_sandbox_trace() { # TRACE_FILE
    local trace="$1" allowed used outside families unit_families
    allowed="$(comm -23 <(unit_filter allow) <(unit_filter deny))"
    used="$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$trace" | sort -u)"
    echo "system calls used: $(echo $used)"
    outside="$(comm -23 <(echo "$used") <(echo "$allowed"))"
    check "sandbox: every system call passes the unit's SystemCallFilter=${outside:+ (refused: $(echo $outside))}" \
        test -n "$allowed" -a -z "$outside"
    families="$(grep -oE '\bsocket\(AF_[A-Z0-9]+' "$trace" | sed 's/socket(//' | sort -u)"
    unit_families="$(sed -n 's/^RestrictAddressFamilies=//p' <<<"$unit" | tr ' ' '\n' | sort -u)"
    echo "address families used: $(echo $families)"
    check "sandbox: every socket's family is in the unit's RestrictAddressFamilies=" \
        test -n "$unit_families" -a -z "$(comm -23 <(echo "$families") <(echo "$unit_families"))"
    check "sandbox: no writable and executable memory (MemoryDenyWriteExecute)" \
        bash -c '! grep -qE "(mmap|mprotect)\(.*PROT_[A-Z_|]*(WRITE[A-Z_|]*EXEC|EXEC[A-Z_|]*WRITE)|mprotect\(.*PROT_[A-Z_|]*EXEC" "$1"' _ "$trace"
    # /proc/version is read by the MQTT C library for the header of its trace
    # output only; under ProcSubset=pid the open fails and that header lacks it.
    check "sandbox: /proc used only for the gateway's own process (ProcSubset=pid)" \
        bash -c '! grep -oE "\"/proc/[^\"]*\"" "$1" | grep -vE "^\"/proc/((self|thread-self|[0-9]+)(/|\")|version\"$)"' _ "$trace"
}

# The run is traced for the sandbox checks; an emulated run would trace the
# emulator, so a cross build's check relies on the native build's.
tracer=()
if [ ${#emulator[@]} -eq 0 ]; then
    if command -v strace >/dev/null; then
        tracer=(strace -f -qq -o "$work/trace")
        # LeakSanitizer cannot run under ptrace and would change the exit
        # status of an address-sanitizer build; the other tests check leaks.
        export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    else
        fail "strace is not installed; the unit's sandbox was not checked against the gateway's run"
    fi
else
    echo "note: emulated run; the sandbox trace is checked by the native build's packaging test"
fi
if built positioning-gateway && [ -x "$root/usr/bin/positioning-device-sim" ]; then
    demo_run
else
    echo "note: the installed gateway was not run (needs positioning-gateway and positioning-device-sim)"
fi

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
