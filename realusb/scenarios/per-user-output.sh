# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# A machine with several users: two members of plugdev capture one after the other with the
# installed package, each into their own /tmp/usb_series-UID/series (private, theirs; the second is
# not refused the first one's directory, as when the package wrote to one /tmp/usb_series/series
# for all), and --help names it to each. A third user, who cannot open the camera, took the old
# shared name and, before them, the names of two other plugdev members: a directory and a link.
# Their runs are refused with the owner named, the camera sent nothing, and nothing is made in
# what was planted.
# replay: none (four runs of the tool, two of them refused by the file system, in one recording)

# Runs the installed tool as USER, in the foreground: standard output, error and the exit status
# to /host/USER.stdout, .stderr and .status, and what --help says to /host/USER.help.
capture_as() { # USER
    su "$1" -c 'exec /usr/bin/usb_series --help' >"/host/$1.help" 2>&1
    su "$1" -c 'exec /usr/bin/usb_series' >"/host/$1.stdout" 2>"/host/$1.stderr"
    echo $? >"/host/$1.status"
}

guest() {
    attach_camera 1 && install_tool || return 1
    add_user other 1001 plugdev && add_user mallory 1002 && add_user carol 1003 plugdev &&
        add_user dave 1004 plugdev || return 1
    # shellcheck disable=SC2016 # expanded by mallory's shell
    su mallory -c 'mkdir -m 0777 /tmp/usb_series /tmp/usb_series-1003 && mkdir ~/dave &&
        ln -s ~/dave /tmp/usb_series-1004' || return 1
    start_usbmon || return 1
    for name in carol dave "$TOOL_USER" other; do
        capture_as "$name"
    done
    stat -c '%a %u %n' /tmp/usb_series-1000 /tmp/usb_series-1000/series /tmp/usb_series-1001 \
        /tmp/usb_series-1001/series >/host/directories
    ls -A /tmp/usb_series /tmp/usb_series-1003 /home/mallory/dave >/host/planted-contents
    keep_frames other frames-other
}

check() {
    for run in carol:1003:"is owned by uid 1002" dave:1004:"is a symbolic link owned by uid 1002"; do
        uid=${run#*:}
        uid=${uid%%:*}
        expect_eq "${run%%:*}'s exit status" "$(artefact "${run%%:*}.status")" 2
        expect_eq "${run%%:*}'s standard output" "$(artefact "${run%%:*}.stdout")" ""
        expect_eq "${run%%:*}'s standard error" "$(artefact "${run%%:*}.stderr")" \
            "refusing output directory /tmp/usb_series-$uid/series: /tmp/usb_series-$uid ${run##*:}"
    done
    expect_eq "made in what mallory planted" "$(artefact planted-contents)" "/home/mallory/dave:

/tmp/usb_series:

/tmp/usb_series-1003:"
    # The camera's counter goes on from one run to the next: the second run's frames are 45 to 89.
    for run in user:1000:0 other:1001:45; do
        uid=${run#*:}
        uid=${uid%:*}
        expect_eq "${run%%:*}'s exit status" "$(artefact "${run%%:*}.status")" 0
        [ "$(artefact "${run%%:*}.stdout")" = "$(saved_lines_from "${run##*:}")" ] ||
            problem "${run%%:*}'s standard output differs from a whole run's"
        expect_eq "${run%%:*}'s standard error" "$(artefact "${run%%:*}.stderr")" ""
        artefact "${run%%:*}.help" | grep -qx "  /tmp/usb_series-$uid/series" ||
            problem "${run%%:*}'s --help does not name /tmp/usb_series-$uid/series"
    done
    expect_eq "the users' directories" "$(artefact directories)" "700 1000 /tmp/usb_series-1000
700 1000 /tmp/usb_series-1000/series
700 1001 /tmp/usb_series-1001
700 1001 /tmp/usb_series-1001/series"
    expect_frames 0-44
    report=$("${tools:?}/realusb_frames" "${out:?}/frames-other" 45-89) || problem "other's frame files: $report"
    # Only the two captures reached the camera, one after the other.
    one=$(run_calls 45 45 "set_configuration 2" "set_configuration 1")
    expect_calls "$one
$one"
}

# The progress lines of a whole run whose frames carried the counters FIRST onwards.
saved_lines_from() { # FIRST
    saved_lines 45 | awk -v first="$1" '/^saved/ {
        split($3, c, "="); n = c[2] + first; $3 = "cnt=" n; $4 = "type=" n % 4 } { print }'
}
