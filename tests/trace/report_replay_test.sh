#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/replay takes a problem report as usb_series-report packs it: reports built here from the
# kept full-run recording (its run files beside it, an lsusb -v text of the model's descriptors),
# one of them with the recording's GET_DESCRIPTOR requests taken out, must replay as recorded with
# the descriptors from the right source; archives that are not a report, or whose parts are links,
# are refused with one line.
# Usage: report_replay_test.sh SOURCE_DIR WORK_DIR (USB_EMULATOR, USB_SERIES, USB_SERIES_OUTPUT_DIR
# and TRACE_COMPARE in the environment, as scripts/replay takes them).
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What lsusb -v prints of the device descriptor the model announced in the kept recording (vendor
# 833c, product 0001, one configuration: the USB/IP camera's --configurations=1); the configuration
# descriptors after it play no part.
lsusb_text() {
    cat <<'TEXT'

Bus 001 Device 002: ID 833c:0001
Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               2.00
  bDeviceClass            0
  bDeviceSubClass         0
  bDeviceProtocol         0
  bMaxPacketSize0        64
  idVendor           0x833c
  idProduct          0x0001
  bcdDevice            1.00
  iManufacturer           0
  iProduct                0
  iSerial                 0
  bNumConfigurations      1
  Configuration Descriptor:
    bLength                 9
    bConfigurationValue     1
TEXT
}

# report NAME PCAP [lsusb]: work/NAME.tar.gz holding PCAP as run.pcap with the kept run's files.
report() {
    local name=$1 pcap=$2 dir=$work/$1/usb_series-report
    mkdir -p "$dir"
    cp "$pcap" "$dir/run.pcap"
    for part in stdout stderr status; do
        cp "$src/tests/traces/full-run.$part" "$dir/run.$part"
    done
    [ "${3:-}" != lsusb ] || lsusb_text >"$dir/lsusb"
    tar -czf "$work/$name.tar.gz" -C "$work/$name" usb_series-report
}

# The kept recording without its GET_DESCRIPTOR requests and their answers.
requests=$(tshark -r "$src/tests/traces/full-run.pcap" -Y 'usb.setup.bRequest == 6' \
    -T fields -e frame.number 2>/dev/null | paste -sd, -)
[ -n "$requests" ] || { echo "FAIL: the kept recording shows no GET_DESCRIPTOR"; exit 1; }
answers=$(tshark -r "$src/tests/traces/full-run.pcap" -Y "usb.request_in == ${requests//,/ || usb.request_in == }" \
    -T fields -e frame.number 2>/dev/null | paste -sd, -)
IFS=, read -ra frames <<<"$requests,$answers"
editcap "$src/tests/traces/full-run.pcap" "$work/no-descriptors.pcap" "${frames[@]}"

report recorded "$src/tests/traces/full-run.pcap" lsusb
report from-lsusb "$work/no-descriptors.pcap" lsusb
report model "$work/no-descriptors.pcap"

# The model's defaults announce two configurations: the tool's SET_CONFIGURATION 2 then reaches the
# camera, where the recorded kernel refused it before the wire. The lsusb text prevents that.
for case in "recorded:0:as recorded" "from-lsusb:0:from the report's lsusb" "model:1:the model's"; do
    name=${case%%:*} want=${case#*:*:} expected=${case#*:}
    expected=${expected%%:*}
    status=0
    "$src/scripts/replay" --out "$work/$name.out" "$work/$name.tar.gz" >"$work/$name.log" 2>&1 || status=$?
    [ "$status" -eq "$expected" ] || fail "$name: replay exit $status, not $expected ($work/$name.log)"
    grep -qx "== the camera: descriptors: $want" "$work/$name.log" ||
        fail "$name: descriptors not '$want': $(grep '== the camera' "$work/$name.log")"
    grep -q '^same: exit status 0$' "$work/$name.log" || fail "$name: the status was not compared"
    if [ "$expected" -eq 1 ]; then
        grep -qx "differs: request 1: recorded 'set_configuration 1', replayed 'set_configuration 2'" \
            "$work/$name.log" || fail "$name: not the difference of configuration 2"
    fi
    [ "$(find "$work/$name.out/frames" -type f | wc -l)" -eq 45 ] || fail "$name: not 45 frame files"
done

# Refused: a report whose run.pcap is a link (to a file outside it) or no recording, an archive
# that is no report, and one larger than a report holds, which is not taken out: an archive that
# expands to 300 MiB (a 300 KB decompression bomb), a run.stdout of 2 MiB. Each with one line,
# exit 2, and nothing written beside the archive.
mkdir -p "$work/bomb/usb_series-report" "$work/big/usb_series-report"
truncate -s 300M "$work/bomb/usb_series-report/run.pcap"
tar -czf "$work/bomb.tar.gz" -C "$work/bomb" usb_series-report
rm -rf "$work/bomb"
cp "$src/tests/traces/full-run.pcap" "$work/big/usb_series-report/run.pcap"
head -c 2M /dev/zero | tr '\0' x >"$work/big/usb_series-report/run.stdout"
tar -czf "$work/big.tar.gz" -C "$work/big" usb_series-report
mkdir -p "$work/linked/usb_series-report"
ln -s /etc/passwd "$work/linked/usb_series-report/run.pcap"
tar -czf "$work/linked.tar.gz" -C "$work/linked" usb_series-report
mkdir -p "$work/other/stuff"
echo x >"$work/other/stuff/file"
tar -czf "$work/other.tar.gz" -C "$work/other" stuff
printf 'not gzip' >"$work/plain.tar.gz"
printf 'not a recording' >"$work/garbled.pcap"
report garbled "$work/garbled.pcap"
for case in "linked:usb_series-report/run.pcap is not one regular file" \
    "other:holds no usb_series-report/run.pcap (not a problem report?)" "plain:not a readable .tar.gz" \
    "garbled:run.pcap: unknown file format" \
    "bomb:expands to more than 285212672 bytes, more than a report holds: not taken out" \
    "big:usb_series-report/run.stdout is 2097152 bytes, more than a report holds (1048576 at most): not taken out"; do
    name=${case%%:*} want=${case#*:}
    status=0
    "$src/scripts/replay" --out "$work/$name.out" "$work/$name.tar.gz" >"$work/$name.log" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "$name: exit $status, not 2"
    [ "$(cat "$work/$name.log")" = "replay: $work/$name.tar.gz: $want" ] ||
        fail "$name: said '$(cat "$work/$name.log")'"
done
# A stranger's report: what its run files say reaches the terminal with its control characters
# made visible (a window title, a cleared screen, the clipboard written through OSC 52, a C1
# CSI).
mkdir -p "$work/escapes/usb_series-report"
tar -xzf "$work/recorded.tar.gz" -C "$work/escapes"
printf 'saved f00\e]0;pwned\a\e[2J\e]52;c;cHduZWQ=\a\xc2\x9b2J\n' >"$work/escapes/usb_series-report/run.stdout"
tar -czf "$work/escapes.tar.gz" -C "$work/escapes" usb_series-report
status=0
"$src/scripts/replay" --out "$work/escapes.out" "$work/escapes.tar.gz" >"$work/escapes.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "escapes: exit $status, not 1 (the output differs)"
grep -q $'[\x07\x1b]\|\xc2\x9b' "$work/escapes.log" && fail "escapes: a control character reached the terminal"
grep -qF '  < saved f00^[]0;pwned^G^[[2J^[]52;c;cHduZWQ=^G\x9b2J' "$work/escapes.log" ||
    fail "escapes: the recorded line not shown visibly: $(grep -a '^  <' "$work/escapes.log" | head -1)"
# Another user's link at the output directory's folder (as one may be planted in /tmp): the replay
# removes nothing through it (it removed the folder 'series' where the link led). Root alone can
# give a link to another user.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    mkdir -p "$work/victim/series"
    echo kept >"$work/victim/series/file"
    ln -s "$work/victim" "$work/planted"
    chown -h nobody "$work/planted"
    USB_SERIES_OUTPUT_DIR=$work/planted/series "$src/scripts/replay" --out "$work/planted.out" \
        "$work/recorded.tar.gz" >"$work/planted.log" 2>&1
    [ "$(cat "$work/victim/series/file" 2>&1)" = kept ] || fail "planted: removed through another user's link"
fi
[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$failures"
