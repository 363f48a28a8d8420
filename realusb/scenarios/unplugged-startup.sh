# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The camera unplugged during a start-up command (it vanishes at its third command packet,
# CMD_SETUP_3): the packet ends with ESHUTDOWN on the bus, the tool names the failed command and
# says the camera went before the capture, reads no frame, and attempts the shutdown, which usbfs
# refuses without touching the bus.
# replay: whole

guest() {
    prepare --vanish-at-packet=2 && run_tool
}

check() {
    expect_status 0
    expect_stdout ""
    expect_frames
    expect_stderr "start-up command CMD_SETUP_3 failed: No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)
device disconnected before the capture: No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)
run summary: 0 of 45 frames saved in 0 reads; 2 commands failed"
    expect_eq "the last transfer on the bus" "$(usbmon_transfers | tail -1 | cut -d' ' -f3,5-)" "-108 out $SETUP_3"
}
