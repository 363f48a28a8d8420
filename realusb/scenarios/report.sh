# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# usb_series-report as a user would run it with sudo: root, the calling user in plugdev. With the
# camera plugged in, the archive holds the run (recorded on the camera's bus), the tool's output
# and everything the report gathers; with no camera, it still holds the run and says what it lacks.
# replay: whole

# Runs the installed report from /tmp as sudo would; its output, status, archive and the archive's
# owner go to /host as NAME.*.
report() { # NAME
    (cd /tmp && SUDO_USER=$TOOL_USER usb_series-report --out "/tmp/$1.tar.gz") >"/host/$1.out" 2>"/host/$1.err"
    echo $? >"/host/$1.status"
    stat -c %U "/tmp/$1.tar.gz" >"/host/$1.owner" 2>&1
    cp "/tmp/$1.tar.gz" /host/ 2>/dev/null
}

guest() {
    attach_camera 1 && install_tool || return 1
    report report
    stop_camera 1
    report report-no-camera
}

# The archive NAME.tar.gz unpacked into $out/NAME.
unpacked() { # NAME
    rm -rf "${out:?}/$1" && mkdir "$out/$1" && tar -xzf "$out/$1.tar.gz" -C "$out/$1" 2>&1
}

# Members of the unpacked archive NAME, one a line, sorted.
members() { # NAME
    (cd "$out/$1/usb_series-report" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
}

check() {
    expect_eq "report's status" "$(artefact report.status)" 0
    expect_eq "archive's owner" "$(artefact report.owner)" user
    unpacked report || problem "report.tar.gz: not an archive"
    expect_eq "archive's members" "$(members report)" \
        "dmesg lsusb node rule run.pcap run.status run.stderr run.stdout system udev user version "
    expect_whole_run_files "$out/report/usb_series-report"
    said=$(tail -1 "$out/report.out")
    packets=$(tcpdump -r "$out/report/usb_series-report/run.pcap" 2>/dev/null | wc -l)
    expect_eq "report's last line" "$said" "usb_series-report: wrote /tmp/report.tar.gz: the recording of bus 1 ($packets packets, tcpdump), usb_series's output and exit status 0, its version, lsusb, node, udev, rule, user, system, dmesg"
    # The camera's 73 transfers, each submitted and completed, and libpcap's descriptor reads.
    [ "$packets" -ge 146 ] || problem "run.pcap: $packets packets, want 146 or more"
    expect_in report lsusb "idVendor           0x833c"
    expect_in report node "crw-rw---- root plugdev /dev/bus/usb/001/002"
    expect_in report udev "E: ID_VENDOR_ID=833c"
    expect_in report rule "installed: /usr/lib/udev/rules.d/60-usb-series.rules"
    expect_in report user "(plugdev)"
    expect_in report system "libusb libusb-1.0-0 "
    expect_in report dmesg "usb 1-1: "
    expect_in report version "usb_series 1.0"

    expect_eq "report's status without a camera" "$(artefact report-no-camera.status)" 0
    unpacked report-no-camera || problem "report-no-camera.tar.gz: not an archive"
    expect_eq "archive's members without a camera" "$(members report-no-camera)" \
        "missing rule run.status run.stderr run.stdout system user version "
    expect_eq "the run without a camera" "$(cat "$out/report-no-camera/usb_series-report/run.status")" 1
    expect_in report-no-camera missing "the camera: no USB device with vendor 833c is plugged in"
    expect_eq "report's last line without a camera" "$(tail -1 "$out/report-no-camera.out")" \
        "usb_series-report: wrote /tmp/report-no-camera.tar.gz: usb_series's output and exit status 1, its version, rule, user, system; left out: the camera, run.pcap (see missing)"
    expect_eq "report's message without a camera" "$(head -1 "$out/report-no-camera.err")" \
        "usb_series-report: the camera left out: no USB device with vendor 833c is plugged in: usb_series runs without it"
}

# The run's own files in the archive: exit 0, the 49 progress lines, nothing on standard error.
expect_whole_run_files() { # FOLDER
    expect_eq "run.status" "$(cat "$1/run.status")" 0
    [ "$(cat "$1/run.stdout")" = "$(saved_lines 45)" ] || problem "run.stdout differs from a whole run's"
    [ ! -s "$1/run.stderr" ] || problem "run.stderr: $(head -1 "$1/run.stderr")"
}

# File FILE of the unpacked archive NAME has a line holding TEXT.
expect_in() { # NAME FILE TEXT
    grep -qF -- "$3" "$out/$1/usb_series-report/$2" 2>/dev/null || problem "$2 in $1.tar.gz lacks '$3'"
}
