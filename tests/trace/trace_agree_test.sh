#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Wireshark's dissector against the trace reader (scripts/trace-agree): on every row of the odd
# recordings' table (an enumeration at address 0, a camera plugged in again, USBPcap's pipe resets,
# ... and the refused ones, which tshark must see no one camera in either), and on the kept usbmon
# recordings with their USBPcap conversions. Skipped (77) without tshark.
#
# Usage: trace_agree_test.sh TRACE_TESTS TRACE_LIST USBPCAP_FROM_USBMON
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: trace_agree_test.sh TRACE_TESTS TRACE_LIST USBPCAP_FROM_USBMON" >&2; exit 2; }
trace_tests=$1 trace_list=$2 converter=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
command -v tshark >/dev/null || { echo "tshark is not installed: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/odd" "$work/kept"
ODD_RECORDINGS=$work/odd "$trace_tests" \
    --gtest_filter='OddRecordings.ReadAsWiresharkReadsThem:OddRecordings.RefusedForWhatTheyLack' \
    >"$work/tests.log" 2>&1 || { cat "$work/tests.log"; exit 1; }
odd=("$work"/odd/*.pcap)
[ ${#odd[@]} -ge 10 ] || { echo "only ${#odd[@]} odd recordings kept"; exit 1; }
# The kept usbmon recordings (the USBPcap one is read with the odd ones); trace-agree writes each
# conversion beside its trace.
for trace in "$src"/tests/traces/*.pcap; do
    case $trace in
    *-usbpcap.pcap) cp "$trace" "$work/odd/" ;;
    *) cp "$trace" "$work/kept/" ;;
    esac
done

status=0
TRACE_LIST=$trace_list "$src/scripts/trace-agree" "$work"/odd/*.pcap || status=1
TRACE_LIST=$trace_list "$src/scripts/trace-agree" --usbpcap "$converter" "$work"/kept/*.pcap || status=1
exit "$status"
