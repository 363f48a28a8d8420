# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Interface 0 held by a kernel driver: usbtest, told to take the camera's ids through new_id. The
# tool's diagnostic names the driver.

guest() {
    prepare || return 1
    insmod /modules/usbtest.ko
    echo "833c 0001" >/sys/bus/usb/drivers/usbtest/new_id
    udevadm settle
    readlink "/sys/bus/usb/devices/1-1:1.0/driver" >/host/driver
    run_tool
    finish
}

check() {
    expect_eq "driver of interface 0" "$(artefact driver | sed 's,.*/,,')" usbtest
    expect_status 0
    expect_stdout ""
    expect_frames
    artefact stderr | grep -q "; the kernel driver usbtest holds interface 0$" ||
        problem "standard error does not name the driver: $(artefact stderr | head -2)"
}
