# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that make a package (scripts/deb, scripts/windows): what makes the same
# source give the same package, byte for byte, whoever builds it, wherever and whenever
# (scripts/reproduce checks it). The compiler is kept from writing the build folder into the
# objects by CMakeLists.txt.

# Sets what a package build takes from its surroundings to fixed values: SOURCE_DATE_EPOCH, unless
# the caller chose one, the date of the changelog's latest entry, as Debian's own packages take it
# (cpack gives every archive entry that time, not the time of the build); the umask 022, as
# dpkg-buildpackage sets it (cpack writes the archives' members and folders with it).
reproducible_environment() { # SOURCE_ROOT
    if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
        local date
        # The entry's last line: " -- Name <address>  Sat, 12 Dec 2026 12:00:00 +0000".
        date=$(sed -n 's/^ -- .*  \([A-Z][a-z][a-z], .*\)$/\1/p' "$1/packaging/debian/changelog.in" |
            head -n 1)
        if [ -z "$date" ] || ! SOURCE_DATE_EPOCH=$(LC_ALL=C date -u -d "$date" +%s); then
            echo "no date in the latest entry of $1/packaging/debian/changelog.in" >&2
            return 1
        fi
    fi
    export SOURCE_DATE_EPOCH
    umask 022
}
