# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# shellcheck disable=SC2154 # out: set by scripts/realusb
# usb_series-report as its users run it: the user in plugdev through sudo (the guest's sudoers holds
# the manual page's line) with the camera plugged in, root itself for that user without one. With
# the camera, the archive holds the run (the camera's packets, recorded on its bus), the tool's
# output and everything the report gathers; without it, it still holds the run and says what it
# lacks.
# replay: whole

# The user runs the installed report through sudo from /tmp; its output, status, archive and the
# archive's owner go to /host as NAME.*.
report() { # NAME
    su "$TOOL_USER" -c "cd /tmp && exec sudo -n usb_series-report --out /tmp/$1.tar.gz" \
        >"/host/$1.out" 2>"/host/$1.err"
    echo $? >"/host/$1.status"
    keep_report "$1"
}

# Root runs it for the user, itself (no sudo in between).
report_by_root() { # NAME
    (cd /tmp && usb_series-report --user "$TOOL_USER" --out "/tmp/$1.tar.gz") >"/host/$1.out" 2>"/host/$1.err"
    echo $? >"/host/$1.status"
    keep_report "$1"
}

keep_report() { # NAME
    stat -c %U "/tmp/$1.tar.gz" >"/host/$1.owner" 2>&1
    cp "/tmp/$1.tar.gz" /host/ 2>/dev/null
}

guest() {
    attach_camera 1 && install_tool || return 1
    report report
    stop_camera 1
    report_by_root report-no-camera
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
    expect_eq "report's last line" "$said" "usb_series-report: wrote /tmp/report.tar.gz: the camera's packets on bus 1 ($packets packets, tcpdump), usb_series's output and exit status 0, its version, lsusb, node, udev, rule, user, system, dmesg"
    # The camera's 73 transfers, each submitted and completed, and libpcap's descriptor reads.
    [ "$packets" -ge 146 ] || problem "run.pcap: $packets packets, want 146 or more"
    expect_in report lsusb "idVendor           0x833c"
    expect_in report node "crw-rw---- root plugdev /dev/bus/usb/001/002"
    expect_in report udev "E: ID_VENDOR_ID=833c"
    expect_in report rule "installed: /usr/lib/udev/rules.d/60-usb-series.rules"
    expect_in report user "uid=1000(user) gid=1000(user) groups=1000(user),46(plugdev)"
    expect_in report system "libusb libusb-1.0-0 "
    expect_in report dmesg "usb 1-1: "
    expect_in report version "usb_series 1.0"

    expect_eq "report's status without a camera" "$(artefact report-no-camera.status)" 0
    expect_eq "archive's owner without a camera" "$(artefact report-no-camera.owner)" user
    unpacked report-no-camera || problem "report-no-camera.tar.gz: not an archive"
    expect_eq "archive's members without a camera" "$(members report-no-camera)" \
        "missing rule run.status run.stderr run.stdout system user version "
    expect_eq "the run without a camera" "$(cat "$out/report-no-camera/usb_series-report/run.status")" 1
    expect_in report-no-camera missing "the camera: no USB device with vendor 833c is plugged in"
    expect_in report-no-camera user "uid=1000(user)"
    expect_eq "report's last line without a camera" "$(tail -1 "$out/report-no-camera.out")" \
        "usb_series-report: wrote /tmp/report-no-camera.tar.gz: usb_series's output and exit status 1, its version, rule, user, system; left out: the camera, run.pcap (see missing)"
    expect_eq "report's message without a camera" "$(head -1 "$out/report-no-camera.err")" \
        "usb_series-report: the camera left out: no USB device with vendor 833c is plugged in: usb_series runs without it"
}
