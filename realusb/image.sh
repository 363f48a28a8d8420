#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the guest's initramfs: busybox, Debian's kernel modules for USB/IP, usbmon and the 9p
# share, systemd-udevd with Debian's own rules, dpkg with a database in which the tool package's
# dependencies are installed, sudo with the sudoers line the report's manual page gives, and the
# guest's scripts and helper programs. Every program and library comes from a package: udev and
# libsystemd-shared from the unpacked .debs, the rest from the packages scripts/realusb installed
# on this machine, copied with the libraries ldd names.
#
#   realusb/image.sh UNPACKED_DEBS KERNEL_VERSION TOOL_DEB TOOLS_DIR OUT_CPIO
#
# TOOLS_DIR holds the static programs the guest runs (usbip_camera and the helpers).
#
# With REALUSB_ARCH=arm64 the guest is an arm64 machine: UNPACKED_DEBS then holds every arm64
# program and library the guest needs (busybox-static, bash, dpkg, tar, tcpdump, usbutils, udev,
# libc-bin, perl-base, util-linux, sudo, libpam-modules and their libraries, downloaded and
# unpacked by scripts/realusb); their libraries are found by reading each ELF's needed list there
# (ldd cannot run a foreign program), and the tool's dependencies are listed in the guest's dpkg
# database by their arm64 instances on this machine.
set -euo pipefail

debs=$1 kver=$2 tool_deb=$3 tools=$4 out=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/deps.sh
. "$here/../scripts/deps.sh"
arch=${REALUSB_ARCH:-amd64}
case $arch in
amd64) triplet=x86_64-linux-gnu ;;
arm64) triplet=aarch64-linux-gnu ;;
*) echo "realusb/image.sh: no guest for the architecture '$arch' (amd64, arm64)" >&2; exit 64 ;;
esac
# A program's file: this machine's, or for another architecture the unpacked packages' (whose
# programs may still be in /bin or /sbin).
program() { # PATH
    local dir
    if [ "$arch" = amd64 ]; then echo "$1" && return; fi
    for dir in usr/bin bin usr/sbin sbin; do
        if [ -e "$debs/$dir/${1##*/}" ]; then echo "$debs/$dir/${1##*/}" && return; fi
    done
    echo "$debs$1"
}
stage=$(dirname "$out")/image-root
rm -rf "$stage"
mkdir -p "$stage"/usr/{bin,sbin,lib/$triplet,lib64} "$stage"/{dev,proc,sys,run,tmp,host,root}
mkdir -p "$stage"/etc "$stage"/var/lib/dpkg/{info,updates,triggers,alternatives} "$stage"/var/log
# Debian's merged /usr.
ln -s usr/bin "$stage/bin"
ln -s usr/sbin "$stage/sbin"
ln -s usr/lib "$stage/lib"
ln -s usr/lib64 "$stage/lib64"

# busybox first, so that the real programs copied below replace its applets of the same name.
# (Debian builds busybox-static of every architecture alike: this machine's lists the applets.)
cp "$(program /bin/busybox)" "$stage/usr/bin/busybox"
for applet in $(/bin/busybox --list); do
    [ -e "$stage/usr/bin/$applet" ] || ln -s busybox "$stage/usr/bin/$applet"
done

# A foreign program's libraries: its loader and each library it needs (and they in turn), looked
# up in LIBRARY_PATH, the unpacked packages and this machine's multiarch folder, and put where
# the guest's loader looks for them.
copy_foreign_libraries() { # ELF [LIBRARY_PATH]
    local elf=$1 libpath=${2:-} interpreter name dir found
    interpreter=$(readelf -lW "$elf" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
    if [ -n "$interpreter" ] && [ ! -e "$stage/usr${interpreter#/usr}" ]; then
        found=$debs$interpreter
        [ -e "$found" ] || found=$debs/usr${interpreter#/usr}
        install -D -m 0755 "$(readlink -f "$found")" "$stage/usr${interpreter#/usr}"
    fi
    while read -r name; do
        if [ -e "$stage/usr/lib/$triplet/$name" ] || [ -e "$stage/usr/lib/$triplet/systemd/$name" ]; then
            continue
        fi
        found=
        for dir in $libpath "$debs/usr/lib/$triplet" "$debs/lib/$triplet" "/usr/lib/$triplet"; do
            [ -e "$dir/$name" ] && { found=$dir/$name; break; }
        done
        [ -n "$found" ] || { echo "realusb/image.sh: $elf needs $name, found nowhere" >&2; exit 1; }
        cp -L --preserve=mode "$found" "$stage/usr/lib/$triplet/$name"
        copy_foreign_libraries "$found" "$libpath"
    done < <(readelf -dW "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

# A program and every library it loads, at the paths the host has them.
copy_program() { # SOURCE DESTINATION_IN_IMAGE [LIBRARY_PATH]
    local source=$1 dest=$2 libpath=${3:-}
    install -D -m 0755 "$source" "$stage$dest"
    if [ "$arch" != amd64 ]; then
        copy_foreign_libraries "$source" "$libpath"
        return
    fi
    local lib
    while read -r lib; do
        [ -e "$stage$lib" ] || { mkdir -p "$stage$(dirname "$lib")" && cp -L --preserve=mode "$lib" "$stage$lib"; }
    done < <(LD_LIBRARY_PATH=$libpath ldd "$source" 2>/dev/null |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}

# dpkg and what it runs: dpkg-deb unpacks (with GNU tar), dpkg-split checks the archive, ldconfig
# after libraries.
for p in dpkg dpkg-deb dpkg-split dpkg-query dpkg-trigger tar; do
    copy_program "$(program "/usr/bin/$p")" "/usr/bin/$p"
done
install -m 0755 "$(program /sbin/ldconfig)" "$stage/usr/sbin/ldconfig" # static
# The user's login shell, as on Debian.
copy_program "$(program /bin/bash)" /usr/bin/bash

# udev from the downloaded packages: the daemon is udevadm under another name.
systemd_libs=$debs/usr/lib/$triplet/systemd
copy_program "$debs/bin/udevadm" /usr/bin/udevadm "$systemd_libs"
install -D -m 0644 "$systemd_libs"/libsystemd-shared-*.so -t "$stage/usr/lib/$triplet/systemd/"
mkdir -p "$stage/usr/lib/systemd"
ln -s /usr/bin/udevadm "$stage/usr/lib/systemd/systemd-udevd"
cp -a "$debs/lib/udev" "$stage/usr/lib/udev"
rm -rf "$stage/usr/lib/udev/hwdb.d" # the hardware database's sources: nothing here looks them up
cp -a "$debs/etc/udev" "$stage/etc/udev"

# The tool's dependencies, as the package manager knows them: the libraries its binary loads, and
# a dpkg database that lists the packages it depends on, and theirs in turn, as installed (their
# stanzas from this machine's database, whose files these are).
dpkg-deb -x "$tool_deb" "$stage/tmp/tool"
copy_program "$stage/tmp/tool/usr/bin/usb_series" /tmp/usb_series.probe
rm -rf "$stage/tmp/tool" "$stage/tmp/usb_series.probe"
package_names() { # DEPENDS-FIELD...: the first of each set of alternatives, without version or arch
    tr ',' '\n' <<<"$*" | awk -F'[ |:(]+' 'NF && $1 != "" { print $1 } NF && $1 == "" { print $2 }'
}
# Each by its instance of this machine's architecture (or "all"): with a foreign architecture added
# (i386 for wine, arm64 for a cross build) a bare name may have two instances, which dpkg refuses.
declare -A listed=()
mapfile -t queue < <(package_names "$(dpkg-deb -f "$tool_deb" Depends), $(dpkg-deb -f "$tool_deb" Pre-Depends)")
while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    if [ -z "$p" ] || [ -n "${listed[$p]:-}" ]; then continue; fi
    instance=$(installed_instance "$p:$arch")
    [ -n "$instance" ] || { echo "realusb/image.sh: the tool's dependency $p is not installed" >&2; exit 1; }
    listed[$p]=$instance
    mapfile -t -O ${#queue[@]} queue < <(package_names "$(dpkg-query -W -f='${Depends}, ${Pre-Depends}' "$instance")")
done
dpkg-query -s "${listed[@]}" >"$stage/var/lib/dpkg/status"
for instance in "${listed[@]}"; do # their file lists, as dpkg keeps them (arch-qualified or not)
    cp /var/lib/dpkg/info/"$instance".list /var/lib/dpkg/info/"${instance%:*}".list \
        "$stage/var/lib/dpkg/info/" 2>/dev/null || true
done
: >"$stage/var/lib/dpkg/available"
cp "$tool_deb" "$stage/root/"

# Kernel modules, loaded by the init in this order (one built into the kernel, as virtio is into
# Debian's arm64 kernel, is left out: the init loads those there are).
moddir=$debs/lib/modules/$kver/kernel
mkdir -p "$stage/modules"
copy_modules() { # MODULE_FILE...
    local m
    for m in "$@"; do
        if [ -e "$m" ] || ! grep -qx "kernel/${m#"$moddir"/}" "$debs/lib/modules/$kver/modules.builtin"; then
            cp "$m" "$stage/modules/"
        fi
    done
}
for m in virtio/virtio_ring virtio/virtio virtio/virtio_pci_legacy_dev virtio/virtio_pci_modern_dev \
    virtio/virtio_pci; do
    copy_modules "$moddir/drivers/$m.ko"
done
copy_modules "$moddir/fs/netfs/netfs.ko" "$moddir/fs/fscache/fscache.ko" "$moddir/net/9p/9pnet.ko" \
    "$moddir/net/9p/9pnet_virtio.ko" "$moddir/fs/9p/9p.ko"
for m in common/usb-common core/usbcore usbip/usbip-core usbip/vhci-hcd mon/usbmon \
    serial/usbserial; do
    copy_modules "$moddir/drivers/usb/$m.ko"
done

# Users: root, and a user in plugdev (gid 46, as Debian's base-passwd makes it).
cat >"$stage/etc/passwd" <<'END'
root:x:0:0:root:/root:/bin/sh
user:x:1000:1000:user:/home/user:/bin/bash
END
cat >"$stage/etc/group" <<'END'
root:x:0:
plugdev:x:46:user
user:x:1000:
END

# tcpdump records the camera's bus on usbmon as a pcap file, beside the text trace: the recording a
# user would send, made on the real kernel.
copy_program "$(program /usr/bin/tcpdump)" /usr/bin/tcpdump
# lsusb, which usb_series-report runs (without the hardware database it names no vendor).
copy_program "$(program /usr/bin/lsusb)" /usr/bin/lsusb
# What else usb_series-report runs that every Debian system has (perl-base and util-linux are
# essential): perl, with perl-base's modules, for its packet filter; setsid and setpriv for the
# user's commands (util-linux's: busybox's setsid would run its own setpriv, which lacks --reuid).
from=
[ "$arch" = amd64 ] || from=$debs
copy_program "$(program /usr/bin/perl)" /usr/bin/perl
cp -a "$from/usr/lib/$triplet/perl-base" "$stage/usr/lib/$triplet/"
for p in setsid setpriv; do
    copy_program "$(program "/usr/bin/$p")" "/usr/bin/$p"
done

# sudo, as an administrator lets a group make reports: the sudoers line of usb_series-report's
# manual page, alone, and a PAM configuration of the guest's own (sudoers decides; no password is
# ever asked, and none would be accepted).
copy_program "$(program /usr/bin/sudo)" /usr/bin/sudo "$from/usr/libexec/sudo"
chmod 4755 "$stage/usr/bin/sudo"
copy_program "$from/usr/libexec/sudo/sudoers.so" /usr/libexec/sudo/sudoers.so "$from/usr/libexec/sudo"
chmod 0644 "$stage/usr/libexec/sudo/sudoers.so"
# (libpam-modules puts them in /lib: the unpacked foreign package is not merged into /usr.)
for m in pam_deny pam_permit; do
    module=$from/usr/lib/$triplet/security/$m.so
    [ -e "$module" ] || module=$from/lib/$triplet/security/$m.so
    copy_program "$module" "/usr/lib/$triplet/security/$m.so"
done
echo '%plugdev ALL=(root) NOPASSWD: /usr/bin/usb_series-report' >"$stage/etc/sudoers"
chmod 0440 "$stage/etc/sudoers"
mkdir -p "$stage/etc/pam.d"
printf '%s\n' 'auth required pam_deny.so' 'account required pam_permit.so' \
    'session required pam_permit.so' >"$stage/etc/pam.d/sudo"
# The guest's name (the init sets it), which sudo looks up.
printf '%s\n' '127.0.0.1 localhost' '127.0.1.1 realusb' >"$stage/etc/hosts"

# The guest's own scripts and programs.
install -m 0755 "$here/guest/init" "$stage/init"
install -m 0644 "$here/guest/lib.sh" "$stage/usr/lib/realusb.sh"
mkdir -p "$stage/scenarios"
cp "$here"/scenarios/*.sh "$stage/scenarios/"
install -m 0755 "$tools"/* "$stage/usr/bin/"

(cd "$stage" && find . -print0 | cpio --null -o -H newc --owner=+0:+0 --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
