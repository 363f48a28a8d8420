// SPDX-License-Identifier: MIT
// For unit tests of the frame writer: an empty output directory per case, held open by the tool's
// own code as a run holds it.
#pragma once

#include <cstdio>

#include <gtest/gtest.h>

#include "frame_dir_fixture.h"
#include "platform.h"
#include "promised.h"

namespace test_files {

class HeldDirTest : public FrameDirTest {
  protected:
    void SetUp() override {
        FrameDirTest::SetUp();
        char reason[256] = "";
        DirectoryFailure failure = DirectoryFailure::none;
        ASSERT_EQ(open_output_directory(OUTPUT_DIR, &dir, &failure, reason, sizeof(reason)), 0)
            << reason;
        snprintf(dir.path, sizeof(dir.path), "%s", OUTPUT_DIR); // as a run names it
    }
    void TearDown() override { close_output_directory(&dir); }

    OutputDirectory dir{};
};

// A read buffer whose every byte is non-zero and depends on its offset, so a file shows exactly
// which bytes of it were stored.
inline Bytes read_buffer() {
    Bytes b(promised::READ_SIZE);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(i % 251 + 1);
    return b;
}

} // namespace test_files
