// SPDX-License-Identifier: MIT
// usbpcap_from_usbmon IN OUT: the usbmon recording IN (tcpdump's or Wireshark's, link type 189 or
// 220) rewritten as the USBPcap file OUT (link type 249) that Windows would give for the same
// transfers. Exit status: 0 converted, 1 IN cannot be read or converted or OUT written, 2 usage.
#include <cstdio>
#include <string>

#include "usbpcap_convert.h"

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: usbpcap_from_usbmon IN.pcap OUT.pcap\n");
        return 2;
    }
    usbpcap::Counts counts;
    std::string error;
    if (!usbpcap::convert_file(argv[1], argv[2], counts, error)) {
        fprintf(stderr, "usbpcap_from_usbmon: %s\n", error.c_str());
        return 1;
    }
    printf("%s: %u packets written; left out: %u failed submissions, %u isochronous, %u cut "
           "short, %u SET_CONFIGURATION (WinUSB sends none); %u statuses not mapped\n",
           argv[2], counts.written, counts.submit_errors, counts.isochronous, counts.cut_short,
           counts.set_configurations, counts.unmapped);
    return 0;
}
