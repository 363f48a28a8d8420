# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Two cameras on the bus: the tool opens only the first that libusb lists. libusb lists the
# devices it found newest first, so that is camera 2 (port 1, 1-2, attached last); camera 1 sees
# nothing of the run.
# replay: none (two cameras: the reader refuses the recording, naming both)

guest() {
    attach_camera 1 && attach_camera 2 --product=0x0002 && install_tool && start_usbmon &&
        run_tool
}

check() {
    expect_whole_series
    expect_calls "$(run_calls 45 45 "set_configuration 2" "set_configuration 1")" 2
    expect_eq "calls camera 1 saw" "$(record_calls 1)" ""
}
