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
using run_invariants::RunResult;
using run_invariants::snapshot;
using run_invariants::Snapshot;
using run_invariants::transfers;
using test_files::Bytes;
namespace fs = std::filesystem;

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

// What every run keeps, whatever the device did: one failure per violation (run_invariants.cpp).
// The fixture checks each run by itself; a case calls this only for a run whose check it had to
// take over (skip_run_invariants()), once it has put back what it changed under the run.
void expect_run_invariants(const RunResult &run);

// Runs the tool once, as run_invariants::run_tool() does. Within a SimRunTest case the run's
// invariants are taken at once, on the simulation and the disk as the run left them, and the
// case's TearDown() reports them: a case cannot forget them, whatever it changes between runs.
RunResult run_tool(const std::vector<std::string> &args = {});

// Every case starts with the simulation reset, and an empty output directory fit for the tool; it
// ends with the run invariants checked for each of its runs, unless it said why they do not hold.
class SimRunTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The fixture does not hold the case's runs to the run invariants: `reason` says why (the case
    // changes the disk under the run and checks the run itself once it has put it back, say), and
    // is recorded with the case.
    void skip_run_invariants(const std::string &reason);

  private:
    std::string skip_reason_;
};

// The cause the tool gives for a configuration step refused as busy: `known`, where libusb says
// whether a kernel driver holds the interface (Linux); on Windows it cannot (its
// kernel_driver_active is NOT_SUPPORTED).
inline std::string busy_cause(const std::string &known) {
#ifdef _WIN32
    (void)known;
    return "another program may have the device open";
#else
    return known;
#endif
}

// What libusb answers for a clear-halt that the camera held: on Linux the kernel's time-out
// (LIBUSB_ERROR_OTHER); on Windows NO_DEVICE, as for any failure of WinUsb_ResetPipe.
inline int held_clear_error() {
#ifdef _WIN32
    return LIBUSB_ERROR_NO_DEVICE;
#else
    return camera::held_control_error();
#endif
}

} // namespace sim_fixture
