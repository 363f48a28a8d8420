# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# SIGINT mid-capture, and the reply to the shutdown's CMD_END (the seventh command packet) never
# comes: the failed command has its line beside the stop's, which does not hide it.

guest() {
    prepare --stream=f*5 --then=silence --drop-reply=6 && start_tool || return 1
    wait_for_line /host/stdout "saved f04" 30 || return 1
    interrupt_tool
}

check() {
    expect_status 130
    expect_stdout "$(saved_lines 5)"
    expect_frames 0-4
    expect_stderr "shutdown command CMD_END failed: Operation timed out (LIBUSB_ERROR_TIMEOUT) (the camera may still be streaming)
interrupted by SIGINT: 5 frames saved"
    expect_stopped_calls 5 "set_configuration 2" "set_configuration 1"
}
