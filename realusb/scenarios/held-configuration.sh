# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A camera that never answers the tool's SET_CONFIGURATION (the kernel's own at enumeration is
# answered): the kernel gives up on each request after 5 s. SIGINT during the first: the tool
# cannot cut that request short, but once it returns the tool looks at the stop and ends, without
# the second configuration, the claim or any command (scripts/realusb reports the time from the
# stop to the exit).
# replay: whole
# replay as USBPcap: none (WinUSB never sends the SET_CONFIGURATION held here, where SIGINT came)

guest() {
    prepare --configurations=2 --hold-control=set-config && start_tool || return 1
    # SET_CONFIGURATION 2 on the bus (usbmon: "s 00 09 0002"), held by the camera.
    wait_for_bus ' S Co:[0-9:]+ s 00 09 0002 ' 20 || return 1
    usleep 500000
    interrupt_tool
}

check() {
    expect_status 130
    expect_stdout ""
    expect_frames
    expect_stderr "interrupted by SIGINT: 0 frames saved"
    expect_calls "set_configuration 2"
    # The kernel gave up on it: the request was killed (-ENOENT), and libusb said OTHER.
    expect_eq "SET_CONFIGURATION 2 on the bus" \
        "$(usbmon_transfers | awk '$5 == "set_configuration" && $6 == 2 { print $3 }')" -2
}
