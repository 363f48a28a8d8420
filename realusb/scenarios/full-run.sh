# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A full run on a camera with one configuration: 45 frames, byte-exact; the exact command
# sequence on the bus, with the promised pauses at least; the device node given to plugdev by the
# package's rule, which its postinst applied to the camera already plugged in. The kernel refuses
# configuration 2 itself (usbfs knows the device has none), so only configuration 1 reaches the bus.
# replay: whole

guest() {
    prepare --configurations=1 && run_tool
}

check() {
    expect_node node-before "crw-rw-r-- root root" # Debian's default rule for USB devices
    expect_node node-after "crw-rw---- root plugdev"
    expect_whole_series
    expect_calls "$(run_calls 45 45 "set_configuration 1")"
    expect_quiet "out $BEGIN" 1 300
    expect_quiet "in 0x81" 1 500
    expect_quiet "in 0x81" 12 150 # the reads after each FFC of the capture
    expect_quiet "in 0x81" 22 150
    expect_quiet "in 0x81" 32 150
    expect_quiet "in 0x81" 42 150
    expect_quiet "out $END" 1 100
}
