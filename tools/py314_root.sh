#!/usr/bin/env bash
# Runs the Python test suite against CPython 3.14 and NumPy 2 inside a Debian
# sid root. The root is built once and cached outside the work tree; each run
# copies the work tree in, builds the module with the root's own compiler and
# Python, and runs pytest there. Nothing of the host's Python is used.
#
#   KESTRINE_PY314_ROOT    cache folder (default /var/cache/kestrine/py314-root)
#   KESTRINE_DEBIAN_MIRROR Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
ROOT=${KESTRINE_PY314_ROOT:-/var/cache/kestrine/py314-root}
MIRROR=${KESTRINE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
PY=python3.14
# Only the packages the module, its build and its tests need; the optional
# integrations (numcodecs, zarr, dask) are tested too since sid has them.
PACKAGES=(
    python3.14 libpython3.14-dev python3.14-venv python3-numpy python3-numpy-dev
    python3-pip python3-scikit-build-core python3-pytest python3-hypothesis
    python3-numcodecs python3-zarr python3-dask python3-distributed
    g++ cmake make ninja-build zlib1g-dev
)
# A root counts as complete only with this stamp, written last: an interrupted
# build, or one made from another package list, is thrown away and rebuilt.
STAMP_FILE=.kestrine-root-stamp
STAMP="sid minbase 2: ${PACKAGES[*]}"

say() { printf '[py314] %s\n' "$*"; }

[ "$(id -u)" = 0 ] || { say "needs root (debootstrap, chroot, mounts)"; exit 1; }

# Deleting a root with a bind mount still inside it would delete the host's
# files: unmount leftovers first and stay on the root's own file system.
remove_root() {
    local dir=$1 m
    [ -e "$dir" ] || return 0
    while read -r m; do
        umount -l "$m" || true
    done < <(awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | sort -r)
    if awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
        say "$dir still has mounts inside; not removing it"
        exit 1
    fi
    rm -rf --one-file-system "$dir"
}

# Runs a command in the root, in a private mount namespace so /proc and /dev
# go away with it however the run ends; the environment is the root's only.
in_root() {
    local dir=$1
    shift
    unshare --mount --propagation private -- /bin/bash -c '
        set -e
        dir=$1; shift
        mount -t proc proc "$dir/proc"
        mount --bind /dev "$dir/dev"
        exec chroot "$dir" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
            HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
    ' in_root "$dir" "$@"
}

build_root() {
    local tmp=$ROOT.partial
    command -v debootstrap >/dev/null || {
        say "installing debootstrap"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
    }
    remove_root "$tmp"
    remove_root "$ROOT"
    mkdir -p "$(dirname "$ROOT")"
    say "debootstrap sid into $tmp"
    debootstrap --variant=minbase sid "$tmp" "$MIRROR" > "$tmp.log" 2>&1 || {
        tail -20 "$tmp.log"
        exit 1
    }
    # Documentation and translations would take a fifth of the root.
    cat > "$tmp/etc/dpkg/dpkg.cfg.d/90kestrine" <<'CONF'
path-exclude=/usr/share/doc/*
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
CONF
    # sid's Release files are short-lived and a mirror may lag behind them.
    cat > "$tmp/etc/apt/apt.conf.d/90kestrine" <<'CONF'
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
CONF
    cp /etc/resolv.conf "$tmp/etc/resolv.conf"
    say "installing ${#PACKAGES[@]} packages"
    in_root "$tmp" apt-get update -qq
    in_root "$tmp" apt-get install -y -qq "${PACKAGES[@]}" > "$tmp.log" 2>&1 || {
        tail -20 "$tmp.log"
        exit 1
    }
    in_root "$tmp" apt-get clean
    rm -rf "$tmp"/var/lib/apt/lists/* "$tmp"/usr/share/doc/* "$tmp"/usr/share/man/* "$tmp"/usr/share/locale/*
    in_root "$tmp" $PY -c 'import numpy, sys; assert sys.version_info[:2] == (3, 14); assert int(numpy.__version__.split(".")[0]) >= 2, numpy.__version__'
    rm -f "$tmp.log"
    echo "$STAMP" > "$tmp/$STAMP_FILE"
    mv "$tmp" "$ROOT"
}

if [ -f "$ROOT/$STAMP_FILE" ] && [ "$(cat "$ROOT/$STAMP_FILE")" = "$STAMP" ]; then
    say "reusing $ROOT"
else
    build_root
fi

# A fresh copy of the work tree: the tracked and the new files, no build
# folders, no virtual environments.
WORK=$ROOT/kestrine-run
remove_root "$WORK"
mkdir -p "$WORK/src"
(
    cd "$REPO"
    if git rev-parse --git-dir >/dev/null 2>&1; then
        git ls-files -coz --exclude-standard | while IFS= read -r -d '' f; do
            [ -e "$f" ] && printf '%s\0' "$f"
        done | tar --null -T - -cf -
    else
        tar --exclude='./build*' --exclude=./.venv --exclude=./.git -cf - .
    fi
) | tar -xf - -C "$WORK/src"

in_root "$ROOT" /bin/bash -c "
    set -e
    $PY -c 'import sys, numpy; print(\"[py314] CPython\", sys.version.split()[0], \"NumPy\", numpy.__version__, \"GIL\", \"off\" if not getattr(sys, \"_is_gil_enabled\", lambda: True)() else \"on\")'
    $PY -m venv --system-site-packages --without-pip /kestrine-run/venv
    cd /kestrine-run/src
    /kestrine-run/venv/bin/python -m pip install -q --no-build-isolation --no-deps \
        -C build-dir=/kestrine-run/build . > /kestrine-run/pip.log 2>&1 || { cat /kestrine-run/pip.log; exit 1; }
    cd tests/python
    /kestrine-run/venv/bin/python -m pytest -q -p no:cacheprovider
"
remove_root "$WORK"
