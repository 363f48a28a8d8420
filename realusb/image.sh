#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the guest's initramfs: busybox, Debian's kernel modules for USB/IP, usbmon and the 9p
# share, systemd-udevd with Debian's own rules, dpkg with a database in which the tool package's
# dependencies are installed, and the guest's scripts and helper programs. Every program and
# library comes from a package: udev and libsystemd-shared from the unpacked .debs, the rest from
# the packages scripts/realusb installed on this machine, copied with the libraries ldd names.
#
#   realusb/image.sh UNPACKED_DEBS KERNEL_VERSION TOOL_DEB TOOLS_DIR OUT_CPIO
#
# TOOLS_DIR holds the static programs the guest runs (usbip_camera and the helpers).
set -euo pipefail

debs=$1 kver=$2 tool_deb=$3 tools=$4 out=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/deps.sh
. "$here/../scripts/deps.sh"
stage=$(dirname "$out")/image-root
rm -rf "$stage"
mkdir -p "$stage"/usr/{bin,sbin,lib/x86_64-linux-gnu,lib64} "$stage"/{dev,proc,sys,run,tmp,host,root}
mkdir -p "$stage"/etc "$stage"/var/lib/dpkg/{info,updates,triggers,alternatives} "$stage"/var/log
# Debian's merged /usr.
ln -s usr/bin "$stage/bin"
ln -s usr/sbin "$stage/sbin"
ln -s usr/lib "$stage/lib"
ln -s usr/lib64 "$stage/lib64"

# busybox first, so that the real programs copied below replace its applets of the same name.
cp /bin/busybox "$stage/usr/bin/busybox"
for applet in $(/bin/busybox --list); do
    [ -e "$stage/usr/bin/$applet" ] || ln -s busybox "$stage/usr/bin/$applet"
done

# A program and every library it loads, at the paths the host has them.
copy_program() { # SOURCE DESTINATION_IN_IMAGE [LIBRARY_PATH]
    local source=$1 dest=$2 libpath=${3:-}
    install -D -m 0755 "$source" "$stage$dest"
    local lib
    while read -r lib; do
        [ -e "$stage$lib" ] || { mkdir -p "$stage$(dirname "$lib")" && cp -L --preserve=mode "$lib" "$stage$lib"; }
    done < <(LD_LIBRARY_PATH=$libpath ldd "$source" 2>/dev/null |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}

# dpkg and what it runs: dpkg-deb unpacks (with GNU tar), dpkg-split checks the archive, ldconfig
# after libraries.
for p in dpkg dpkg-deb dpkg-split dpkg-query dpkg-trigger tar; do
    copy_program "/usr/bin/$p" "/usr/bin/$p"
done
install -m 0755 /sbin/ldconfig "$stage/usr/sbin/ldconfig" # static
# The user's login shell, as on Debian.
copy_program /bin/bash /usr/bin/bash

# udev from the downloaded packages: the daemon is udevadm under another name.
systemd_libs=$debs/usr/lib/x86_64-linux-gnu/systemd
copy_program "$debs/bin/udevadm" /usr/bin/udevadm "$systemd_libs"
install -D -m 0644 "$systemd_libs"/libsystemd-shared-*.so -t "$stage/usr/lib/x86_64-linux-gnu/systemd/"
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
    instance=$(installed_instance "$p")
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

# Kernel modules, loaded by the init in this order.
moddir=$debs/lib/modules/$kver/kernel
mkdir -p "$stage/modules"
for m in virtio/virtio_ring virtio/virtio virtio/virtio_pci_legacy_dev virtio/virtio_pci_modern_dev \
    virtio/virtio_pci; do
    cp "$moddir/drivers/$m.ko" "$stage/modules/"
done
cp "$moddir/fs/netfs/netfs.ko" "$moddir/fs/fscache/fscache.ko" "$moddir/net/9p/9pnet.ko" \
    "$moddir/net/9p/9pnet_virtio.ko" "$moddir/fs/9p/9p.ko" "$stage/modules/"
for m in common/usb-common core/usbcore usbip/usbip-core usbip/vhci-hcd mon/usbmon \
    serial/usbserial; do
    cp "$moddir/drivers/usb/$m.ko" "$stage/modules/"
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

# The guest's own scripts and programs.
install -m 0755 "$here/guest/init" "$stage/init"
install -m 0644 "$here/guest/lib.sh" "$stage/usr/lib/realusb.sh"
mkdir -p "$stage/scenarios"
cp "$here"/scenarios/*.sh "$stage/scenarios/"
install -m 0755 "$tools"/* "$stage/usr/bin/"

(cd "$stage" && find . -print0 | cpio --null -o -H newc --owner=+0:+0 --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
