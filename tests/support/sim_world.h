// SPDX-License-Identifier: MIT
// A whole simulated world for one run: the devices listed, the faults planted in libusb calls and
// the moments devices vanish. The fault matrix builds scenarios case by case; the fuzz target
// decodes them from its input. Every byte string after the format number decodes to some scenario,
// and encode() writes the bytes that decode back to the same one, so matrix cases become fuzz
// seeds. describe() writes a world as readable text, its streams in the camera's script words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camera_model.h"
#include "sim_usb.h"

namespace sim_world {

using Bytes = std::vector<uint8_t>;

struct Device {
    bool camera = true;
    camera::DeviceSpec device_spec; // a camera
    sim::OtherDevice other{};       // another vendor's device
};

// Device `device` is unplugged right before the nth call of `fn` (on `endpoint`, when given).
struct Vanish {
    int device = 0;
    std::string fn;
    int nth = 1;
    int endpoint = -1;
};

// The disk fills before the nth frame read: from then on no file grows beyond `limit` bytes.
struct DiskFull {
    int frame_read = 0; // 0: never
    uint32_t limit = 0;
};

// A stop request (SIGINT, SIGTERM or SIGHUP) raised right before the nth call of `fn` ("nanosleep"
// counts the pauses).
struct Stop {
    int signal = 0; // 0: none
    std::string fn;
    int nth = 1;
    int endpoint = -1;
};

struct Scenario {
    std::vector<Device> devices;
    std::vector<sim::Fault> faults;
    std::vector<Vanish> vanish;
    DiskFull disk;
    Stop stop;
};

// Every libusb error code, for tables of cases.
const std::vector<int> &libusb_errors();

// Resets the simulation, then lists the devices and plants the faults, vanishings and the full
// disk. Call end_run() once the run is over: it lifts the disk's limit.
void apply(const Scenario &s);
void end_run();

// One readable line: what a fuzz input or a matrix case stands for.
std::string describe(const Scenario &s);

// An encoded world starts with FORMAT_MARK and the number of its format. A change of what bytes
// mean takes a new FORMAT, and the corpus is written again (scripts/fuzz --reseed): the inputs it
// holds then still decode to the worlds fuzz/corpus.txt lists.
constexpr uint8_t FORMAT_MARK = 0xA7;
constexpr uint8_t FORMAT = 1;
// The format `data` says it is in; -1 when it starts with no format mark.
int format_of(const uint8_t *data, size_t size);
// Why an input of format `format` (format_of()) is refused, and how to mend the corpus.
std::string format_refusal(int format);

Bytes encode(const Scenario &s);
// The world of an input in FORMAT (the format mark and number skipped unread).
Scenario decode(const uint8_t *data, size_t size);

} // namespace sim_world
