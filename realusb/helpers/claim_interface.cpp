// SPDX-License-Identifier: MIT
// Another program that holds the camera: opens its device node through usbfs, claims interface 0,
// says so on standard output, and keeps the claim until SIGTERM or SIGINT.
//
//   realusb_claim DEVICE_NODE
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: realusb_claim DEVICE_NODE\n");
        return 64;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    unsigned int interface = 0;
    if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        fprintf(stderr, "cannot claim interface 0 of %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("claimed interface 0\n");
    fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    close(fd);
    return 0;
}
