# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# shellcheck disable=SC2154 # out: set by scripts/realusb
# usb_series-report handed to a user through sudo as its manual page tells an administrator to:
# the guest's /etc/sudoers holds the page's line alone (plugdev may run the report as root, and
# nothing else). The user in plugdev makes a report of a full run while another device on the
# camera's bus (vendor 1234: the camera's model under another id) sends bulk transfers of its own
# all along. The archive holds the camera's transfers and no packet of the other device; the bus,
# traced unfiltered beside (trace.pcap), shows the other device's transfers during the run.
# Through sudo the report refuses --user root, and sudo refuses the user anything but the report.
# replay: whole

OTHER_VENDOR=1234
OTHER_PATTERN=other-device-traffic # what each of its transfers starts with (realusb_traffic)

# The user runs COMMAND (a shell command line) from the home folder: its output and status go to
# /host as NAME.out, NAME.err, NAME.status.
by_user() { # NAME COMMAND
    su "$TOOL_USER" -c "cd /home/$TOOL_USER && $2" >"/host/$1.out" 2>"/host/$1.err"
    echo $? >"/host/$1.status"
}

guest() {
    attach_camera 1 && attach_camera 2 --vendor=0x$OTHER_VENDOR && install_tool && start_usbmon ||
        return 1
    # The other device's traffic, from before the report to after it.
    realusb_traffic $OTHER_VENDOR >/host/traffic.out 2>/host/traffic.err &
    echo $! >/run/traffic.pid
    wait_for_line /host/traffic.out "sending to " 20 || return 1
    by_user refused "sudo -n usb_series-report --user root --out root.tar.gz"
    by_user refused-tool "sudo -n usb_series-report --tool /bin/sh"
    by_user not-granted "sudo -n id -u"
    by_user report "sudo -n usb_series-report --out report.tar.gz"
    kill "$(cat /run/traffic.pid)"
    wait "$(cat /run/traffic.pid)"
    echo $? >/host/traffic.status
    ls "/home/$TOOL_USER" >/host/home.list
    stat -c %U "/home/$TOOL_USER"/report.tar.gz >/host/report.owner 2>&1
    cp "/home/$TOOL_USER"/report.tar.gz /host/ 2>/dev/null
}

# The packets of a pcap file as tshark reads them, one a line: "ADDRESS TRANSFER_TYPE TIME"
# (transfer type 0x03 for bulk, 0x02 for control).
packets_of() { # PCAP
    tshark -r "$1" -T fields -e usb.device_address -e usb.transfer_type -e frame.time_epoch 2>/dev/null
}

check() {
    refusal="usb_series-report: --user and --tool are for root itself; through sudo, the installed usb_series runs as user"
    expect_eq "--user root through sudo: status" "$(artefact refused.status)" 64
    expect_eq "--user root through sudo: message" "$(artefact refused.err)" "$refusal"
    expect_eq "--tool through sudo: status" "$(artefact refused-tool.status)" 64
    expect_eq "--tool through sudo: message" "$(artefact refused-tool.err)" "$refusal"
    expect_eq "sudo for another command: status" "$(artefact not-granted.status)" 1
    expect_eq "sudo for another command: output" "$(artefact not-granted.out)" ""
    expect_eq "sudo for another command: message" "$(artefact not-granted.err)" "sudo: a password is required"
    expect_eq "the user's home folder" "$(artefact home.list)" report.tar.gz

    expect_eq "report's status" "$(artefact report.status)" 0
    expect_eq "archive's owner" "$(artefact report.owner)" user
    unpacked report || problem "report.tar.gz: not an archive"
    dir=$out/report/usb_series-report
    expect_whole_run_files "$dir"
    expect_in report user "uid=1000(user) gid=1000(user) groups=1000(user),46(plugdev)"
    kept=$(packets_of "$dir/run.pcap" | wc -l)
    expect_eq "report's last line" "$(tail -1 "$out/report.out")" "usb_series-report: wrote report.tar.gz: the camera's packets on bus 1 ($kept packets, tcpdump), usb_series's output and exit status 0, its version, lsusb, node, udev, rule, user, system, dmesg"

    # The camera is at address 2 (port 1-1), the other device at 3 (1-2). The archive: the
    # camera's packets alone, and every bulk packet the camera's bus carried for it (the run's
    # transfers: nothing else moves bulk data to the camera).
    expect_eq "addresses in run.pcap" "$(packets_of "$dir/run.pcap" | cut -f1 | sort -u | tr '\n' ' ')" "2 "
    camera_bulk=$(packets_of "$dir/run.pcap" | awk -F'\t' '$2 == "0x03"' | wc -l)
    bus_bulk=$(packets_of "$out/trace.pcap" | awk -F'\t' '$1 == 2 && $2 == "0x03"' | wc -l)
    expect_eq "the camera's bulk packets in run.pcap" "$camera_bulk" "$bus_bulk"
    # A whole run's bulk transfers (its commands, their replies and the frame reads), each
    # submitted and completed.
    whole_bulk=$(($(run_calls "$PROMISED_FRAMES" "$PROMISED_FRAMES" | grep -c '^\(out\|in\) ') * 2))
    expect_eq "the camera's bulk packets on the bus" "$bus_bulk" "$whole_bulk"
    if grep -qaF "$OTHER_PATTERN" "$dir/run.pcap"; then problem "run.pcap holds the other device's data"; fi

    # The other device's traffic was there: its transfers are on the bus, many of them between the
    # camera's first and last bulk packets, and it ended as asked.
    expect_eq "the other device's traffic: status" "$(artefact traffic.status)" 0
    other_bulk=$(packets_of "$out/trace.pcap" | awk -F'\t' '
        $1 == 2 && $2 == "0x03" { if (first == "") first = $3; last = $3 }
        $1 == 3 && $2 == "0x03" { other[++n] = $3 }
        END { for (i = 1; i <= n; i++) if (other[i] > first && other[i] < last) during++; print during + 0 }')
    [ "$other_bulk" -ge 20 ] || problem "the other device's bulk packets during the run: $other_bulk, want 20 or more"
    grep -qaF "$OTHER_PATTERN" "$out/trace.pcap" || problem "trace.pcap lacks the other device's data"
}
