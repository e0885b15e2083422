#!/usr/bin/env bash
# Tests of the live position viewer (tools/viewer), ending with the browser
# tests: headless Chromium against a setup this script's test starts itself
# (mosquitto, device simulator, gateway, demo remote devices, viewer), and
# against reports the test publishes itself (frame ages, stale tags, axis
# labels, unknown paths).
# Installs what it needs on Debian 12 as root: Debian's chromium and mosquitto,
# Debian's nodejs and npm (Node 18) when there is no node or npm, the viewer's
# npm packages from its lock file, and the gateway programs if the build
# directory lacks them. Exits non-zero on any failure, and when the run changed
# the work tree (the screenshot goes to the build folder).
#
#   scripts/viewer-test.sh
#   GATEWAY_BUILD_DIR=build/dev scripts/viewer-test.sh     programs from another build
#   VIEWER_SCREENSHOT=tools/viewer/screenshot.png scripts/viewer-test.sh   refresh the README's picture
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
viewer="$root/tools/viewer"
build="${GATEWAY_BUILD_DIR:-$root/build/test-plain}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
export GATEWAY_BUILD_DIR="$build"
# A screenshot path given by the caller may be in the tree on purpose (the
# README's picture); then the run is allowed to change that file.
screenshot_given="${VIEWER_SCREENSHOT:+1}"
export VIEWER_SCREENSHOT="${VIEWER_SCREENSHOT:-$build/viewer-screenshot.png}"
case "$VIEWER_SCREENSHOT" in /*) ;; *) VIEWER_SCREENSHOT="$PWD/$VIEWER_SCREENSHOT" ;; esac
programs=(positioning-gateway positioning-device-sim positioning-remote-device)

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
gw_install_packages chromium mosquitto
gw_install_node
tree_before="$(git -C "$root" status --porcelain 2>/dev/null || true)"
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
# Files the tests write belong in the build folder or a temporary directory.
tree_after="$(git -C "$root" status --porcelain 2>/dev/null || true)"
if [ -z "$screenshot_given" ] && [ "$tree_after" != "$tree_before" ]; then
    echo "the viewer tests changed the work tree:" >&2
    diff <(echo "$tree_before") <(echo "$tree_after") >&2 || true
    exit 1
fi
