# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A camera that never answers CLEAR_FEATURE(ENDPOINT_HALT): SIGINT mid-capture, and the shutdown's
# first halt clear on 0x03 costs the kernel's 5 s. The tool names it and sends no further control
# request (0x82's halt is left alone); CMD_END still goes (scripts/realusb reports the time from
# the stop to the exit).
# replay: whole

guest() {
    interrupt_after_five_frames --hold-control=clear-halt
}

check() {
    expect_interrupted_after_five_frames
    expect_stderr "shutdown: cannot clear the halt of endpoint 0x03: Other error (LIBUSB_ERROR_OTHER)
interrupted by SIGINT: 5 frames saved"
    # Stopped during the read after frame 4, or just before it.
    calls=$(run_calls 5 5 "set_configuration 2" "set_configuration 1" | grep -v '^clear_halt 0x82$')
    [ "$(usbmon_calls)" = "$calls" ] ||
        calls=$(run_calls 5 6 "set_configuration 2" "set_configuration 1" | grep -v '^clear_halt 0x82$')
    expect_calls "$calls"
    # The kernel gave up on it: the request was killed (-ENOENT), and libusb said OTHER.
    expect_eq "CLEAR_FEATURE on 0x03 on the bus" \
        "$(usbmon_transfers | awk '$5 == "clear_halt" && $6 == "0x03" { print $3 }')" -2
}
