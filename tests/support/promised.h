// SPDX-License-Identifier: MIT
// The figures the tool promises, written once for the test support. They are not taken from the
// tool's own constants (src/constants.h): a wrong constant there must fail a test, not move the
// test along with it. The device's side of the wire (endpoints, what a frame read delivers) is the
// camera model's (device/camera_model.h).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The command packets of a full run, numbered as they go out: the nth packet on 0x03 (a packet
// sent again after a stall not counted). The start-up's two FFCs carry argument 0; the capture's,
// sent before frames 10, 20, 30 and 40, carry 1, 0, 1, 0.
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
constexpr uint64_t PAUSE_AFTER_FFC_US = 150000;    // after each FFC during the capture (4 of them)
constexpr uint64_t PAUSE_BEFORE_END_US = 100000;   // after clearing the halts, before CMD_END
constexpr uint64_t PAUSES_OF_A_RUN_US =
    PAUSE_BEFORE_BEGIN_US + PAUSE_AFTER_BEGIN_US + 4 * PAUSE_AFTER_FFC_US + PAUSE_BEFORE_END_US;

} // namespace promised
