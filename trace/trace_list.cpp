// SPDX-License-Identifier: MIT
// trace_list FILE: the camera's transfers as the trace reader reads them, one line each, so that
// another reader of the file (tshark) can be compared with it. Exit 0, or 1 with one line on
// standard error when the file is refused, 2 on a wrong command line.
#include <cstdio>
#include <string>

#include "trace_reader.h"

int main(int argc, char *argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: trace_list FILE\n");
        return 2;
    }
    trace::Trace t;
    std::string error;
    if (!trace::read_file(argv[1], t, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    fputs(trace::listing(t).c_str(), stdout);
    return 0;
}
