// SPDX-License-Identifier: MIT
// Whole runs of a Windows build that fixed no output directory, as the zip is built: the run finds
// usb_series/series in the temporary folder of whoever runs it (TMP), or refuses a folder that
// frame paths would not fit under, before the camera gets a command.
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "message_catalogue.h"
#include "sim_fixture.h"

namespace {

using namespace sim_fixture;

class UserDirectoryRun : public testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        wchar_t old[32768];
        DWORD n = GetEnvironmentVariableW(L"TMP", old, 32768);
        had_tmp_ = n > 0 && n < 32768;
        if (had_tmp_)
            old_tmp_ = old;
        std::random_device random;
        temp_ = fs::path(L"C:\\windows\\temp") / ("usb_series_user_" + std::to_string(random()));
        fs::create_directories(temp_); // the test's own captures are kept there too
        use_tmp(temp_.wstring());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TMP", had_tmp_ ? old_tmp_.c_str() : nullptr);
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }
    static void use_tmp(const std::wstring &value) {
        SetEnvironmentVariableW(L"TMP", value.c_str());
    }

    fs::path temp_; // the user's temporary folder for the case

  private:
    bool had_tmp_ = false;
    std::wstring old_tmp_;
};

// The frames go to TMP\usb_series\series, which the run creates; --help names that directory.
TEST_F(UserDirectoryRun, FramesGoToTheUsersTemporaryFolder) {
    const fs::path series = temp_ / "usb_series" / "series";
    RunResult help = run_tool({"--help"});
    EXPECT_NE(help.out.find("\n  " + series.generic_string() + "\n"), std::string::npos)
        << help.out;

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
    size_t frames = 0;
    for (const auto &entry : fs::directory_iterator(series))
        frames += entry.path().extension() == ".bin";
    EXPECT_EQ(frames, 45u);
}

// A temporary folder too long for frame paths of 127 bytes: one line that names it and says why,
// exit 2, the camera opened and closed without a command, nothing created.
TEST_F(UserDirectoryRun, ATemporaryFolderTooLongIsRefusedBeforeAnyCommand) {
    const std::string folder = "C:/" + std::string(99, 'a'); // 102 bytes, 128 with the rest
    temp_ = folder;
    fs::create_directories(temp_);
    use_tmp(temp_.wstring());

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot find output directory: the temporary folder " + folder +
                           " is too long: frame paths such as " + folder +
                           "/usb_series/series/f44.bin (128 bytes) must fit in 127 bytes\n");
    EXPECT_EQ(message_catalogue::unlisted(run.err), std::vector<std::string>{});
    EXPECT_EQ(describe(sim::calls()), OPENED_AND_CLOSED);
    EXPECT_FALSE(fs::exists(temp_ / "usb_series"));
}

} // namespace
