#!/usr/bin/env bash
# Cross build for 64-bit Arm boards, on a Debian 12 amd64 machine, as root:
#   1. installs what is missing (multiarch arm64, cross compiler, qemu-user, the
#      arm64 development packages; mosquitto natively for the tests);
#   2. builds the whole project (gateway, simulator, tools, tests) for arm64
#      with cmake/aarch64-linux-gnu.cmake, without sanitizers;
#   3. runs the whole test suite through ctest under qemu-user: the broker runs
#      natively, the arm64 programs talk to it over loopback;
#   4. builds the arm64 Debian packages and reports the stripped gateway size
#      and the suite's wall time under emulation.
#
#   scripts/cross-aarch64.sh [BUILD_DIR]     (default build/cross-aarch64)
#
# Packages end up in BUILD_DIR/packages. Exits non-zero on the first failure;
# nothing is skipped.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/cross-aarch64}"
jobs="$(nproc)"

# shellcheck source=scripts/deps.sh
source "$root/scripts/deps.sh"

# ---- 1. packages ---------------------------------------------------------------
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "cross: the arm64 architecture is not enabled in dpkg; run as root" >&2
        exit 1
    fi
    echo "==> enabling the arm64 architecture in dpkg"
    dpkg --add-architecture arm64
    # The package lists must be current before arm64 packages are installed:
    # they pull some amd64 packages up to the same version.
    gw_apt_get update -qq
fi
# Host tools: build, the cross compiler and emulator, the package tools
# (dpkg-shlibdeps) and the broker the tests start. Target libraries: ":arm64"
# variants; the Paho C package must be named, the C++ one does not pull it in,
# and its CMake package looks for OpenSSL.
host_packages=(cmake make pkg-config dpkg-dev binutils g++-aarch64-linux-gnu qemu-user
               nlohmann-json3-dev mosquitto mosquitto-clients)
target_packages=(libpaho-mqttpp-dev:arm64 libpaho-mqtt-dev:arm64 libssl-dev:arm64
                 libgtest-dev:arm64 libgmock-dev:arm64)
# The benchmarks' library, when this tree has benchmarks.
[ -f "$root/cmake/bench.cmake" ] && target_packages+=(libbenchmark-dev:arm64)
gw_install_packages "${host_packages[@]}" "${target_packages[@]}"

# ---- 2. build ------------------------------------------------------------------
echo "==> configuring the arm64 build in $build"
cmake -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DGATEWAY_SANITIZE= -DBUILD_TESTING=ON >/dev/null
echo "==> building with $jobs jobs"
cmake --build "$build" -j "$jobs"

for p in positioning-gateway positioning-device-sim; do
    if [ ! -x "$build/$p" ]; then
        echo "cross: $p was not built; the suite cannot run without it" >&2
        exit 1
    fi
done

# ---- 3. the suite under emulation ------------------------------------------------
# ctest runs each test program through CMAKE_CROSSCOMPILING_EMULATOR. Programs a
# test starts itself (the gateway, the simulator, scripts' children) are arm64
# too; without a binfmt_misc registration of qemu the kernel cannot run them,
# so the test support puts GW_TEST_EMULATOR in front of them.
export GW_TEST_EMULATOR="qemu-aarch64 -L /"
# Emulated code runs about 20 times slower: each test gets a long timeout of
# its own (the assertions stay as they are).
echo "==> running the suite under qemu-user ($GW_TEST_EMULATOR), $jobs in parallel"
suite_start=$(date +%s.%N)
(cd "$build" && ctest --output-on-failure --timeout 1200 -j "$jobs")
suite_end=$(date +%s.%N)
suite_seconds=$(awk -v a="$suite_start" -v b="$suite_end" 'BEGIN { printf "%.1f", b - a }')

# ---- 4. packages and figures -------------------------------------------------------
echo "==> building the arm64 packages"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages") >"$build/cpack.log" 2>&1 || { cat "$build/cpack.log" >&2; exit 1; }
rm -rf "$build/packages/_CPack_Packages"
for deb in "$build/packages"/*.deb; do
    arch="$(dpkg-deb -f "$deb" Architecture)"
    if [ "$arch" != arm64 ]; then
        echo "cross: $deb is for '$arch', not arm64" >&2
        exit 1
    fi
    echo "  $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done

stripped="$build/positioning-gateway.stripped"
aarch64-linux-gnu-strip -o "$stripped" "$build/positioning-gateway"
size=$(stat -c %s "$stripped")
rm -f "$stripped"

echo
echo "==> arm64 figures"
echo "  stripped positioning-gateway: $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.0f", s / 1024 }') KiB; goal under 1 MiB)"
echo "  test suite under qemu-user:   ${suite_seconds} s wall time ($jobs in parallel)"
echo "  packages:                     $build/packages"
if [ "$size" -ge $((1024 * 1024)) ]; then
    echo "  WARNING: the stripped gateway is over its 1 MiB goal" >&2
fi
