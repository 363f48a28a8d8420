#!/bin/bash
# SPDX-License-Identifier: MIT
# usb_series-report run as root against a hostile calling user and signals: what it runs for the
# user runs with the user's rights, the archive is written as the user would write it (no link
# followed, no folder the user may not write), and however the report ends the recorder is
# stopped, usbmon unloaded if it loaded it, and nothing temporary is left. A private mount
# namespace gives it a sysfs with made-up cameras and usbmon, and PATH a recorder that records
# nothing, so no camera, usbmon or virtual machine is needed.
#   report_test.sh REPORT_SCRIPT
# Needs root and the user nobody; exits 77 (skipped) without them.
set -u
report=$(readlink -f "$1")
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
    echo "skipped: needs root and the user nobody"
    exit 77
fi
if [ "${REPORT_TEST_INSIDE:-}" != 1 ]; then
    REPORT_TEST_INSIDE=1 exec unshare -m "$0" "$@" || { echo "skipped: no mount namespace"; exit 77; }
fi
mount --make-rprivate / 2>/dev/null

failures=0
problem() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { [ "$2" = "$3" ] || problem "$1: got '$2', want '$3'"; }

top=$(mktemp -d) && chmod 755 "$top"
trap 'rm -rf "$top"' EXIT
bin=$top/bin tmp=$top/tmp home=$top/home
mkdir "$bin" "$tmp" "$home" && chown nobody "$home"
mount -t tmpfs none /sys/module
mount -t tmpfs none /sys/bus && mkdir -p /sys/bus/usb/devices

# camera PORT BUS ADDRESS: a made-up camera in sysfs.
camera() {
    mkdir -p "/sys/bus/usb/devices/$1"
    echo 833c >"/sys/bus/usb/devices/$1/idVendor"
    echo "$2" >"/sys/bus/usb/devices/$1/busnum"
    echo "$3" >"/sys/bus/usb/devices/$1/devnum"
}

# A recorder that says it captures (SLOW_RECORDER seconds late) and waits for its INT; modprobe that loads usbmon into the
# made-up sysfs and logs its unloading.
# (perl: a shell ignores the INT a background job starts with, as tcpdump does not.)
cat >"$bin/tcpdump" <<'END'
#!/usr/bin/perl
open(my $log, ">>", "$ENV{FAKE_LOG}.recorders") or die "log: $!";
print $log "$$\n";
close $log;
$SIG{INT} = sub { print STDERR "0 packets captured\n"; exit 0 };
select(undef, undef, undef, $ENV{SLOW_RECORDER}) if $ENV{SLOW_RECORDER};
print STDERR "listening on usbmon, link-type USB_LINUX_MMAPPED\n";
sleep 1 while 1;
END
cat >"$bin/modprobe" <<'END'
#!/bin/sh
if [ "$1" = -r ]; then echo "unloaded $2" >>"$FAKE_LOG.modprobe"; rmdir /sys/module/usbmon; else mkdir -p /sys/module/usbmon; fi
END
# The tool: who it runs as; with SLEEP set, it says it started (the file "started" in $HOME of
# the test) and runs that long first.
cat >"$bin/usb_series" <<'END'
#!/bin/sh
[ "${1:-}" = --version ] && { echo "usb_series 1.0 as $(id -u)"; exit 0; }
[ -z "${SLEEP:-}" ] || { : >"$STARTED" && sleep "$SLEEP"; }
echo "ran as $(id -u)"
END
chmod 755 "$bin"/*
export PATH="$bin:$PATH" FAKE_LOG=$top/log TMPDIR=$tmp STARTED=$home/started

# run NAME ARGS...: the report as sudo runs it for nobody; NAME.out, NAME.err, NAME.status.
run() {
    local name=$1
    shift
    (cd "$home" && SUDO_USER=nobody "$report" --tool "$bin/usb_series" "$@") >"$top/$name.out" 2>"$top/$name.err"
    echo $? >"$top/$name.status"
}
# The files left behind: temporary ones, recorders still running, usbmon loaded.
leftovers() {
    local pid
    ls -A "$tmp"
    while read -r pid; do kill -0 "$pid" 2>/dev/null && echo "recorder $pid running"; done < <(cat "$FAKE_LOG.recorders" 2>/dev/null)
    [ ! -d /sys/module/usbmon ] || echo "usbmon loaded"
}
member() { tar -xzOf "$1" "usb_series-report/$2" 2>&1; }

# A whole run, one camera: the tool and its --version run as nobody, the archive is nobody's.
camera 1-1 1 2
run whole --out "$home/r.tar.gz"
expect_eq "whole: status" "$(cat "$top/whole.status")" 0
expect_eq "whole: the run's user" "$(member "$home/r.tar.gz" run.stdout)" "ran as 65534"
expect_eq "whole: --version's user" "$(member "$home/r.tar.gz" version)" "usb_series 1.0 as 65534"
expect_eq "whole: archive's owner" "$(stat -c %U "$home/r.tar.gz")" nobody
expect_eq "whole: unloaded" "$(cat "$FAKE_LOG.modprobe" 2>&1)" "unloaded usbmon"
expect_eq "whole: leftovers" "$(leftovers)" ""
rm -f "$FAKE_LOG".*

# Where the archive goes: a link the user planted at it, to a file of root's (replaced, not
# followed); a folder the user may not write (refused, nothing written there); a folder as the
# archive (refused, not written into); the default name in the current folder.
echo secret >"$top/victim" && chmod 600 "$top/victim"
ln -s "$top/victim" "$home/link.tar.gz"
run link --out "$home/link.tar.gz"
expect_eq "link: status" "$(cat "$top/link.status")" 0
expect_eq "link: root's file" "$(cat "$top/victim") $(stat -c '%U %a' "$top/victim")" "secret root 600"
expect_eq "link: archive" "$(stat -c '%F %U' "$home/link.tar.gz")" "regular file nobody"
mkdir "$top/roots" && chmod 755 "$top/roots"
run roots --out "$top/roots/r.tar.gz"
expect_eq "root's folder: status" "$(cat "$top/roots.status")" 1
grep -q "^usb_series-report: cannot write $top/roots/r.tar.gz: .*Permission denied" "$top/roots.err" ||
    problem "root's folder: $(tail -1 "$top/roots.err")"
expect_eq "root's folder: files" "$(ls -A "$top/roots")" ""
mkdir "$home/folder" && chown nobody "$home/folder"
run folder --out "$home/folder"
expect_eq "a folder as --out: status" "$(cat "$top/folder.status")" 1
expect_eq "a folder as --out: its files" "$(ls -A "$home/folder")" ""
run default
expect_eq "default name: status" "$(cat "$top/default.status")" 0
ls "$home"/usb_series-report-*.tar.gz >/dev/null 2>&1 || problem "default name: no archive in $home"
expect_eq "link, folder, default: leftovers" "$(leftovers)" ""

# Signals: TERM during the run (the report waits for the tool, then stops: no archive), INT during
# the run (the tool's own stop, then the archive), TERM to the report alone while the recorder
# starts (the recorder stopped all the same).
# wait_for FILE: until FILE is there (at most 20 s).
wait_for() {
    local _
    for _ in $(seq 400); do [ -e "$1" ] && return; sleep 0.05; done
    problem "$1 never came"
}
run_signalled() { # NAME SIGNAL WHEN [WHOM]: WHEN a file that says it is time; WHOM "group" or "report"
    local name=$1 signal=$2 when=$3 whom=${4:-group}
    rm -f "$STARTED" "$FAKE_LOG.recorders"
    # In a session of its own, signalled as a whole as a terminal's Ctrl-C signals it, or alone.
    (cd "$home" && SLEEP=2 SUDO_USER=nobody exec setsid "$report" --tool "$bin/usb_series" --out "$home/$name.tar.gz") \
        >"$top/$name.out" 2>"$top/$name.err" &
    local pid=$!
    wait_for "$when"
    if [ "$whom" = group ]; then kill "-$signal" -- "-$pid"; else kill "-$signal" "$pid"; fi
    wait "$pid"
    echo $? >"$top/$name.status"
}
run_signalled term TERM "$STARTED"
expect_eq "TERM in the run: status" "$(cat "$top/term.status")" 1
[ ! -e "$home/term.tar.gz" ] || problem "TERM in the run: an archive"
expect_eq "TERM in the run: leftovers" "$(leftovers)" ""
run_signalled int INT "$STARTED"
expect_eq "INT in the run: status" "$(cat "$top/int.status")" 0
grep -q "interrupted: usb_series stopped; packing what there is" "$top/int.err" || problem "INT in the run: $(cat "$top/int.err")"
expect_eq "INT in the run: leftovers" "$(leftovers)" ""
export SLOW_RECORDER=2
run_signalled early TERM "$FAKE_LOG.recorders" report
unset SLOW_RECORDER
expect_eq "TERM while the recorder starts: status" "$(cat "$top/early.status")" 1
expect_eq "TERM while the recorder starts: leftovers" "$(leftovers)" ""

# Two cameras, a name with spaces in --out: the first camera is recorded and the others named.
camera 2-1.4 2 5
run two --out "$home/a report.tar.gz"
expect_eq "two cameras: status" "$(cat "$top/two.status")" 0
grep -q "more than one camera is plugged in; recording the first, 1-1" "$top/two.err" || problem "two cameras: $(cat "$top/two.err")"
[ -f "$home/a report.tar.gz" ] || problem "name with spaces: no archive"

# No camera: the run is packed, but no bus is recorded (every bus would hold other devices'
# traffic) and usbmon is not loaded.
rm -rf /sys/bus/usb/devices/* "$FAKE_LOG".*
run none --out "$home/none.tar.gz"
expect_eq "no camera: status" "$(cat "$top/none.status")" 0
expect_eq "no camera: recorders started" "$(cat "$FAKE_LOG.recorders" 2>/dev/null)" ""
[ -d /sys/module/usbmon ] && problem "no camera: usbmon loaded"
tar -tzf "$home/none.tar.gz" | grep -q 'run\.pcap' && problem "no camera: a recording was packed"
grep -q "^run.pcap: no camera: no bus is recorded" <(member "$home/none.tar.gz" missing) ||
    problem "no camera: missing says $(member "$home/none.tar.gz" missing)"

# A SUDO_USER that does not exist: refused before anything runs.
(cd "$home" && SUDO_USER=no-such-user-here "$report" --tool "$bin/usb_series") >/dev/null 2>"$top/nouser.err"
expect_eq "no such user: status" "$?" 1
expect_eq "no such user: message" "$(cat "$top/nouser.err")" "usb_series-report: no user 'no-such-user-here'"
expect_eq "all: leftovers" "$(leftovers)" ""

[ "$failures" -eq 0 ] && echo "report_test: all passed"
exit $((failures != 0))
