# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts: installs the Debian packages named in its arguments that are missing.
# apt-get runs through sudo when the caller is not root.

# The installed instance of package NAME that this machine's own programs use: NAME:ARCH for the
# machine's architecture or for "all" (or for the architecture NAME names, as in NAME:arm64).
# A machine with foreign architectures (i386 for wine, arm64 for a cross build) may have NAME
# installed more than once, and dpkg refuses a bare name then ("ambiguous package name"). Prints
# nothing when no such instance is installed.
installed_instance() { # NAME[:ARCH]
    local arch=${1#*:}
    [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
    dpkg-query -W -f='${Package}:${Architecture} ${Status}\n' "${1%%:*}" 2>/dev/null |
        awk -v arch="$arch" -F'[: ]' '($2 == arch || $2 == "all") && / installed$/ { print $1 ":" $2; exit }'
}

install_packages() {
    local missing=()
    local p
    for p in "$@"; do
        [ -n "$(installed_instance "$p")" ] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and testing the tool needs.
# shellcheck disable=SC2034 # used by the scripts that source this file
BUILD_PACKAGES=(cmake make g++ pkg-config libusb-1.0-0-dev libgtest-dev googletest
                umockdev libumockdev-dev libglib2.0-dev valgrind)
