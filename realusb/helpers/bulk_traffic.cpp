// SPDX-License-Identifier: MIT
// Another device's own traffic on the bus: finds the USB device with vendor VENDOR (hex) in sysfs,
// opens its node through usbfs, claims interface 0 and sends a bulk OUT transfer to endpoint 0x03
// every 100 ms until SIGTERM or SIGINT. Each transfer is 32 bytes, "other-device-traffic
// NNNNNNNNNN" and a newline (NNNNNNNNNN counts from 1), easy to tell in a trace. Says "sending to
// NODE" once the first transfer went through, and "sent N transfers to NODE" at the end.
//
//   realusb_traffic VENDOR
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "usbfs_claim.h"

namespace {

constexpr unsigned char ENDPOINT = 0x03;
// Slow enough to leave the guest's one CPU to the camera's run, whose pace a replay compares.
constexpr long PERIOD_NS = 100L * 1000 * 1000;
constexpr unsigned int TIMEOUT_MS = 1000;
constexpr size_t PAYLOAD = 32;

// The first line of the sysfs file DIR/NAME into `text`, "" when it cannot be read.
// GCC 12's analyser takes the fopen() call's exception edge (C++) for a path on which the stream
// leaks, which the call cannot take: the stream is closed on every way out.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-file-leak"
#pragma GCC diagnostic ignored "-Wanalyzer-malloc-leak"
#endif
void sysfs_value(const char *dir, const char *name, char (&text)[64]) {
    char path[PATH_MAX];
    text[0] = '\0';
    if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= static_cast<int>(sizeof(path)))
        return;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return;
    if (fgets(text, sizeof(text), f) == nullptr)
        text[0] = '\0';
    fclose(f);
    text[strcspn(text, "\n")] = '\0';
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

// The sysfs number DIR/NAME, -1 when it cannot be read or is no number.
long sysfs_number(const char *dir, const char *name) {
    char text[64];
    sysfs_value(dir, name, text);
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    return end == text || *end != '\0' || errno != 0 || value < 0 ? -1 : value;
}

// The device node of the first USB device whose idVendor is `vendor` (4 hex digits) into `node`,
// "" for none.
void find_node(const char *vendor, char (&node)[64]) {
    const char *devices = "/sys/bus/usb/devices";
    node[0] = '\0';
    DIR *dir = opendir(devices);
    if (dir == nullptr)
        return;
    while (const dirent *entry = readdir(dir)) {
        char device[PATH_MAX];
        char id[64];
        if (entry->d_name[0] == '.' || snprintf(device, sizeof(device), "%s/%s", devices,
                                                entry->d_name) >= static_cast<int>(sizeof(device)))
            continue;
        sysfs_value(device, "idVendor", id);
        if (strcmp(id, vendor) != 0)
            continue;
        long bus = sysfs_number(device, "busnum");
        long address = sysfs_number(device, "devnum");
        if (bus < 0 || address < 0)
            continue; // a device leaving as it is read
        snprintf(node, sizeof(node), "/dev/bus/usb/%03ld/%03ld", bus, address);
        break;
    }
    closedir(dir);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || strlen(argv[1]) != 4 || strspn(argv[1], "0123456789abcdef") != 4) {
        fprintf(stderr, "usage: realusb_traffic VENDOR (4 lower-case hex digits)\n");
        return 64;
    }
    sigset_t stops = block_stop_signals();
    char node[64];
    find_node(argv[1], node);
    if (node[0] == '\0') {
        fprintf(stderr, "no USB device with vendor %s\n", argv[1]);
        return 1;
    }
    int fd = open_and_claim(node);
    if (fd < 0)
        return 1;
    const timespec period = {0, PERIOD_NS};
    unsigned long sent = 0;
    for (;;) {
        char data[PAYLOAD + 1];
        snprintf(data, sizeof(data), "other-device-traffic %010lu\n", sent + 1);
        usbdevfs_bulktransfer bulk = {ENDPOINT, PAYLOAD, TIMEOUT_MS, data};
        int moved = ioctl(fd, USBDEVFS_BULK, &bulk);
        if (moved != static_cast<int>(PAYLOAD)) {
            fprintf(stderr, "bulk transfer %lu to %s: %s\n", sent + 1, node,
                    moved < 0 ? strerror(errno) : "short");
            return 1;
        }
        if (++sent == 1) {
            printf("sending to %s\n", node);
            fflush(stdout);
        }
        if (sigtimedwait(&stops, nullptr, &period) >= 0)
            break;
    }
    printf("sent %lu transfers to %s\n", sent, node);
    close(fd);
    return 0;
}
