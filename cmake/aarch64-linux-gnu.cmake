# Cross build for 64-bit Arm boards on a Debian amd64 host with multiarch.
#
# Needs: g++-aarch64-linux-gnu, qemu-user and the ":arm64" development packages
# of the libraries we link (scripts/cross-aarch64.sh installs them).
#
#   cmake -S . -B build/cross-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The arm64 libraries live in the host's own tree under /usr/lib/aarch64-linux-gnu,
# so there is deliberately no CMAKE_SYSROOT (the compiler's built-in search paths
# already cover multiarch, and a sysroot of "/" breaks the compiler checks), and
# no extra -L /usr/aarch64-linux-gnu: that directory holds a second C library
# build, and mixing the two gives binaries that hang in the MQTT client.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config (used by the OpenSSL lookup inside the MQTT package) must see only
# the arm64 .pc files; otherwise it resolves to the amd64 libraries and the link
# fails with "file in wrong format".
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests and test discovery run the arm64 programs through user-mode emulation;
# "-L /" points the emulator at the arm64 loader and libraries of multiarch.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)

# Programs (compilers, code generators) come from the host; libraries, headers
# and CMake packages are looked up for the target architecture.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
