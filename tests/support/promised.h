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

// The pauses of a run, in microseconds.
constexpr uint64_t PAUSE_BEFORE_BEGIN_US = 300000; // after the start-up's second FFC
constexpr uint64_t PAUSE_AFTER_BEGIN_US = 500000;  // after CMD_BEGIN, before the first read
constexpr uint64_t PAUSE_AFTER_FFC_US = 150000;    // after each FFC during the capture (4 of them)
constexpr uint64_t PAUSE_BEFORE_END_US = 100000;   // after clearing the halts, before CMD_END
constexpr uint64_t PAUSES_OF_A_RUN_US =
    PAUSE_BEFORE_BEGIN_US + PAUSE_AFTER_BEGIN_US + 4 * PAUSE_AFTER_FFC_US + PAUSE_BEFORE_END_US;

} // namespace promised
