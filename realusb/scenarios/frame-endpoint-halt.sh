# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A halted frame endpoint: the fourth read STALLs; the tool clears the halt (CLEAR_FEATURE
# ENDPOINT_HALT for 0x81 on the bus), and the reads after it bring the rest of the series.
# replay: whole

guest() {
    prepare --stream=f*3,stall,f*42 && run_tool
}

check() {
    expect_whole_series
    expect_eq "the fourth frame read" "$(usbmon_transfers | awk '$5 == "in" && $6 == "0x81" && ++n == 4 { print $3 }')" -32
    expect_calls "$(run_calls_of "fff s $(repeat f 42)" "set_configuration 2" "set_configuration 1")"
}
