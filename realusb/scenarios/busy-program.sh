# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Interface 0 held by another program through usbfs: the claim fails with BUSY and the tool says
# that another program has the device open; the commands then fail and no frame comes.

guest() {
    prepare || return 1
    realusb_claim "$(camera_node 1)" >/host/claim.out 2>/host/claim.err &
    claimer=$!
    wait_for_line /host/claim.out "claimed interface 0" 10 || return 1
    run_tool
    kill "$claimer"
    wait "$claimer"
    finish
}

check() {
    expect_status 0
    expect_stdout ""
    expect_frames
    expect_eq "the first line on standard error" "$(artefact stderr | head -1)" \
        "cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); another program has the device open"
}
