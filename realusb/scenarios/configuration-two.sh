# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A camera with two configurations: configuration 2 is set on the bus, then configuration 1, and
# the run goes through.
# replay: whole

guest() {
    prepare --configurations=2 && run_tool
}

check() {
    expect_whole_series
    expect_calls "$(run_calls 45 45 "set_configuration 2" "set_configuration 1")"
}
