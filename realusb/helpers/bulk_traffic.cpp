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
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "usbfs_claim.h"

namespace {

constexpr unsigned char ENDPOINT = 0x03;
// Slow enough to leave the guest's one CPU to the camera's run, whose pace a replay compares.
constexpr long PERIOD_NS = 100 * 1000 * 1000;
constexpr unsigned int TIMEOUT_MS = 1000;
constexpr size_t PAYLOAD = 32;

// The first line of a sysfs file, "" when it cannot be read.
std::string sysfs_value(const std::string &path) {
    char text[64] = {};
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return "";
    if (fgets(text, sizeof(text), f) == nullptr)
        text[0] = '\0';
    fclose(f);
    text[strcspn(text, "\n")] = '\0';
    return text;
}

// The device node of the first USB device whose idVendor is `vendor` (4 hex digits), "" for none.
std::string find_node(const std::string &vendor) {
    const std::string devices = "/sys/bus/usb/devices";
    DIR *dir = opendir(devices.c_str());
    if (dir == nullptr)
        return "";
    std::string node;
    while (dirent *entry = readdir(dir)) {
        std::string device = devices + "/" + entry->d_name;
        if (entry->d_name[0] == '.' || sysfs_value(device + "/idVendor") != vendor)
            continue;
        char path[64];
        snprintf(path, sizeof(path), "/dev/bus/usb/%03d/%03d",
                 atoi(sysfs_value(device + "/busnum").c_str()),
                 atoi(sysfs_value(device + "/devnum").c_str()));
        node = path;
        break;
    }
    closedir(dir);
    return node;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2 || strlen(argv[1]) != 4 || strspn(argv[1], "0123456789abcdef") != 4) {
        fprintf(stderr, "usage: realusb_traffic VENDOR (4 lower-case hex digits)\n");
        return 64;
    }
    sigset_t stops = block_stop_signals();
    std::string node = find_node(argv[1]);
    if (node.empty()) {
        fprintf(stderr, "no USB device with vendor %s\n", argv[1]);
        return 1;
    }
    int fd = open_and_claim(node.c_str());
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
            fprintf(stderr, "bulk transfer %lu to %s: %s\n", sent + 1, node.c_str(),
                    moved < 0 ? strerror(errno) : "short");
            return 1;
        }
        if (++sent == 1) {
            printf("sending to %s\n", node.c_str());
            fflush(stdout);
        }
        if (sigtimedwait(&stops, nullptr, &period) >= 0)
            break;
    }
    printf("sent %lu transfers to %s\n", sent, node.c_str());
    close(fd);
    return 0;
}
