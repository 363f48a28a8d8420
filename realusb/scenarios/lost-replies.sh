# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Two replies lost in a full run: the one to the FFC before frame 10 (the seventh command packet)
# and the one to CMD_END (the eleventh). Each failed command gets a line of its own, the capture
# goes on, and the summary counts both.
# replay: whole

guest() {
    prepare --drop-reply=6,10 && run_tool
}

check() {
    expect_status 0
    expect_stdout "$(saved_lines 45)"
    expect_frames 0-44
    expect_stderr "FFC(1) before f10 failed: Operation timed out (LIBUSB_ERROR_TIMEOUT)
shutdown command CMD_END failed: Operation timed out (LIBUSB_ERROR_TIMEOUT) (the camera may still be streaming)
run summary: 45 of 45 frames saved in 45 reads; 2 commands failed"
    expect_calls "$(run_calls 45 45 "set_configuration 2" "set_configuration 1")"
}
