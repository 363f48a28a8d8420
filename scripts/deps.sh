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

# What building and testing the tool needs (tshark and its editcap for the problem report's replay
# test, which cuts a recording's descriptors out).
# shellcheck disable=SC2034 # used by the scripts that source this file
BUILD_PACKAGES=(cmake make g++ pkg-config libusb-1.0-0-dev libgtest-dev googletest
                umockdev libumockdev-dev libglib2.0-dev valgrind libpcap-dev tshark)

# Installs PACKAGE...:ARCH, the libraries of another architecture (multiarch), adding ARCH to dpkg's
# architectures first. A library of both architectures (Multi-Arch: same, libc6 first of all) must
# have one version in both, and the security archive may serve a newer one for one architecture
# than for the other: each such library is installed at the version this machine has, so that
# nothing of the host's changes.
install_foreign_packages() { # ARCH [PACKAGE...]
    local arch=$1
    shift
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        echo "adding the architecture $arch to dpkg" >&2
        "${sudo[@]}" dpkg --add-architecture "$arch"
        "${apt[@]}" update -qq
    fi
    local wanted=() p
    for p in "$@"; do
        [ -n "$(installed_instance "$p:$arch")" ] || wanted+=("$p:$arch")
    done
    [ ${#wanted[@]} -eq 0 ] && return 0
    # The host's version of each library apt would install for ARCH too (libc6 first: without it
    # the simulation itself may fail).
    local pins=("libc6:$arch=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)")")
    local name version
    while read -r name; do
        version=$(dpkg-query -W -f='${Version}' "$name:$(dpkg --print-architecture)" 2>/dev/null) || continue
        [ -n "$version" ] && [ "$name" != libc6 ] && pins+=("$name:$arch=$version")
    done < <("${apt[@]}" install -s --no-install-recommends "${wanted[@]}" "${pins[@]}" |
        awk -v arch=":$arch" '$1 == "Inst" && index($2, arch) { sub(arch "$", "", $2); print $2 }')
    echo "installing: ${wanted[*]} (with ${pins[*]})" >&2
    "${apt[@]}" install -y -qq --no-install-recommends "${wanted[@]}" "${pins[@]}"
}
