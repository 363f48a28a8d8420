# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A stalled command endpoint: the camera STALLs the CMD_BEGIN packet (the sixth it is sent); the
# tool clears the halt on 0x03 (CLEAR_FEATURE on the bus), sends the packet once more, and the run
# completes.
# replay: whole

guest() {
    prepare --stall-packet=5 && run_tool
}

check() {
    expect_whole_series
    expect_eq "the first CMD_BEGIN on the bus" \
        "$(usbmon_transfers | awk '$5 == "out" && $6 == "'"$BEGIN"'" && ++n == 1 { print $3 }')" -32
    calls=$(run_calls 45 45 "set_configuration 2" "set_configuration 1" |
        awk -v begin="out $BEGIN" '$0 == begin { print; print "clear_halt 0x03" } { print }')
    expect_calls "$calls"
}
