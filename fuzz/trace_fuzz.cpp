// SPDX-License-Identifier: MIT
// Fuzz target of the trace reader: any bytes, read as a recording, are read or refused with one
// line naming the file; nothing is read beyond the bytes given (the sanitizers see to that).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trace_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    trace::Trace t;
    std::string error;
    if (trace::read_memory(data, size, "input.pcap", t, error)) {
        trace::listing(t); // every transfer's fields are printable
        return 0;
    }
    if (error.rfind("input.pcap: ", 0) != 0 || error.find('\n') != std::string::npos) {
        fprintf(stderr, "refusal not one line naming the file: %s\n", error.c_str());
        abort();
    }
    return 0;
}
