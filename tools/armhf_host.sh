# Sourced by the armhf scripts: the cross compiler and the emulator on the
# host, installed when missing and we are root. Expects say().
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
