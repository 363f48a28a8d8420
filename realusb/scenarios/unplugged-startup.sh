# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The camera unplugged during a start-up command (it vanishes at its third command packet,
# CMD_SETUP_3): the command fails with NO_DEVICE, no frame is saved.

guest() {
    prepare --vanish-at-packet=2 && run_tool
    finish
}

check() {
    expect_status 0
    expect_stdout ""
    expect_frames
    expect_eq "the first line on standard error" "$(artefact stderr | head -1)" \
        "start-up command CMD_SETUP_3 failed: No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)"
}
