# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# The package removed, then purged, with the camera plugged in: the postrm takes the camera's node
# back from plugdev (group root, the mode Debian's default rule gives a USB device), and the user
# in plugdev can no longer open it. Installed again, the camera is the user's again.
# replay: none (it records nothing)

# Whether the tool's user can open camera 1's node for reading and writing, as libusb opens it:
# "opened", or the shell's complaint.
user_opens() {
    su "$TOOL_USER" -c "exec 3<>$(camera_node 1) && echo opened" 2>&1 | sed 's/.*: //'
}

guest() {
    attach_camera 1 && install_tool || return 1
    node_permissions 1 >/host/node-after
    user_opens >/host/open-after
    /usr/bin/dpkg -r usb-series >>/host/dpkg.log 2>&1 || return 1
    udevadm settle
    node_permissions 1 >/host/node-removed
    user_opens >/host/open-removed
    install_tool || return 1
    node_permissions 1 >/host/node-reinstalled
    /usr/bin/dpkg -P usb-series >>/host/dpkg.log 2>&1 || return 1
    udevadm settle
    node_permissions 1 >/host/node-purged
    user_opens >/host/open-purged
    dpkg-query -W usb-series >/host/dpkg-query 2>&1 || true
}

check() {
    expect_node node-after "crw-rw---- root plugdev"
    expect_eq "the user's open while installed" "$(artefact open-after)" opened
    expect_node node-removed "crw-rw-r-- root root" # Debian's default rule for USB devices
    expect_eq "the user's open once removed" "$(artefact open-removed)" "Permission denied"
    expect_node node-reinstalled "crw-rw---- root plugdev"
    expect_node node-purged "crw-rw-r-- root root"
    expect_eq "the user's open once purged" "$(artefact open-purged)" "Permission denied"
    expect_eq "dpkg after the purge" "$(artefact dpkg-query)" \
        "dpkg-query: no packages found matching usb-series"
}
