# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Interface 0 held by a kernel driver: usb-serial's generic driver, given the camera's ids as
# module parameters, binds to it (usbtest has no new_id to take them). The kernel then refuses
# the configuration and the claim alike, and the tool's diagnostics name the driver.
# replay: none (another claim of interface 0 decided the run, which the bus does not show; tshark and the reader still agree on it)

guest() {
    prepare --configurations=1 || return 1
    insmod /modules/usbserial.ko vendor=0x833c product=0x0001
    udevadm settle
    readlink "/sys/bus/usb/devices/1-1:1.0/driver" >/host/driver
    run_tool
}

check() {
    expect_eq "driver of interface 0" "$(artefact driver | sed 's,.*/,,')" usbserial_generic
    expect_status 0
    expect_stdout ""
    expect_frames
    expect_eq "the first two lines on standard error" "$(artefact stderr | head -2)" \
        "cannot set configuration 1: Resource busy (LIBUSB_ERROR_BUSY); the kernel driver usbserial_generic holds interface 0
cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); the kernel driver usbserial_generic holds interface 0"
}
