#!/bin/bash
# SPDX-License-Identifier: MIT
# usb_series-report run as root against a hostile calling user and signals: what it runs for the
# user runs with the user's rights, only the installed usb_series runs through sudo, the archive is
# written as the user would write it (no link followed, no folder the user may not write), it holds
# only the camera's packets and kernel messages, the run and the recording end on their own, and
# however the report ends (killed too) the recorder is stopped, usbmon unloaded if it loaded it,
# and nothing temporary is left. A private mount namespace gives it a sysfs with made-up cameras
# and usbmon, a fresh /tmp, and in /usr/local/bin (first on the report's PATH) a recorder that
# plays a made-up bus, a dmesg, a module loader and the "installed" tool; so no camera, usbmon or
# virtual machine is needed. tshark reads the archive's recording.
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

# The test's own files out of /tmp, which the report gets fresh.
top=$(mktemp -d /var/tmp/report_test.XXXXXX) && chmod 755 "$top"
trap 'rm -rf "$top"' EXIT
# The script itself too: the tree it comes from may be under /tmp (a clone there).
cp "$report" "$top/report" && report=$top/report
bin=/usr/local/bin home=$top/home
mkdir "$home" && chown nobody "$home"
mount -t tmpfs none /tmp
mount -t tmpfs none "$bin"
mount -t tmpfs none /sys/module
mount -t tmpfs none /sys/bus && mkdir -p /sys/bus/usb/devices

# camera PORT BUS ADDRESS: a made-up camera in sysfs.
camera() {
    mkdir -p "/sys/bus/usb/devices/$1"
    echo 833c >"/sys/bus/usb/devices/$1/idVendor"
    echo "$2" >"/sys/bus/usb/devices/$1/busnum"
    echo "$3" >"/sys/bus/usb/devices/$1/devnum"
}

# A recorder that says it captures (SLOW_RECORDER seconds late), plays the made-up bus (FAKE_BUS,
# a pcap) on its standard output and waits for its INT; modprobe that loads usbmon into the made-up
# sysfs and logs its unloading; dmesg that prints FAKE_DMESG.
# (perl: a shell ignores the INT a background job starts with, as tcpdump does not.)
cat >"$bin/tcpdump" <<'END'
#!/usr/bin/perl
open(my $log, ">>", "$ENV{FAKE_LOG}.recorders") or die "log: $!";
print $log "$$\n";
close $log;
$SIG{INT} = sub { print STDERR "0 packets captured\n"; exit 0 };
select(undef, undef, undef, $ENV{SLOW_RECORDER}) if $ENV{SLOW_RECORDER};
print STDERR "listening on usbmon, link-type USB_LINUX_MMAPPED\n";
if ($ENV{FAKE_BUS}) { open(my $bus, "<", $ENV{FAKE_BUS}) or die; binmode $bus; local $/; print <$bus> }
$| = 1;
sleep 1 while 1;
END
cat >"$bin/modprobe" <<'END'
#!/bin/sh
if [ "$1" = -r ]; then echo "unloaded $2" >>"$FAKE_LOG.modprobe"; rmdir /sys/module/usbmon; else mkdir -p /sys/module/usbmon; fi
END
cat >"$bin/dmesg" <<'END'
#!/bin/sh
cat "$FAKE_DMESG" 2>/dev/null
END
# The installed tool: who it runs as and what its standard input is. What it does besides comes
# from tool.env (the report gives the tool no environment of its own): with SLEEP, it says it
# started (the file STARTED) and runs that long first (with VERSION_SLEEP, its --version does); with STOP, it stops itself (SIGSTOP); with
# BIG, it prints 3 MiB.
cat >"$bin/usb_series" <<'END'
#!/bin/sh
. /usr/local/bin/tool.env
[ "${1:-}" = --version ] && { [ -z "${VERSION_SLEEP:-}" ] || { : >"$STARTED" && sleep "$VERSION_SLEEP"; }; echo "usb_series 1.0 as $(id -u)"; exit 0; }
[ -z "${SLEEP:-}" ] || { : >"$STARTED" && sleep "$SLEEP"; }
[ -z "${STOP:-}" ] || { : >"$STARTED" && kill -STOP $$; }
[ -z "${BIG:-}" ] || exec head -c 3M /dev/zero
echo "ran as $(id -u) reading $(readlink /proc/self/fd/0)"
END
# The program a user would like root to run.
cat >"$home/evil" <<'END'
#!/bin/sh
echo "evil as $(id -u)"
END
chmod 755 "$bin"/* "$home/evil"
STARTED=$home/started
tool_env() { printf '%s\n' "STARTED=$STARTED" "$@" >"$bin/tool.env"; }
tool_env
export FAKE_LOG=$top/log FAKE_DMESG=$top/dmesg

# run NAME ARGS...: the report as sudo runs it for nobody; NAME.out, NAME.err, NAME.status.
run() {
    local name=$1
    shift
    (cd "$home" && SUDO_USER=nobody SUDO_UID=65534 "$report" "$@") >"$top/$name.out" 2>"$top/$name.err"
    echo $? >"$top/$name.status"
}
# The files left behind: temporary ones, recorders still running, usbmon loaded.
leftovers() {
    local pid
    ls -A /tmp
    while read -r pid; do kill -0 "$pid" 2>/dev/null && echo "recorder $pid running"; done < <(cat "$FAKE_LOG.recorders" 2>/dev/null)
    [ ! -d /sys/module/usbmon ] || echo "usbmon loaded"
}
# leftovers, once the report's guard has had up to 10 s to clean up after it.
leftovers_after_guard() {
    local _
    for _ in $(seq 100); do [ -z "$(leftovers)" ] && break; sleep 0.1; done
    leftovers
}
member() { tar -xzOf "$1" "usb_series-report/$2" 2>&1; }
members() { tar -tzf "$1" | sed -n 's|^usb_series-report/\(.\)|\1|p' | sort | paste -sd' ' -; }

# A whole run, one camera: the tool and its --version run as nobody with nothing to read, the
# archive is nobody's; a node that cannot be listed is left out, not packed as well.
camera 1-1 1 2
run whole --out "$home/r.tar.gz"
expect_eq "whole: status" "$(cat "$top/whole.status")" 0
expect_eq "whole: the run's user" "$(member "$home/r.tar.gz" run.stdout)" "ran as 65534 reading /dev/null"
expect_eq "whole: --version's user" "$(member "$home/r.tar.gz" version)" "usb_series 1.0 as 65534"
expect_eq "whole: archive's owner" "$(stat -c %U "$home/r.tar.gz")" nobody
expect_eq "whole: unloaded" "$(cat "$FAKE_LOG.modprobe" 2>&1)" "unloaded usbmon"
expect_eq "whole: members" "$(members "$home/r.tar.gz")" \
    "missing rule run.pcap run.status run.stderr run.stdout system user version"
grep -q "^node: /dev/bus/usb/001/002: cannot list it" <(member "$home/r.tar.gz" missing) ||
    problem "whole: missing says $(member "$home/r.tar.gz" missing)"
expect_eq "whole: leftovers" "$(leftovers)" ""
rm -f "$FAKE_LOG".*

# Through sudo, the caller gets the installed tool as themselves and nothing else: --user and
# --tool are refused before anything runs (--user root with --tool ~/evil ran ~/evil as root), and
# --out is written with the caller's rights even when it names root's folder. Root itself may
# name them; a relative --tool is the one in the current folder.
for case in "--user root --tool $home/evil" "--user root --out /root/r.tar.gz" "--tool $home/evil" "--user daemon"; do
    read -ra words <<<"$case"
    run sudo-options "${words[@]}"
    expect_eq "through sudo, $case: status" "$(cat "$top/sudo-options.status")" 64
    expect_eq "through sudo, $case: message" "$(cat "$top/sudo-options.err")" \
        "usb_series-report: --user and --tool are for root itself; through sudo, the installed usb_series runs as nobody"
done
[ ! -e /root/r.tar.gz ] || problem "through sudo: root's folder written"
expect_eq "through sudo: recorders started" "$(cat "$FAKE_LOG.recorders" 2>/dev/null)" ""
(cd "$home" && "$report" --user nobody --tool ./evil --out "$home/root.tar.gz") >"$top/root.out" 2>"$top/root.err"
expect_eq "root itself, a relative --tool: status" "$?" 0
expect_eq "root itself, a relative --tool: the run" "$(member "$home/root.tar.gz" run.stdout)" "evil as 65534"
(cd "$home" && "$report" --tool ./no-such-tool) >/dev/null 2>"$top/root-none.err"
expect_eq "root itself, no such --tool: status" "$?" 1
expect_eq "root itself, no such --tool: message" "$(cat "$top/root-none.err")" \
    "usb_series-report: --tool $home/./no-such-tool: not an executable file"
# A tool that ends at once, ten times: the report's own timer, stopped as the tool ends, must not
# take the report's files with it (a TERM to it once ran the report's cleanup in its copy of the
# report's shell, about one run in twenty).
for try in $(seq 10); do
    (cd "$home" && "$report" --user nobody --tool /bin/true --out "$home/true.tar.gz") >/dev/null 2>"$top/true.err" ||
        problem "a tool that ends at once, try $try: $(tail -1 "$top/true.err")"
done
expect_eq "sudo options: leftovers" "$(leftovers)" ""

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

# Only the camera's packets and kernel messages. The made-up bus 1 holds the camera at address 2,
# a keyboard at 3 typing, another device enumerating at address 0 (vendor 1234) and then sending
# from address 4, an old-style enumeration that never says its vendor at address 0 (then address
# 6), and the camera enumerating again at address 0 and moving to address 5. tshark reads what is
# kept: the camera's packets at 2, its enumeration at 0 (its descriptor read and SET_ADDRESS) and
# its packets at 5, nothing else. dmesg: another device on the camera's port before it, with a
# serial number, and a device (a hub with a device behind it) plugged into the port after the
# camera left it; only the lines from the camera's arrival at address 2 to its disconnect are kept.
perl -e '
sub packet { my ($urb, $type, $kind, $device, $data, $setup) = @_;
    my $h = pack("Q< a1 C C C v C C q< l< l< L< L<", $urb, $type, $kind, 0x81, $device, 1,
        defined $setup ? 0 : 0x2d, length($data) ? 0 : 0x3e, 1000, 0, 0, length($data), length($data));
    $h .= defined $setup ? $setup : "\0" x 8;
    $h .= pack("l< l< L< L<", 0, 0, 0, 0) . $data;
    print pack("V V V V", 1000, 0, length($h), length($h)) . $h }
my $n = 0;
sub descriptor { my ($device, $vendor, $length) = @_; $n++;
    packet($n, "S", 2, $device, "", pack("C C v v v", 0x80, 6, 0x100, 0, 64));
    packet($n, "C", 2, $device, substr(pack("C C v C C C C v v", 18, 1, 0x200, 0, 0, 0, 64, $vendor, 1) . "\0" x 8, 0, $length)) }
sub set_address { my ($to) = @_; $n++;
    packet($n, "S", 2, 0, "", pack("C C v v v", 0, 5, $to, 0, 0)); packet($n, "C", 2, 0, "") }
sub bulk { my ($device, $text) = @_; $n++; packet($n, "S", 3, $device, ""); packet($n, "C", 3, $device, $text) }
binmode STDOUT;
print pack("V v v l V V V", 0xa1b2c3d4, 2, 4, 0, 0, 262144, 220);
bulk(2, "CAMERA-A"); bulk(3, "KEYS-1");
descriptor(0, 0x1234, 18); set_address(4); descriptor(4, 0x1234, 18); bulk(4, "DISK-1");
bulk(2, "CAMERA-B"); bulk(3, "KEYS-2");
descriptor(0, 0x833c, 8); set_address(6); bulk(6, "OLD-1");
descriptor(0, 0x833c, 18); set_address(5); descriptor(5, 0x833c, 18); bulk(5, "CAMERA-C"); bulk(4, "DISK-2");
' >"$top/bus.pcap"
cat >"$FAKE_DMESG" <<'END'
[    5.000000] usb 1-1: new high-speed USB device number 1 using vhci_hcd
[    5.100000] usb 1-1: SerialNumber: OTHER-DEVICE-SERIAL
[    5.200000] usb 1-1:1.0: other device's interface
[    6.000000] usb 1-1: USB disconnect, device number 1
[    7.000000] usb 1-2: SerialNumber: NEIGHBOUR-SERIAL
[    8.000000] usb 1-1: new high-speed USB device number 2 using vhci_hcd
[    8.100000] usb 1-1: New USB device found, idVendor=833c, idProduct=0001, bcdDevice= 1.00
[    8.200000] usb 1-10: SerialNumber: ANOTHER-PORT
[    9.000000] usb 1-1: reset high-speed USB device number 2 using vhci_hcd
[   10.000000] usb 1-1: USB disconnect, device number 2
[   11.000000] usb 1-1: new high-speed USB device number 7 using vhci_hcd
[   11.100000] usb 1-1: SerialNumber: LATER-DEVICE-SERIAL
[   11.200000] usb 1-1.3: SerialNumber: LATER-HUB-PORT-SERIAL
END
export FAKE_BUS=$top/bus.pcap
run bus --out "$home/bus.tar.gz"
unset FAKE_BUS
expect_eq "the camera's packets: status" "$(cat "$top/bus.status")" 0
member "$home/bus.tar.gz" run.pcap >"$top/bus-kept.pcap"
if ! command -v tshark >/dev/null; then
    problem "the camera's packets: tshark is not installed (apt-get install tshark)"
else
    expect_eq "the camera's packets: addresses and data" \
        "$(tshark -r "$top/bus-kept.pcap" -T fields -e usb.device_address -e usb.urb_type -e usb.capdata -e usb.idVendor 2>/dev/null |
            tr -s '\t' ' ' | sed 's/ *$//' | paste -sd, -)" \
        "2 'S',2 'C' 43414d4552412d41,2 'S',2 'C' 43414d4552412d42,0 'S',0 'C' 0x833c,0,5 'S',0 'C',5 'S',5 'C' 0x833c,5 'S',5 'C' 43414d4552412d43"
fi
grep -aqE 'KEYS|DISK|OLD' "$top/bus-kept.pcap" && problem "the camera's packets: another device's data kept"
grep -q "^usb_series-report: wrote $home/bus.tar.gz: the camera's packets on bus 1 (12 packets, tcpdump), " "$top/bus.out" ||
    problem "the camera's packets: last line $(cat "$top/bus.out")"
expect_eq "the camera's kernel messages" "$(member "$home/bus.tar.gz" dmesg)" "$(sed -n '6,7p;9,10p' "$FAKE_DMESG")"
rm -f "$FAKE_DMESG"

# Signals: TERM during the run (the report passes it on, waits for the tool, then stops: no
# archive), INT during the run (the tool's own stop, then the archive), TERM to the report alone
# while the recorder starts (the recorder stopped all the same).
# wait_for FILE: until FILE is there (at most 20 s).
wait_for() {
    local _
    for _ in $(seq 400); do [ -e "$1" ] && return; sleep 0.05; done
    problem "$1 never came"
}
run_signalled() { # NAME SIGNAL WHEN [WHOM]: WHEN a file that says it is time; WHOM "group", "report" or "kill"
    local name=$1 signal=$2 when=$3 whom=${4:-group}
    rm -f "$STARTED" "$FAKE_LOG.recorders"
    # In a session of its own, signalled as a whole as a terminal's Ctrl-C signals it, or alone.
    (cd "$home" && SUDO_USER=nobody exec setsid "$report" --out "$home/$name.tar.gz") \
        >"$top/$name.out" 2>"$top/$name.err" &
    local pid=$!
    wait_for "$when"
    if [ "$whom" = group ]; then kill "-$signal" -- "-$pid"; else kill "-$signal" "$pid"; fi
    wait "$pid" 2>/dev/null # bash's own line for a killed job
    echo $? >"$top/$name.status"
}
tool_env SLEEP=2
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

# The report killed (SIGKILL) during the run: its guard stops the recorder, unloads usbmon and
# removes its files all the same.
tool_env SLEEP=5
run_signalled killed KILL "$STARTED" report
expect_eq "the report killed: leftovers" "$(leftovers_after_guard)" ""
# Killed while it packs, the recording already stopped: the guard still cleans up after it (the
# temporary folder, with the whole report in it, stayed for good).
tool_env VERSION_SLEEP=5
run_signalled killed-packing KILL "$STARTED" report
expect_eq "the report killed while it packs: leftovers" "$(leftovers_after_guard)" ""

# A tool that the user stops (SIGSTOP) neither keeps root recording nor keeps the report waiting:
# TERM or INT to the report is honoured at once, and without a signal the run ends at its bound
# (3 s here), the user's processes killed, and what there is packed.
tool_env STOP=1
run_signalled stopped-term TERM "$STARTED" report
expect_eq "a stopped tool, TERM: status" "$(cat "$top/stopped-term.status")" 1
expect_eq "a stopped tool, TERM: leftovers" "$(leftovers)" ""
run_signalled stopped-int INT "$STARTED" report
expect_eq "a stopped tool, INT: status" "$(cat "$top/stopped-int.status")" 0
expect_eq "a stopped tool, INT: leftovers" "$(leftovers)" ""
rm -f "$STARTED"
USB_SERIES_REPORT_RUN_SECONDS=3 run stopped --out "$home/stopped.tar.gz"
expect_eq "a stopped tool: status" "$(cat "$top/stopped.status")" 0
expect_eq "a stopped tool: the run's status" "$(member "$home/stopped.tar.gz" run.status)" 137
grep -q "^the rest of the run: usb_series ran longer than 3 s, the most a run takes: its processes were killed" \
    <(member "$home/stopped.tar.gz" missing) || problem "a stopped tool: missing says $(member "$home/stopped.tar.gz" missing)"
pgrep -u nobody -f "$bin/usb_series" >/dev/null && problem "a stopped tool: still there"
expect_eq "a stopped tool: leftovers" "$(leftovers)" ""

# A tool that prints without end fills no disk of root's: it may write 2 MiB to a file at most
# (then SIGXFSZ ends it), and 1 MiB of its output is packed.
tool_env BIG=1
run big --out "$home/big.tar.gz"
expect_eq "a tool that prints 3 MiB: status" "$(cat "$top/big.status")" 0
expect_eq "a tool that prints 3 MiB: the run's status" "$(member "$home/big.tar.gz" run.status)" 153
expect_eq "a tool that prints 3 MiB: run.stdout" "$(member "$home/big.tar.gz" run.stdout | wc -c)" 1048576
grep -q "^the rest of run.stdout: cut at 1048576 bytes" <(member "$home/big.tar.gz" missing) ||
    problem "a tool that prints 3 MiB: missing says $(member "$home/big.tar.gz" missing)"
tool_env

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
# Killed with no recording (so no recorder's guard): nothing temporary is left either.
tool_env SLEEP=5
run_signalled none-killed KILL "$STARTED" report
expect_eq "no camera, the report killed: leftovers" "$(leftovers_after_guard)" ""
tool_env

# A SUDO_USER that does not exist: refused before anything runs.
(cd "$home" && SUDO_USER=no-such-user-here "$report") >/dev/null 2>"$top/nouser.err"
expect_eq "no such user: status" "$?" 1
expect_eq "no such user: message" "$(cat "$top/nouser.err")" "usb_series-report: no user 'no-such-user-here'"
expect_eq "all: leftovers" "$(leftovers)" ""

[ "$failures" -eq 0 ] && echo "report_test: all passed"
exit $((failures != 0))
