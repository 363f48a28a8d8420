#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# usbip_camera as a program, on a host without vhci_hcd: its attach and detach files are plain
# files here, so the attach "succeeds" and the other end of the connection is closed at once (no
# kernel holds it). Checks what it writes to the attach file, its output line, the record it leaves
# and its exit statuses.
# Usage: usbip_camera_test.sh USBIP_CAMERA WORK_DIR
set -euo pipefail
camera=$1
work=$2/usbip_camera_test
rm -rf "$work"
mkdir -p "$work/vhci"
: >"$work/vhci/attach"
: >"$work/vhci/detach"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A clean run: the host (nobody here) lets go at once.
status=0
out=$("$camera" --vhci="$work/vhci" --port=2 --record="$work/record.txt" --stream='f*3,gone' \
    2>"$work/err") || status=$?
[ "$status" -eq 0 ] || fail "clean run exited $status: $(cat "$work/err")"
[ "$out" = "attached port 2" ] || fail "output '$out'"
# "PORT FD DEVID SPEED": bus 1, device 4 on port 2, high speed (3).
grep -Eqx '2 [0-9]+ 65540 3' "$work/vhci/attach" || fail "attach got '$(cat "$work/vhci/attach")'"
[ -s "$work/vhci/detach" ] && fail "detached a port the host had let go: '$(cat "$work/vhci/detach")'"
[ -e "$work/record.txt.part" ] && fail "the partial record was left behind"
grep -q '^# end: closed after ' "$work/record.txt" || fail "record: $(cat "$work/record.txt")"
grep -q '^# device 1: 833c:0001 port 2 configurations=2 config2=ok replies=all$' \
    "$work/record.txt" || fail "record header: $(cat "$work/record.txt")"

# Another vendor's device with the camera's behaviour (a second device on the camera's bus).
: >"$work/vhci/attach"
status=0
"$camera" --vhci="$work/vhci" --port=1 --vendor=0x1234 --record="$work/other.txt" >/dev/null \
    2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "--vendor=0x1234 exited $status: $(cat "$work/err")"
grep -q '^# device 1: 1234:0001 port 1 ' "$work/other.txt" ||
    fail "--vendor=0x1234 record header: $(grep '^# device' "$work/other.txt")"

# A recorded camera, as the options trace_compare --camera writes for it: taken as given.
printf '# the camera of run.pcap\n--refuse-config2=NOT_FOUND\n--stream=f*3,gone\n' >"$work/camera.txt"
: >"$work/vhci/attach"
status=0
"$camera" --vhci="$work/vhci" --port=2 --record="$work/replay.txt" --replay="$work/camera.txt" \
    >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "replay exited $status: $(cat "$work/err")"
# Its configuration 2 refused as NOT_FOUND: a camera with one configuration, as on a real bus.
grep -q '^# device 1: 833c:0001 port 2 configurations=1 config2=ok ' "$work/replay.txt" ||
    fail "replay record header: $(grep '^# device' "$work/replay.txt")"
# A recording itself is for the programs that read them: refused, with what to do instead.
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00' >"$work/run.pcap"
status=0
"$camera" --vhci="$work/vhci" --replay="$work/run.pcap" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "a pcap for --replay exited $status"
grep -q "trace_compare --camera" "$work/err" || fail "a pcap for --replay said: $(cat "$work/err")"

# No vhci_hcd: the attach fails with the reason, and nothing claims to be attached.
status=0
out=$("$camera" --vhci="$work/missing" 2>"$work/err") || status=$?
[ "$status" -eq 1 ] || fail "missing vhci_hcd exited $status"
[ -z "$out" ] || fail "missing vhci_hcd printed '$out'"
grep -q "attach port 0 ($work/missing/attach): No such file or directory" "$work/err" ||
    fail "missing vhci_hcd said: $(cat "$work/err")"

# A record that cannot be written is refused before anything is attached.
status=0
: >"$work/vhci/attach"
"$camera" --vhci="$work/vhci" --record="$work/no/such/dir/record.txt" >/dev/null 2>"$work/err" ||
    status=$?
[ "$status" -eq 1 ] || fail "unwritable record exited $status"
[ -s "$work/vhci/attach" ] && fail "attached although the record could not be written"

# Bad options: status 2, and the option named.
for option in --configurations=3 --speed=full --port=x --vendor=0 --vendor=0x10000 --stream=zz \
    --vanish-at-packet=-1 --nonsense; do
    status=0
    "$camera" --vhci="$work/vhci" "$option" >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 2 ] || fail "$option exited $status"
    grep -q -- "${option%%=*}" "$work/err" || fail "$option said: $(cat "$work/err")"
done

[ "$failures" -eq 0 ] && echo "usbip_camera: all checks passed"
exit $((failures > 0))
