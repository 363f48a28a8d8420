# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A camera that STALLs configuration 2: the request fails on the bus (-32, EPIPE), the device is
# left unconfigured, configuration 1 is set next and the run goes through without a word.
# replay: whole

guest() {
    prepare --configurations=2 --stall-config2 && run_tool
}

check() {
    expect_whole_series
    expect_calls "$(run_calls 45 45 "set_configuration 2" "set_configuration 1")"
    expect_eq "SET_CONFIGURATION 2 on the bus" \
        "$(usbmon_transfers | awk '$5 == "set_configuration" && $6 == 2 { print $3 }')" -32
}
