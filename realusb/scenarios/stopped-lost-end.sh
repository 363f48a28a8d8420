# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# SIGINT mid-capture, and the reply to the shutdown's CMD_END (the seventh command packet) never
# comes: the failed command has its line beside the stop's, which does not hide it.
# replay: whole

guest() {
    interrupt_after_five_frames --drop-reply=6
}

check() {
    expect_interrupted_after_five_frames
    expect_stderr "shutdown command CMD_END failed: Operation timed out (LIBUSB_ERROR_TIMEOUT) (the camera may still be streaming)
interrupted by SIGINT: 5 frames saved"
    expect_stopped_calls 5 "set_configuration 2" "set_configuration 1"
}
