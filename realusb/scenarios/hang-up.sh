# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The terminal closed mid-capture (the tool in the foreground of the user's shell on a
# pseudo-terminal whose master side is closed): the run stops, the camera is still taken through
# its shutdown on the bus, the saved frames stay whole, and the tool ends with 129 (SIGHUP).
# replay: none (the tool ran on a terminal: what it printed is the screen, not its streams)

guest() {
    prepare --stream=f*5 --then=silence || return 1
    realusb_pty "$TOOL_USER" /host/screen "saved f04" hang-up 'usb_series' >/host/processes \
        2>/host/pty.err
}

check() {
    expect_eq "how the tool ended" "$(artefact processes | grep '^usb_series ')" "usb_series exited 129"
    expect_frames 0-4
    expect_stopped_calls 5 "set_configuration 2" "set_configuration 1"
}
