#!/usr/bin/env bash
# Cross-builds the extension module for 32-bit ARM hard-float and runs the
# Python test suite with Debian's armhf CPython and NumPy 2 under qemu user
# emulation. Needs root: it registers qemu's binfmt handler and chroots into
# the armhf root, so that the interpreter's own subprocesses run emulated too.
#
#   KESTRINE_ARMHF_PY_ROOT  armhf CPython, NumPy, pytest and the optional
#                           integrations, unpacked once
#                           (default /var/cache/kestrine/armhf-python-root)
#   KESTRINE_ARMHF_PY_BUILD build folder (default build-armhf-py in the work tree)
#   KESTRINE_ARMHF_PY_SUITE Debian suite of the root (default sid)
#   KESTRINE_DEBIAN_MIRROR  Debian mirror (default http://deb.debian.org/debian)
#   KESTRINE_ARMHF_PYTEST   pytest arguments, run in tests/python (default: all)
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
ROOT=${KESTRINE_ARMHF_PY_ROOT:-/var/cache/kestrine/armhf-python-root}
BUILD=${KESTRINE_ARMHF_PY_BUILD:-$REPO/build-armhf-py}
MIRROR=${KESTRINE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
JOBS=${JOBS:-$(nproc)}
TRIPLET=arm-linux-gnueabihf
# sid: the CPython the module ships for (3.14) with NumPy 2. trixie (Debian 13,
# CPython 3.13, NumPy 2.2) is the stable alternative.
SUITE=${KESTRINE_ARMHF_PY_SUITE:-sid}
PACKAGES=(python3 python3-numpy python3-numpy-dev libpython3-dev python3-pytest python3-hypothesis zlib1g-dev
    python3-numcodecs python3-zarr python3-dask python3-distributed)
# The cross compiler brings its own C library; the root's newer headers must
# not shadow it, so these are left packed.
SKIP_PACKAGES=" libc6-dev linux-libc-dev libcrypt-dev libc-dev-bin rpcsvc-proto "
STAMP_FILE=.kestrine-root-stamp
STAMP="$SUITE armhf 1: ${PACKAGES[*]}"
say() { printf '[armhf-py] %s\n' "$*"; }

[ "$(id -u)" = 0 ] || { say "needs root (binfmt_misc, chroot)"; exit 1; }

source "$REPO/tools/armhf_common.sh"
armhf_host_packages
QEMU=$(command -v qemu-arm-static)

# ARM executables started by the emulated interpreter (sys.executable in a
# subprocess) go through binfmt_misc. The handler must be the static qemu,
# opened at registration (flag F), to work inside the chroot.
BINFMT=/proc/sys/fs/binfmt_misc
mountpoint -q "$BINFMT" || mount -t binfmt_misc binfmt_misc "$BINFMT"
if [ ! -e "$BINFMT/qemu-arm" ]; then
    say "registering qemu-arm with binfmt_misc"
    cat /usr/lib/binfmt.d/qemu-arm.conf > "$BINFMT/register"
fi
grep -qx enabled "$BINFMT/qemu-arm" && grep -q '^flags:.*F' "$BINFMT/qemu-arm" || {
    say "$BINFMT/qemu-arm is disabled or lacks flag F; it cannot run programs inside a chroot"
    exit 1
}

# Runs a command in the root: in_root DIR [NAME=VALUE...] COMMAND [ARG...].
# A private mount namespace makes /proc and /dev go away with it however the
# run ends; the environment is the one given here only.
in_root() {
    local dir=$1 vars=()
    shift
    while [[ $1 == *=* ]]; do vars+=("$1"); shift; done
    unshare --mount --propagation private -- \
        /usr/bin/env -i PATH=/usr/bin HOME=/root LANG=C.UTF-8 "${vars[@]}" /bin/bash -c '
        set -e
        dir=$1; shift
        mount -t proc proc "$dir/proc"
        mount --bind /dev "$dir/dev"
        exec /usr/sbin/chroot "$dir" "$@"
    ' in_root "$dir" "$@"
}

# The packages and their dependencies, unpacked without their maintainer
# scripts: no step runs under the emulator, so the root takes seconds.
build_root() {
    local tmp=$ROOT.partial deb name
    rm -rf --one-file-system "$tmp" "$ROOT"
    mkdir -p "$tmp/.apt/lists/partial" "$tmp/.apt/cache/archives/partial"
    say "unpacking $SUITE armhf ${PACKAGES[*]} and their dependencies into $tmp"
    echo "deb $MIRROR $SUITE main" > "$tmp/.apt/sources.list"
    local apt_opts=(-qq -o APT::Architecture=armhf -o APT::Architectures::=armhf
        -o APT::Install-Recommends=false -o Acquire::Check-Valid-Until=false
        -o Dir::Etc::SourceList="$tmp/.apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
        -o Dir::State::Lists="$tmp/.apt/lists" -o Dir::Cache="$tmp/.apt/cache"
        -o Dir::State::Status=/dev/null -o Debug::NoLocking=1)
    apt-get "${apt_opts[@]}" update
    apt-get "${apt_opts[@]}" install --download-only -y "${PACKAGES[@]}" >/dev/null
    for deb in "$tmp"/.apt/cache/archives/*.deb; do
        name=$(basename "$deb")
        [[ $SKIP_PACKAGES == *" ${name%%_*} "* ]] || dpkg-deb -x "$deb" "$tmp"
    done
    rm -rf "$tmp/.apt"
    # What base-files and update-alternatives would have made.
    ln -s usr/bin "$tmp/bin"
    ln -s usr/lib "$tmp/lib"
    ln -s usr/sbin "$tmp/sbin"
    ln -s blas/libblas.so.3 "$tmp/usr/lib/$TRIPLET/libblas.so.3"
    ln -s lapack/liblapack.so.3 "$tmp/usr/lib/$TRIPLET/liblapack.so.3"
    mkdir -p "$tmp/proc" "$tmp/dev" "$tmp/tmp"
    chmod 1777 "$tmp/tmp"
    [ ! -e "$tmp/usr/include/stdio.h" ] || { say "the root holds C library headers"; exit 1; }
    in_root "$tmp" /usr/bin/python3 -c 'import numpy, sys
assert sys.version_info >= (3, 13), sys.version
assert int(numpy.__version__.split(".")[0]) >= 2, numpy.__version__'
    echo "$STAMP" > "$tmp/$STAMP_FILE"
    mv "$tmp" "$ROOT"
}

if [ "$(cat "$ROOT/$STAMP_FILE" 2>/dev/null)" = "$STAMP" ]; then
    say "reusing $ROOT"
else
    build_root
fi

# CMake asks the target interpreter, run by qemu straight from the host, for
# its version; the include folders and the module's file name come from it
# too, as host paths into the root.
mkdir -p "$BUILD"
cat > "$BUILD/python3-armhf" <<EOF
#!/bin/sh
exec "$QEMU" -L "$ROOT" "$ROOT/usr/bin/python3" "\$@"
EOF
chmod +x "$BUILD/python3-armhf"
mapfile -t target < <("$BUILD/python3-armhf" -c 'import os, sys, sysconfig, numpy
print(sysconfig.get_paths()["include"])
print(os.path.realpath(numpy.get_include()))
print(sysconfig.get_config_var("EXT_SUFFIX"))
print(sys.version.split()[0], "NumPy", numpy.__version__, "Py_ssize_t max", sys.maxsize)')
say "CPython ${target[3]}"

cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRINE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/toolchain-armhf.cmake" -DKESTRINE_ARMHF_SYSROOT="$ROOT" \
    -DKESTRINE_PYTHON=ON -DKESTRINE_TESTS=OFF -DPython_EXECUTABLE="$BUILD/python3-armhf" \
    -DPython_INCLUDE_DIR="${target[0]}" -DPython_NumPy_INCLUDE_DIR="${target[1]}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

module=$(ls "$BUILD"/python/kestrine*.so)
armhf_check_elf "$module"

# The tests, their data, the companion tools and the README and pages their tests read,
# and the module under the name the interpreter gives extension modules, in a
# folder of this run's own inside the root.
WORK=$(mktemp -d "$ROOT/run.XXXXXX")
trap 'rm -rf --one-file-system "$WORK"' EXIT
RUN=/$(basename "$WORK")
mkdir -p "$WORK/site" "$WORK/tests"
cp "$module" "$WORK/site/kestrine${target[2]}"
cp -r "$REPO/tests/python" "$REPO/tests/data" "$WORK/tests/"
cp -r "$REPO/kestrine_tools" "$WORK/site/"
cp -r "$REPO/bench" "$REPO/README.md" "$REPO/docs" "$WORK/"
# The tools' codec entry points (numcodecs and zarr find codecs by them), as
# an installed distribution would carry them.
dist="$WORK/site/kestrine-0+armhf.dist-info"
mkdir -p "$dist"
printf 'Metadata-Version: 2.1\nName: kestrine\nVersion: 0+armhf\n' >"$dist/METADATA"
python3 - "$REPO/pyproject.toml" >"$dist/entry_points.txt" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    groups = tomllib.load(f)["project"]["entry-points"]
for group, entries in groups.items():
    print(f"[{group}]")
    for name, target in entries.items():
        print(f"{name} = {target}")
PY
read -ra pytest_args <<<"${KESTRINE_ARMHF_PYTEST:-}"
# KESTRINE_EMULATED: tests that limit the address space skip themselves, since
# under user-mode emulation the limit falls on the emulator too.
in_root "$ROOT" PYTHONPATH="$RUN/site" KESTRINE_EMULATED=1 /usr/bin/python3 -c '
import os, sys, pytest
os.chdir(sys.argv[1])
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider"] + sys.argv[2:]))' "$RUN/tests/python" "${pytest_args[@]}"
