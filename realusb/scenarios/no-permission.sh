# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The package installed without its udev rule (dpkg --path-exclude): the node stays root's, the
# user cannot open the camera, and the tool says why, with the hint, then "no device" (exit 1).
# Nothing reaches the bus.
# replay: none (the node's permissions decided the run, which the bus does not show)

guest() {
    attach_camera 1 && install_tool --path-exclude=/usr/lib/udev/rules.d/60-usb-series.rules &&
        node_permissions 1 >/host/node-after && start_usbmon && run_tool
}

check() {
    expect_node node-after "crw-rw-r-- root root" # Debian's default: the package's rule is not there
    expect_status 1
    expect_stdout "no device"
    expect_stderr "cannot open USB device 833c:0001 (bus 1, address 2): Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS)
hint: install udev/60-usb-series.rules into /etc/udev/rules.d, run 'udevadm control --reload', then replug the device"
    expect_frames
    expect_eq "calls on the bus" "$(usbmon_calls)" ""
}
