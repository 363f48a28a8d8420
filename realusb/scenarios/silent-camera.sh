# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A camera that takes every command and sends no frame: after about 5 s of empty reads the tool
# says so; SIGINT then stops the run cleanly, with the camera's shutdown on the bus.
# replay: whole

guest() {
    prepare --stream=quiet --then=silence && start_tool || return 1
    wait_for_line /host/stderr "no frame for 5 s" 30 || return 1
    kill -INT "$(cat /run/tool.pid)"
    wait_tool
}

check() {
    expect_status 130
    expect_stdout ""
    expect_frames
    expect_stderr "no frame for 5 s: the camera sends nothing; the run may wait up to 500 reads of 1 s each (Ctrl-C stops it cleanly)
interrupted by SIGINT: 0 frames saved"
    expect_eq "the last calls on the bus" "$(usbmon_calls | tail -4 | tr '\n' ' ')" \
        "clear_halt 0x03 clear_halt 0x82 out $END in 0x82 "
    expect_quiet "out $END" 1 100
    expect_eq "empty frame reads before the notice" \
        "$(usbmon_transfers | awk '$5 == "in" && $6 == "0x81" && $3 != 0 { n++ } END { print (n >= 5) }')" 1
}
