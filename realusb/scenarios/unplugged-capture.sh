# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The camera unplugged mid-capture (it vanishes at its sixth frame read): the read in flight ends
# with ESHUTDOWN on the bus, the five frames saved before stay, and the tool says the camera went.

guest() {
    prepare --stream=f*5,gone && run_tool
    finish
}

check() {
    expect_status 0
    expect_stdout "$(saved_lines 5)"
    expect_frames 0-4
    expect_eq "the first line on standard error" "$(artefact stderr | head -1)" \
        "device disconnected during the capture, 5 frames saved: No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)"
    expect_eq "the sixth frame read on the bus" \
        "$(usbmon_transfers | awk '$5 == "in" && $6 == "0x81" && ++n == 6 { print $3 }')" -108
}
