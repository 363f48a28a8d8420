// SPDX-License-Identifier: MIT
// Another program that holds the camera: opens its device node through usbfs, claims interface 0,
// says so on standard output, and keeps the claim until SIGTERM or SIGINT.
//
//   realusb_claim DEVICE_NODE
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "usbfs_claim.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: realusb_claim DEVICE_NODE\n");
        return 64;
    }
    sigset_t stops = block_stop_signals();
    int fd = open_and_claim(argv[1]);
    if (fd < 0)
        return 1;
    printf("claimed interface 0\n");
    fflush(stdout);
    int signal = 0;
    sigwait(&stops, &signal);
    close(fd);
    return 0;
}
