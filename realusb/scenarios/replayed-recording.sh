# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A recording played on the real kernel: the USB/IP camera is the camera that the kept recording
# tests/traces/frame-endpoint-halt.pcap shows (trace_compare --camera on the host), and the tool's
# lines, exit status, frame files and calls on the bus must be the recorded run's.
# replay: none (it is itself a replay of a kept recording)

# On the host, before the guest boots: the recorded camera as camera options, in the share.
before_boot() { # SHARE
    "$TRACE_COMPARE" --camera "$KEPT_TRACES/frame-endpoint-halt.pcap" \
        >"$1/replay.camera"
}

guest() {
    prepare --replay=/host/replay.camera && run_tool
}

check() {
    recorded=$KEPT_TRACES/frame-endpoint-halt
    expect_status "$(cat "$recorded.status")"
    expect_stdout "$(cat "$recorded.stdout")"
    expect_stderr "$(cat "$recorded.stderr")"
    expect_whole_series
    expect_calls "$(run_calls_of "fff s $(repeat f 42)" "set_configuration 2" "set_configuration 1")"
}
