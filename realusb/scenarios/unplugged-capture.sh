# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The camera unplugged mid-capture (it vanishes at its sixth frame read): the read in flight ends
# with ESHUTDOWN on the bus, the five frames saved before stay, and the tool says the camera went,
# ends the capture there, and attempts the shutdown, which usbfs refuses without touching the bus.
# replay: whole

guest() {
    prepare --stream=f*5,gone && run_tool
}

check() {
    expect_status 0
    expect_stdout "$(saved_lines 5)"
    expect_frames 0-4
    expect_stderr "device disconnected during the capture, 5 frames saved: No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)
run summary: 5 of 45 frames saved in 6 reads (1 failed with LIBUSB_ERROR_NO_DEVICE); 1 command failed"
    expect_eq "the last transfer on the bus" "$(usbmon_transfers | tail -1 | cut -d' ' -f3,5-)" "-108 in 0x81"
    expect_eq "frame reads on the bus" "$(usbmon_calls | grep -c '^in 0x81$')" 6
}
