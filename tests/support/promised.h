// SPDX-License-Identifier: MIT
// The figures the tool promises, written once for the test support. They are not taken from the
// tool's own constants (src/constants.h): a wrong constant there must fail a test, not move the
// test along with it. The device's side of the wire (endpoints, what a frame read delivers) is the
// camera model's (device/camera_model.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace promised {

constexpr size_t FRAMES = 45;             // frames a full run saves: f00.bin to f44.bin
constexpr size_t READS = 500;             // frame reads a run makes at the most
constexpr size_t FRAME_FILE_SIZE = 38456; // bytes in every frame file

// What each transfer asks for: its length and its time-out.
constexpr int READ_SIZE = 70000;              // bytes asked of every frame read (0x81)
constexpr int REPLY_SIZE = 4096;              // bytes asked of every reply read (0x82)
constexpr unsigned COMMAND_TIMEOUT_MS = 2000; // a command packet (0x03) and its reply read
constexpr unsigned FRAME_TIMEOUT_MS = 1000;   // a frame read
// CMD_END's packet and reply read once a stop was requested: the user waits.
constexpr unsigned STOPPING_COMMAND_TIMEOUT_MS = 500;
// A clear-halt that failed after this long was held by the camera: it is asked no other control
// request in that run (the capture ends there when it was 0x81's).
constexpr unsigned CONTROL_HELD_MS = 1000;

// The capture's FFCs: one goes out before each of these frames is saved, with its argument. (The
// start-up's two carry argument 0.) The real stack's shell checks read this table from here at
// build time (realusb/CMakeLists.txt): keep it on one line.
struct Ffc {
    size_t before_frame;
    unsigned argument;
};
constexpr Ffc CAPTURE_FFCS[] = {{10, 1}, {20, 0}, {30, 1}, {40, 0}};

// The capture's FFC that goes before frame `frame` is saved; nullptr when none does.
constexpr const Ffc *ffc_before(size_t frame) {
    for (const Ffc &ffc : CAPTURE_FFCS)
        if (ffc.before_frame == frame)
            return &ffc;
    return nullptr;
}

// The command packets of a full run, numbered as they go out: the nth packet on 0x03 (a packet
// sent again after a stall not counted), the capture's FFCs as CAPTURE_FFCS has them.
enum Command : int {
    SETUP_1 = 1,
    SETUP_2,
    SETUP_3,
    FFC_STARTUP_1,
    FFC_STARTUP_2,
    BEGIN,
    FFC_F10,
    FFC_F20,
    FFC_F30,
    FFC_F40,
    END,
};
constexpr size_t COMMANDS = END; // 11

// The pauses of a run, in microseconds.
constexpr uint64_t PAUSE_BEFORE_BEGIN_US = 300000; // after the start-up's second FFC
constexpr uint64_t PAUSE_AFTER_BEGIN_US = 500000;  // after CMD_BEGIN, before the first read
constexpr uint64_t PAUSE_AFTER_FFC_US = 150000;    // after each of the CAPTURE_FFCS
constexpr uint64_t PAUSE_BEFORE_END_US = 100000;   // after clearing the halts, before CMD_END
constexpr uint64_t PAUSES_OF_A_RUN_US = PAUSE_BEFORE_BEGIN_US + PAUSE_AFTER_BEGIN_US +
                                        std::size(CAPTURE_FFCS) * PAUSE_AFTER_FFC_US +
                                        PAUSE_BEFORE_END_US;

} // namespace promised
