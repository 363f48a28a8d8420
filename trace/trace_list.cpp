// SPDX-License-Identifier: MIT
// trace_list FILE: the camera's transfers as the trace reader reads them, one line each, so that
// another reader of the file (tshark) can be compared with it. Exit 0, or 1 with one line on
// standard error when the file is refused, 2 on a wrong command line. A file cut short is listed
// up to the cut, which standard error names, as tshark warns of it.
#include <cstdio>
#include <string>

#include "trace_reader.h"

int main(int argc, char *argv[]) {
    const std::string arg = argc == 2 ? argv[1] : "";
    if (argc != 2 || arg == "--help" || arg == "-h" || (arg.size() > 1 && arg[0] == '-')) {
        fprintf(argc == 2 && (arg == "--help" || arg == "-h") ? stdout : stderr,
                "usage: trace_list FILE   (a pcap or pcapng of usbmon or USBPcap; ./-NAME for a "
                "file whose name starts with a dash)\n");
        return argc == 2 && (arg == "--help" || arg == "-h") ? 0 : 2;
    }
    trace::Trace t;
    std::string error;
    if (!trace::read_file(argv[1], t, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (t.cut_at_packet != 0)
        fprintf(stderr, "%s: the file ends in packet %zu, cut short: listed up to it\n", argv[1],
                t.cut_at_packet);
    fputs(trace::listing(t).c_str(), stdout);
    return 0;
}
