#!/usr/bin/env bash
# Installs what the suite needs (Debian 12, as root), then configures, builds
# and runs the whole test suite with ctest: the plain build and the sanitizer
# builds. Exits non-zero on the first failure.
#
#   scripts/test.sh                 plain, address+undefined and thread sanitizer builds
#   GATEWAY_TEST_BUILDS="plain" scripts/test.sh   only the named builds
#   GATEWAY_TEST_VIEWER=0 scripts/test.sh         without the viewer's browser test
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builds="${GATEWAY_TEST_BUILDS:-plain address thread}"
jobs="$(nproc)"

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"
gw_install_packages "${GW_BUILD_PACKAGES[@]}" "${GW_TEST_PACKAGES[@]}"

for b in $builds; do
    case "$b" in
        plain) sanitize="" ;;
        address|thread) sanitize="$b" ;;
        *) echo "unknown build '$b' (plain, address, thread)" >&2; exit 2 ;;
    esac
    dir="$root/build/test-$b"
    echo "==> build '$b' in $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "==> tests of build '$b'"
    # A test that needs a program the build did not make fails loudly; nothing is skipped.
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        ctest --output-on-failure --timeout 300 -j "$jobs")
done
echo "==> all builds passed: $builds"

# The live position map, ending with its browser test against the real
# gateway of the plain build (GATEWAY_TEST_VIEWER=0 leaves it out).
if [ "${GATEWAY_TEST_VIEWER:-1}" = 1 ]; then
    GATEWAY_BUILD_DIR="$root/build/test-plain" bash "$root/scripts/viewer-test.sh"
fi
