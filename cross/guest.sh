#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the cross-built test programs of BUILD_DIR in a qemu-system-s390x guest: Debian's s390x
# kernel (downloaded with apt-get download, not installed) and a small initramfs with busybox, the
# test programs at their build paths, the libraries they load, and the fuzz corpus at its source
# path. The results come back over the console. Ends with "N passed, N failed" (GoogleTest's cases;
# a program without cases counts as one) and exits 0 only when none failed.
#
#   cross/guest.sh BUILD_DIR        (scripts/cross s390x builds BUILD_DIR and calls this)
set -euo pipefail

build=$(realpath "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/deps.sh
. "$root/scripts/deps.sh"
guest=$build-guest
triplet=s390x-linux-gnu
began=$SECONDS
install_packages qemu-system-misc cpio binutils

# Debian's kernel (the package linux-image-s390x depends on: its ABI number changes with security
# updates) and busybox, unpacked once per kernel.
kernel_package=$(apt-cache depends linux-image-s390x:s390x |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { sub(/:s390x$/, "", $2); print $2; exit }')
kver=${kernel_package#linux-image-}
debs=$guest/debs
if [ "$(cat "$debs/unpacked" 2>/dev/null)" != "$kernel_package" ]; then
    echo "== downloading $kernel_package and busybox-static for s390x" >&2
    rm -rf "$debs"
    mkdir -p "$debs"
    (cd "$debs" && apt-get download -q "$kernel_package:s390x" busybox-static:s390x \
        2> >(grep -v 'unsandboxed as root' >&2))
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/root"; done
    echo "$kernel_package" >"$debs/unpacked"
fi

# The programs, at the paths they were built at (they find their output directories and the
# corpus by absolute path), and the arguments ctest gives them.
programs=(
    "$build/tests/unit_tests"
    "$build/tests/sim_tests"
    "$build/tests/alloc_tests"
    "$build/tests/usbip_device_tests"
    "$build/fuzz/fuzz_replay $root/fuzz/corpus"
    "$build/fuzz/fuzz_listing $root/fuzz/corpus $root/fuzz/corpus.txt"
)
stage=$guest/root
rm -rf "$stage"
mkdir -p "$stage"/{usr/bin,usr/sbin,lib/$triplet,proc,sys,dev,tmp,root}
ln -s usr/bin "$stage/bin"
ln -s usr/sbin "$stage/sbin"
cp "$debs/root/bin/busybox" "$stage/usr/bin/busybox"
for applet in sh mount mkdir poweroff echo uname od tr cat ls rm; do
    ln -s busybox "$stage/usr/bin/$applet"
done
install -m 0755 "$root/cross/init" "$stage/init"
printf '%s\n' "${programs[@]}" >"$stage/tests.list"
mkdir -p "$stage$root/fuzz"
cp -a "$root/fuzz/corpus" "$root/fuzz/corpus.txt" "$stage$root/fuzz/"

# Each program and the libraries it loads, found by their DT_NEEDED names in the cross compiler's
# folder and the unpacked packages' (scripts/cross); the dynamic loader at the path the programs name.
search=("/usr/$triplet/lib" "$build-sysroot/usr/lib/$triplet" "$build-sysroot/lib/$triplet")
declare -A copied=()
copy_needed() { # ELF
    local lib dir
    for lib in $(readelf -d "$1" | awk '$2 == "(NEEDED)" { gsub(/[][]/, "", $5); print $5 }'); do
        [ -z "${copied[$lib]:-}" ] || continue
        copied[$lib]=1
        for dir in "${search[@]}"; do
            if [ -e "$dir/$lib" ]; then
                cp -L "$dir/$lib" "$stage/lib/$triplet/$lib"
                copy_needed "$dir/$lib"
                continue 2
            fi
        done
        echo "cross/guest.sh: no $lib for $1" >&2
        exit 1
    done
}
for entry in "${programs[@]}"; do
    program=${entry%% *}
    install -D -m 0755 "$program" "$stage$program"
    copy_needed "$program"
done
cp -L "/usr/$triplet/lib/ld64.so.1" "$stage/lib/ld64.so.1"
(cd "$stage" && find . -print0 | cpio --null -o -H newc --owner=+0:+0 --quiet) | gzip -1 >"$guest/initramfs.cpio.gz"

echo "== running the tests in the s390x guest ($kver, TCG)" >&2
start=$SECONDS
timeout 1800 qemu-system-s390x -machine s390-ccw-virtio -accel tcg -smp 1 -m 1024 -nographic \
    -no-reboot -nic none -kernel "$debs/root/boot/vmlinuz-$kver" -initrd "$guest/initramfs.cpio.gz" \
    -append "console=ttysclp0 quiet panic=-1" </dev/null >"$guest/console.log" 2>&1 || true
guest_time=$((SECONDS - start))
# The console's line ends and any terminal colours off.
sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$guest/console.log" >"$guest/console.txt"

# Each program's count: GoogleTest's own summary, or its exit status for the others; a program that
# never reported counts as failed.
grep -m1 '^cross-guest:' "$guest/console.txt" || true
awk '
    /^cross-run: / { name = $2; cases = 0; gpass = 0; gfail = 0; next }
    /^\[  PASSED  \] [0-9]+ test/ { gpass = $4; cases = 1 }
    /^\[  FAILED  \] [0-9]+ test/ { gfail = $4; cases = 1 }
    /^\[  FAILED  \] [^0-9]/ { print "FAILED " name ": " substr($0, 15) }
    /^cross-exit: / {
        if (cases) { pass += gpass; fail += gfail; if ($3 != 0 && gfail == 0) fail++ }
        else if ($3 == 0) pass++
        else { fail++; print "FAILED " $2 " (exit " $3 ")" }
        printf "%s: exit %s\n", $2, $3
        seen[$2] = 1
    }
    /^cross-done/ { done = 1 }
    END {
        if (!done) { fail++; print "the guest did not finish (console.log)" }
        printf "%d passed, %d failed\n", pass, fail > "/dev/stderr"
    }' "$guest/console.txt" 2>"$guest/summary"
echo "s390x: the guest ran $guest_time s; $((SECONDS - began)) s in all (console: $guest/console.log)"
cat "$guest/summary"
grep -q ' 0 failed$' "$guest/summary"
