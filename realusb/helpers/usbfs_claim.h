// SPDX-License-Identifier: MIT
// What the guest's helper programs that hold a device share: the stop signals blocked (to be
// waited for), and a device node opened through usbfs with interface 0 claimed.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// SIGTERM and SIGINT blocked, so that sigwait() or sigtimedwait() takes them; the set is returned.
inline sigset_t block_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    return stops;
}

// The node opened with interface 0 claimed: its descriptor, or -1 with the reason on stderr.
inline int open_and_claim(const char *node) {
    int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %s\n", node, strerror(errno));
        return -1;
    }
    unsigned int interface = 0;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        fprintf(stderr, "cannot claim interface 0 of %s: %s\n", node, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}
