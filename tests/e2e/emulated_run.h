// SPDX-License-Identifier: MIT
// Runs the real tool, on the real libusb, against the emulated camera, and reads back what each
// camera saw from the emulator's transcript.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// One event line of the transcript: "<ms> <device> <op> key=value...".
struct TranscriptLine {
    double ms = 0;
    int device = 0;
    std::string op;
    std::map<std::string, std::string> fields;

    std::string field(const std::string &key) const;
    long number(const std::string &key) const; // decimal or 0x...; -1 when missing
};

// Where a camera sits on the bus, as the transcript's header says.
struct CameraPlace {
    int bus = 0;
    int address = 0;
};

struct EmulatedRun {
    int status = -1;      // the tool's exit status, as the emulator passed it on
    std::string out, err; // the tool's standard output and standard error
    std::vector<TranscriptLine> events;
    std::map<int, CameraPlace> cameras; // by device number, from the transcript's header

    // The events of one camera, in order.
    std::vector<TranscriptLine> of(int device) const;
    // What the camera model was asked, one short string per call: "open", "set_configuration 2",
    // "claim_interface 0", "clear_halt 0x03", "out <packet hex>", "in 0x82".
    std::vector<std::string> calls(int device) const;
};

// How the tool is run besides the emulator's options.
struct RunControl {
    // Once standard output holds this text, `signal` goes to the emulator, which passes it on to
    // the tool (as a terminal's Ctrl-C reaches both).
    std::string signal_after;
    int signal = 0;
    std::string stdout_path;    // standard output goes here (e.g. /dev/full) instead of a file
    bool stdout_closed = false; // the tool starts with standard output closed
    // Standard output is a pipe that is full and that nobody reads. With `signal`, the signal goes
    // once the tool waits in a write to it (instead of after `signal_after`).
    bool stdout_blocked = false;
    // Standard error is a pipe that is full and that nobody reads (the run's `err` stays empty).
    bool stderr_blocked = false;
};

// Runs the end-to-end copy of the tool under the emulator with `options`. Its output, error and
// the transcript stay in the test's work directory, named after the running test.
EmulatedRun run_emulated(const std::vector<std::string> &options, const RunControl &control = {});

std::string read_text(const std::string &path);

// Adds the events and cameras of the transcript at `path` to `run`.
void parse_transcript(const std::string &path, EmulatedRun &run);

} // namespace e2e
