# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Interface 0 held by another program through usbfs: the claim fails with BUSY and the tool says
# that another program has the device open; the commands then fail and no frame comes.
# replay: none (another claim of interface 0 decided the run, which the bus does not show; tshark and the reader still agree on it)

guest() {
    prepare --configurations=1 || return 1
    realusb_claim "$(camera_node 1)" >/host/claim.out 2>/host/claim.err &
    claimer=$!
    wait_for_line /host/claim.out "claimed interface 0" 10 || return 1
    run_tool
    kill "$claimer"
    wait "$claimer" || true # ended by that signal
}

check() {
    expect_status 0
    expect_stdout ""
    expect_frames
    # usbfs refuses to set a configuration while another program holds an interface of it (EBUSY),
    # before it refuses the claim; every transfer then fails with IO, and so does the shutdown, each
    # of its requests named (the camera is still there: not "disconnected").
    expect_stderr "cannot set configuration 1: Resource busy (LIBUSB_ERROR_BUSY); another program has the device open
cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); another program has the device open
start-up command CMD_SETUP_1 failed: Input/Output Error (LIBUSB_ERROR_IO)
start-up command CMD_SETUP_2 failed: Input/Output Error (LIBUSB_ERROR_IO)
start-up command CMD_SETUP_3 failed: Input/Output Error (LIBUSB_ERROR_IO)
start-up command CMD_FFC failed: Input/Output Error (LIBUSB_ERROR_IO)
start-up command CMD_FFC failed: Input/Output Error (LIBUSB_ERROR_IO)
start-up command CMD_BEGIN failed: Input/Output Error (LIBUSB_ERROR_IO)
shutdown: cannot clear the halt of endpoint 0x03: Other error (LIBUSB_ERROR_OTHER)
shutdown: cannot clear the halt of endpoint 0x82: Other error (LIBUSB_ERROR_OTHER)
shutdown command CMD_END failed: Input/Output Error (LIBUSB_ERROR_IO) (the camera may still be streaming)
run summary: 0 of 45 frames saved in 500 reads (500 failed with LIBUSB_ERROR_IO); 7 commands failed"
    expect_eq "calls on the bus" "$(usbmon_calls)" ""
}
