#!/usr/bin/env bash
# Tests of the live position viewer (tools/viewer), ending with the browser
# test: headless Chromium against a setup this script's test starts itself
# (mosquitto, device simulator, gateway, demo remote devices, viewer).
# Installs what it needs on Debian 12 as root: Debian's chromium and mosquitto,
# the viewer's npm packages from its lock file, and the gateway programs if the
# build directory lacks them. Exits non-zero on any failure.
#
#   scripts/viewer-test.sh
#   GATEWAY_BUILD_DIR=build/dev scripts/viewer-test.sh     programs from another build
#   VIEWER_SCREENSHOT=docs/viewer.png scripts/viewer-test.sh  where the screenshot goes
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
viewer="$root/tools/viewer"
build="${GATEWAY_BUILD_DIR:-$root/build/test-plain}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export GATEWAY_BUILD_DIR="$build"
export VIEWER_SCREENSHOT="${VIEWER_SCREENSHOT:-$viewer/screenshot.png}"
programs=(positioning-gateway positioning-device-sim positioning-remote-device)

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
gw_install_packages chromium mosquitto

node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$node_major" -lt 20 ] || ! command -v npm >/dev/null; then
    echo "the viewer needs Node.js 20 or later with npm (found: $(node --version 2>/dev/null || echo none))" >&2
    exit 1
fi
echo "==> npm ci in $viewer"
(cd "$viewer" && npm ci --no-audit --no-fund --loglevel=error)

missing=()
for p in "${programs[@]}"; do [ -x "$build/$p" ] || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
    echo "==> building ${missing[*]} in $build"
    gw_install_packages "${GW_BUILD_PACKAGES[@]}"
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target "${missing[@]}"
fi

echo "==> viewer tests (programs from $build)"
cd "$viewer"
node --test test/*.test.js e2e/*.test.js </dev/null
echo "==> screenshot: $VIEWER_SCREENSHOT"
