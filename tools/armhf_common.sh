# Sourced by the armhf scripts (they define say()): the cross compiler and
# the emulator on the host, installed when missing and we are root.
ARMHF_HOST_PACKAGES=(g++-arm-linux-gnueabihf qemu-user-static)

armhf_host_packages() {
    local p missing=()
    for p in "${ARMHF_HOST_PACKAGES[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    [ ${#missing[@]} -gt 0 ] || return 0
    [ "$(id -u)" = 0 ] || { say "missing Debian packages: ${missing[*]} (run as root or install them)"; exit 1; }
    say "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The target really is 32-bit, hard-float and NEON-free (NEON flushes
# subnormals to zero) before its results are trusted.
armhf_check_elf() {
    local info
    info=$(readelf -h -A "$1")
    grep -q 'Class:.*ELF32' <<<"$info" && grep -q 'Machine:.*ARM' <<<"$info" &&
        grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$info" &&
        ! grep -q 'Tag_Advanced_SIMD_arch' <<<"$info" ||
        { say "$1 is not 32-bit VFP hard-float"; exit 1; }
}
