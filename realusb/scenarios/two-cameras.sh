# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Two cameras on the bus: the tool opens only the first in enumeration order (1-1, attached
# first); the second sees nothing of the run.

guest() {
    prepare --stream=f*45 && attach_camera 2 --product=0x0002 && run_tool
    finish
}

check() {
    expect_status 0
    expect_stdout "$(saved_lines 45)"
    expect_stderr ""
    expect_frames 0-44
    expect_calls "$(run_calls 45 45 "set_configuration 2" "set_configuration 1")"
    expect_eq "calls the second camera saw" "$(record_calls 2)" ""
}
