#!/usr/bin/env bash
# Cross-builds the C++ core and its tests for 32-bit ARM (hard-float, VFP
# only) and runs them under qemu-arm. Installs what it needs when root.
#
#   KESTRINE_ARMHF_BUILD    build folder (default build-armhf in the work tree)
#   KESTRINE_ARMHF_SYSROOT  armhf zlib and GoogleTest, unpacked once
#                           (default /var/cache/kestrine/armhf-sysroot)
#   KESTRINE_TEST_SAMPLE    stride of the sampled exhaustive checks (default 64)
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KESTRINE_ARMHF_BUILD:-$REPO/build-armhf}
JOBS=${JOBS:-$(nproc)}
SYSROOT=${KESTRINE_ARMHF_SYSROOT:-/var/cache/kestrine/armhf-sysroot}
# Target libraries, unpacked into a private sysroot rather than installed
# through multiarch: a second architecture in the host's dpkg database makes
# `dpkg -s zlib1g-dev` ambiguous and pairs the host's ld.so.cache with another
# libc build.
ARMHF_PACKAGES=(zlib1g zlib1g-dev libgtest-dev)

say() { printf '[armhf] %s\n' "$*"; }

source "$REPO/tools/armhf_common.sh"
armhf_host_packages

# The stamp, written last, names the package list: an interrupted unpack or
# another list starts over.
stamp="${ARMHF_PACKAGES[*]}"
if [ "$(cat "$SYSROOT/.stamp" 2>/dev/null)" != "$stamp" ]; then
    say "unpacking ${ARMHF_PACKAGES[*]} into $SYSROOT"
    rm -rf "$SYSROOT"
    mkdir -p "$SYSROOT/apt/lists/partial" "$SYSROOT/apt/archives/partial" "$SYSROOT/debs"
    # The host's sources, read for armhf into private lists.
    apt_opts=(-qq -o APT::Architecture=armhf -o APT::Architectures::=armhf
        -o Dir::State::Lists="$SYSROOT/apt/lists" -o Dir::Cache="$SYSROOT/apt"
        -o Dir::State::Status=/dev/null -o Debug::NoLocking=1)
    apt-get "${apt_opts[@]}" update
    (cd "$SYSROOT/debs" && apt-get "${apt_opts[@]}" download "${ARMHF_PACKAGES[@]}")
    for deb in "$SYSROOT"/debs/*.deb; do
        dpkg-deb -x "$deb" "$SYSROOT"
    done
    rm -rf "$SYSROOT/apt" "$SYSROOT/debs"
    echo "$stamp" > "$SYSROOT/.stamp"
fi

cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-armhf.cmake" -DKESTRINE_ARMHF_SYSROOT="$SYSROOT" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

armhf_check_elf "$BUILD/test_core_golden"

# All 2^32 floats take about an hour under the emulator; every 64th slice
# plus the boundary slices take seconds.
export KESTRINE_TEST_SAMPLE=${KESTRINE_TEST_SAMPLE:-64}
cd "$BUILD"
ctest --output-on-failure -j "$JOBS"
