// SPDX-License-Identifier: MIT
// Replays trace fuzz inputs without libFuzzer (every file named, and every file in every directory
// named); `--seeds DIR` writes the seed corpus: one short camera run in each link type, its frame
// data trimmed as a kept trace has it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "input_files.h"
#include "trace_reader.h"

// The fuzz target each input is handed to, called directly here instead of by libFuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Builds one completed transfer for the seed run: it completes 100 µs after `at`, its requested
// and actual length are both `length`, and its data is `length` filler bytes; status defaults to
// Ok with raw status 0.
trace::Transfer transfer(trace::Kind kind, uint8_t endpoint, uint64_t at, size_t length,
                         trace::Status status = trace::Status::Ok, int64_t raw = 0) {
    trace::Transfer t;
    t.kind = kind;
    t.endpoint = endpoint;
    t.submit_us = at;
    t.complete_us = at + 100;
    t.length = t.requested = static_cast<uint32_t>(length);
    t.data.assign(length, 0x1B);
    t.status = status;
    t.raw_status = raw;
    return t;
}

int write_seeds(const std::string &dir) {
    trace::Trace run;
    run.bus = 1;
    run.address = 2;
    trace::Transfer descriptor = transfer(trace::Kind::Control, 0x80, 0, 18);
    // A standard USB GET_DESCRIPTOR request for the 18-byte device descriptor.
    const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    std::copy(setup, setup + 8, descriptor.setup);
    descriptor.has_setup = true;
    // Offsets 8 and 9 of a device descriptor hold idVendor, little-endian, so the reply announces
    // vendor 0x833C.
    descriptor.data[8] = 0x3C;
    descriptor.data[9] = 0x83;
    // The seed run: the device descriptor, a 16-byte OUT and IN exchange, one large IN read, then
    // a STALL on the same endpoint, with raw status -32 (-EPIPE).
    run.transfers = {descriptor, transfer(trace::Kind::Bulk, 0x03, 1000, 16),
                     transfer(trace::Kind::Bulk, 0x82, 1200, 16),
                     transfer(trace::Kind::Bulk, 0x81, 2000, 38456),
                     transfer(trace::Kind::Bulk, 0x81, 40000, 0, trace::Status::Stall, -32)};
    std::filesystem::create_directories(dir);
    // The same run is written once per link type, each file named after its link number.
    for (int link : {trace::LINK_USB_LINUX, trace::LINK_USB_LINUX_MMAPPED, trace::LINK_USBPCAP}) {
        std::string error;
        if (!trace::write_file(dir + "/run-" + std::to_string(link) + ".pcap", run, link, error,
                               32)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    namespace fs = std::filesystem;
    // `--seeds` is taken only as the sole option with exactly one directory; anything else is
    // treated as input paths.
    if (argc == 3 && std::string(argv[1]) == "--seeds")
        return write_seeds(argv[2]);
    std::vector<fs::path> inputs = input_files(argc, argv);
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE|DIRECTORY... | --seeds DIRECTORY: no input found\n",
                argv[0]);
        return 2;
    }
    for (const fs::path &input : inputs) {
        // A file that cannot be opened yields no bytes, so the target still runs once with an
        // empty input.
        std::ifstream in(input, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
