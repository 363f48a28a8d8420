// SPDX-License-Identifier: MIT
// For unit tests of the frame writer: an empty output directory per case, held open by the tool's
// own code as a run holds it.
#pragma once

#include <gtest/gtest.h>

#include "frame_files.h"
#include "platform.h"

namespace test_files {

class HeldDirTest : public FrameDirTest {
  protected:
    void SetUp() override {
        FrameDirTest::SetUp();
        char reason[256] = "";
        DirectoryFailure failure = DirectoryFailure::none;
        ASSERT_EQ(open_output_directory(OUTPUT_DIR, &dir, &failure, reason, sizeof(reason)), 0)
            << reason;
    }
    void TearDown() override { close_output_directory(&dir); }

    OutputDirectory dir{};
};

} // namespace test_files
