# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Ctrl-C at the terminal mid-capture (the tool in the foreground of the user's shell on a
# pseudo-terminal): the run stops, the camera is taken through its shutdown on the bus, the saved
# frames stay whole, and the shell sees exit status 130.
# replay: none (the tool ran on a terminal: what it printed is the screen, not its streams)

guest() {
    prepare --stream=f*5 --then=silence || return 1
    realusb_pty "$TOOL_USER" /host/screen "saved f04" ctrl-c \
        'usb_series; echo "exit status $?"; exit' >/host/processes 2>/host/pty.err
}

check() {
    # After the last saved line: the echoed ^C, the tool's stop line, the shell's report. The
    # terminal discards output it has not sent yet when it takes the ^C (as n_tty does for a
    # signal character), so the line end after saved f04 may be lost and the ^C follow on its line.
    expect_eq "the terminal after saved f04" \
        "$(artefact screen | sed -n '/^saved f04 /,$p' | sed 's/\^C/\n/' |
            grep -v '^saved f04 \|^logout$\|^$')" \
        "interrupted by SIGINT: 5 frames saved
exit status 130"
    expect_frames 0-4
    expect_stopped_calls 5 "set_configuration 2" "set_configuration 1"
}
