// SPDX-License-Identifier: MIT
// The kept recordings (tests/traces: NAME.pcap with the recorded run's NAME.stdout, .stderr and
// .status), each replayed in the simulation: the tool's lines, exit status, command packets and
// frame files must be the recorded run's. scripts/replay --keep adds a case; the same cases run on
// the emulator as ctest's replay.emulator.NAME.
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_invariants.h"
#include "test_files.h"
#include "trace_world.h"

namespace {

namespace fs = std::filesystem;

// REPLAY_TRACES_DIR replays the recordings of another directory (full ones too) in their place.
const char *traces_dir() {
    const char *dir = getenv("REPLAY_TRACES_DIR");
    return dir != nullptr && dir[0] != '\0' ? dir : TRACES_DIR;
}

std::vector<std::string> kept_cases() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(traces_dir()))
        if (entry.path().extension() == ".pcap")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string text_of(const fs::path &path) {
    const test_files::Bytes bytes = test_files::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char byte[3];
        snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

class KeptRecording : public testing::TestWithParam<std::string> {};

TEST_P(KeptRecording, ReplaysAsRecordedInTheSimulation) {
    const fs::path stem = fs::path(traces_dir()) / GetParam();
    trace::Trace t;
    sim_world::Scenario world;
    std::string error;
    ASSERT_TRUE(trace_world::from_trace(stem.string() + ".pcap", t, world, error)) << error;

    // A run a signal ended: the signal where the recording shows it; the rest is compared as for
    // any run.
    const int recorded_status = std::stoi(text_of(stem.string() + ".status"));
    if (recorded_status > 128)
        trace_world::stop_as_recorded(t, recorded_status - 128, world);

    run_invariants::fresh_output_dir();
    sim_world::apply(world);
    run_invariants::RunResult run = run_invariants::run_tool();
    sim_world::end_run();

    EXPECT_EQ(run.out, text_of(stem.string() + ".stdout"));
    EXPECT_EQ(run.err, text_of(stem.string() + ".stderr"));
    EXPECT_EQ(std::to_string(run.status) + "\n", text_of(stem.string() + ".status"));
    EXPECT_EQ(run_invariants::run_violations(run), std::vector<std::string>{});

    // The command packets, in order, as the recording has them.
    std::vector<std::string> recorded, replayed;
    for (const trace::HostAction &a : trace::host_actions(t))
        if (a.text.rfind("out 0x03 ", 0) == 0)
            recorded.push_back(a.text.substr(9));
    for (const sim::Call &call : run_invariants::transfers(0x03))
        if (call.status != LIBUSB_ERROR_NO_DEVICE) // libusb sends nothing to a camera gone
            replayed.push_back(hex(call.data));
    EXPECT_EQ(replayed, recorded);

    std::vector<trace::FrameFile> files;
    for (const auto &[name, bytes] : run_invariants::snapshot())
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
            files.push_back({name, bytes});
    const std::string recorded_out = text_of(stem.string() + ".stdout");
    size_t saved = 0;
    for (size_t at = 0; (at = recorded_out.find("saved f", at)) != std::string::npos; at++)
        saved++;
    EXPECT_EQ(files.size(), saved);
    EXPECT_EQ(trace::frame_differences(t, files), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Traces, KeptRecording, testing::ValuesIn(kept_cases()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
