# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# What the guest's scenarios share: the camera on the bus, the tool installed and run as a user,
# the bus traced. Every artefact goes to /host, the host's folder of the scenario.

TOOL_USER=user

# The package's output directory for USER: their own in /tmp, named by their user id.
output_of() { # USER
    echo "/tmp/usb_series-$(id -u "$1")/series"
}

# Adds a user with the user id given, a group of their own, a home, and membership of the groups
# given (the guest has no adduser): root and "user" (1000, in plugdev) are there from the start.
add_user() { # NAME UID [GROUP]...
    name=$1 uid=$2
    shift 2
    echo "$name:x:$uid:$uid:$name:/home/$name:/bin/bash" >>/etc/passwd
    echo "$name:x:$uid:" >>/etc/group
    for group in "$@"; do # appended to the group's members, a comma before it when some are there
        sed -i "s/^\($group:[^:]*:[^:]*:.*\)\$/\1,$name/; s/^\($group:[^:]*:[^:]*:\),/\1/" /etc/group
    done
    mkdir -p "/home/$name" && chown "$name:$name" "/home/$name"
}

# Seconds since boot, as /proc/uptime has them, noted for the host's report.
uptime_mark() { # NAME
    read -r up _ </proc/uptime
    echo "$1 $up" >>/host/times
}

# The trace of bus 1 (where vhci_hcd's high-speed ports are), from now until stop_usbmon: as text
# for the checks, and as tcpdump records it (trace.pcap, the file a user would send us).
# tcpdump goes first: libpcap reads every device's descriptors as it starts (so that the recording
# holds them), and the text trace has only what the scenario did.
start_usbmon() {
    # -Z root: the guest has no tcpdump user to switch to. It says "listening on" once it captures.
    tcpdump -Z root -i usbmon1 -s 0 -U -w /host/trace.pcap 2>/host/tcpdump.log &
    echo $! >/run/tcpdump.pid
    wait_for_line /host/tcpdump.log "tcpdump: listening on" 20 || return 1
    cat /sys/kernel/debug/usb/usbmon/1u >/host/usbmon.txt &
    echo $! >/run/usbmon.pid
}

# Stops both traces; tcpdump on SIGINT writes what it holds and its counts, so it is waited for.
stop_usbmon() {
    if [ -f /run/tcpdump.pid ]; then
        pid=$(cat /run/tcpdump.pid)
        kill -INT "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        # Not a child of this shell when a subshell started it: then its end is watched (10 s at most).
        tries=500
        while [ "$tries" -gt 0 ] && [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do
            tries=$((tries - 1))
            usleep 20000
        done
        rm -f /run/tcpdump.pid
    fi
    [ -f /run/usbmon.pid ] || return 0
    kill "$(cat /run/usbmon.pid)" 2>/dev/null
    rm -f /run/usbmon.pid
}

# Attaches a camera through usbip_camera and waits until udev has handled its device: the record
# of what it saw goes to /host/camera-N.rec, its own output to /host/camera-N.out.
# N is 1 for port 0 (USB device 1-1), 2 for port 1 (1-2).
attach_camera() { # N [CAMERA OPTION]...
    n=$1
    shift
    port=$((n - 1))
    usbip_camera --port="$port" --record="/host/camera-$n.rec" "$@" >"/host/camera-$n.out" \
        2>"/host/camera-$n.err" &
    echo $! >"/run/camera-$n.pid"
    # The camera says so once the kernel took the device; then udev must have added it.
    wait_for_line "/host/camera-$n.out" "attached port $port" 20 || return 1
    udevadm wait --settle --timeout=20 "/sys/bus/usb/devices/1-$n" || return 1
    udevadm settle
}

# The device node of camera N (1 or 2).
camera_node() { # N
    printf '/dev/bus/usb/%03d/%03d\n' "$(cat "/sys/bus/usb/devices/1-$1/busnum")" \
        "$(cat "/sys/bus/usb/devices/1-$1/devnum")"
}

# Stops camera N (SIGTERM: it detaches and writes its record) and waits until it is gone.
stop_camera() { # N
    [ -f "/run/camera-$1.pid" ] || return 0
    pid=$(cat "/run/camera-$1.pid")
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -f "/run/camera-$1.pid"
}

# Waits until FILE holds a line that starts with TEXT; fails after SECONDS. Files written by
# another process have no event to wait on here, so this looks every 20 ms.
wait_for_line() { # FILE TEXT SECONDS
    tries=$(($3 * 50))
    while ! grep -q "^$2" "$1" 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        usleep 20000
    done
}

# Waits until the usbmon trace holds a line that matches the extended regular expression PATTERN;
# fails after SECONDS.
wait_for_bus() { # PATTERN SECONDS
    tries=$(($2 * 50))
    while ! grep -Eq "$1" /host/usbmon.txt 2>/dev/null; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        usleep 20000
    done
}

# Sends SIGINT to the tool started by start_tool and waits for it to end, noting both moments
# (stop and exit in /host/times; scripts/realusb reports the time between them).
interrupt_tool() {
    uptime_mark stop
    kill -INT "$(cat /run/tool.pid)"
    wait_tool
    uptime_mark exit
}

# A run stopped mid-capture: camera 1 streams five frames, then nothing (with the options given
# besides), and SIGINT comes once the tool has saved frame 4.
interrupt_after_five_frames() { # [CAMERA OPTION]...
    prepare --stream=f*5 --then=silence "$@" && start_tool || return 1
    wait_for_line /host/stdout "saved f04" 30 || return 1
    interrupt_tool
}

# The mode, owner and group of camera N's device node, as `ls -l` shows them.
node_permissions() { # N
    stat -c '%A %U %G' "$(camera_node "$1")"
}

# Installs the tool's package with dpkg, its maintainer scripts included; extra dpkg options may
# leave files out. udev has handled what the postinst triggered when this returns.
# shellcheck disable=SC2120 # no-permission.sh passes an option
install_tool() { # [DPKG OPTION]...
    # By its path: busybox's shell prefers its own applet of the same name, a toy dpkg.
    /usr/bin/dpkg "$@" -i /root/usb-series_*.deb >/host/dpkg.log 2>&1 || return 1
    udevadm settle
}

# Runs the installed tool as the user, in the background: standard output and error to /host.
# su execs the user's shell, which execs the tool: the process id stays the tool's.
start_tool() {
    su "$TOOL_USER" -c 'exec /usr/bin/usb_series' >/host/stdout 2>/host/stderr &
    echo $! >/run/tool.pid
}

# Waits for the tool started by start_tool and keeps its exit status in /host/status.
wait_tool() {
    wait "$(cat /run/tool.pid)"
    echo $? >/host/status
}

run_tool() {
    start_tool && wait_tool
}

# Copies the frame files that USER's runs left to /host/FOLDER, with their modes and owners
# listed in /host/FOLDER.list.
keep_frames() { # USER FOLDER
    output=$(output_of "$1")
    mkdir -p "/host/$2"
    [ -d "$output" ] || return 0
    ls -ln "$output" >"/host/$2.list"
    cp "$output"/* "/host/$2/" 2>/dev/null || true
}

# The usual start of a scenario: camera 1 on the bus with the options given, the tool's package
# installed (the device node's permissions noted before and after), the bus traced from here on.
prepare() { # [CAMERA OPTION]...
    attach_camera 1 "$@" || return 1
    node_permissions 1 >/host/node-before
    # shellcheck disable=SC2119 # no option here
    install_tool || return 1
    node_permissions 1 >/host/node-after
    start_usbmon
}

# The usual end, which the guest's init runs after every scenario: the cameras unplugged (each
# writes its record), the frame files copied out.
finish() {
    stop_camera 1
    stop_camera 2
    keep_frames "$TOOL_USER" frames
}
