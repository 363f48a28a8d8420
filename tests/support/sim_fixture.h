// SPDX-License-Identifier: MIT
// Whole runs of the tool against the simulated libusb, for GoogleTest: the shared run and
// invariants of run_invariants.h, and the fixture every case starts from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_model.h"
#include "frame_dir_fixture.h"
#include "run_invariants.h"
#include "sim_usb.h"

namespace sim_fixture {

using run_invariants::describe;
using run_invariants::fresh_output_dir;
using run_invariants::is_frame_read;
using run_invariants::lines;
using run_invariants::next_call;
using run_invariants::packet;
using run_invariants::run_tool;
using run_invariants::RunResult;
using run_invariants::snapshot;
using run_invariants::Snapshot;
using run_invariants::transfers;
using test_files::Bytes;
namespace fs = std::filesystem;

// What every run keeps, whatever the device did: one failure per violation (run_invariants.cpp).
void expect_run_invariants(const RunResult &run);

// A camera whose frame stream follows `script` (camera::parse_stream), then `after`.
camera::DeviceSpec camera_spec(const std::string &script,
                               camera::After after = camera::After::Silence);

std::vector<uint32_t> saved_counters(const std::string &out); // cnt of each "saved" line

// The tool's closing summary of a run; `reads_were` is what goes between the brackets.
std::string run_summary(int frames, int reads, int commands_failed,
                        const std::string &reads_were = "");
// The notice of a camera that sends nothing (a constant: case tables built at start-up use it).
inline constexpr char NO_FRAME_NOTICE[] =
    "no frame for 5 s: the camera sends nothing; the run may wait up "
    "to 500 reads of 1 s each (Ctrl-C stops it cleanly)";

// The library calls of a run that opened the camera and closed it again without a command: what a
// run does when its output directory is refused. An allocation failure here ends the test program
// before main, as it would end it anywhere.
// NOLINTNEXTLINE(cert-err58-cpp)
inline const std::vector<std::string> OPENED_AND_CLOSED = {
    "init",    "get_device_list",  "get_device_descriptor #0",
    "open #0", "free_device_list", "close #0",
    "exit"};

// Every case starts with the simulation reset, and an empty output directory fit for the tool.
class SimRunTest : public testing::Test {
  protected:
    void SetUp() override;
};

} // namespace sim_fixture
