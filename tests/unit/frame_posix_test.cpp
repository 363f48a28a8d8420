// SPDX-License-Identifier: MIT
// The frame file writer against what only POSIX systems let a test set up: symbolic links planted
// under the names it writes, and a write that fails through the file size limit.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "file_size_limit.h"

#include "frame.h"
#include "held_dir_fixture.h"
#include "promised.h"

namespace {

using namespace test_files;

constexpr int FILE_SIZE = promised::FRAME_FILE_SIZE; // a whole frame: what a frame file holds
using SaveFrameTest = HeldDirTest;

bool is_regular_file_not_link(const fs::path &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct LinkCase {
    const char *name;
    const char *link_name; // planted in the output directory, pointing at the victim file
    bool victim_exists;
};

const LinkCase link_cases[] = {
    {"frame_name_to_file", "f01.bin", true},
    {"frame_name_dangling", "f01.bin", false},
    {"temporary_name_to_file", "f01.tmp", true},
    {"temporary_name_dangling", "f01.tmp", false},
};

class SaveFrameLink : public HeldDirTest, public testing::WithParamInterface<LinkCase> {};

// Another user's link under a name the writer uses is replaced, never written through.
TEST_P(SaveFrameLink, PlantedLinkIsReplacedNotFollowed) {
    const LinkCase &c = GetParam();
    const fs::path victim = output_dir().parent_path() / "victim";
    fs::remove(victim);
    const Bytes victim_bytes(64, 0x42);
    if (c.victim_exists)
        write_file(victim, victim_bytes);
    fs::create_symlink(victim, output_dir() / c.link_name);

    Bytes buffer = read_buffer();
    ASSERT_EQ(save_frame(&dir, 1, buffer.data(), FILE_SIZE), 0);

    EXPECT_TRUE(is_regular_file_not_link(output_dir() / "f01.bin"));
    EXPECT_EQ(read_file(output_dir() / "f01.bin"), frame_file(buffer.data(), FILE_SIZE));
    EXPECT_EQ(entries(output_dir()), std::set<std::string>{"f01.bin"});
    if (c.victim_exists) {
        EXPECT_EQ(read_file(victim), victim_bytes);
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
    fs::remove(victim);
}

// Frame files are never writable by others, whatever the umask the tool was started with.
TEST_F(SaveFrameTest, FileModeIgnoresAPermissiveUmask) {
    mode_t saved = umask(0);
    Bytes buffer = read_buffer();
    int error = save_frame(&dir, 4, buffer.data(), FILE_SIZE);
    umask(saved);
    ASSERT_EQ(error, 0);
    struct stat st;
    ASSERT_EQ(lstat((output_dir() / "f04.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

INSTANTIATE_TEST_SUITE_P(Links, SaveFrameLink, testing::ValuesIn(link_cases),
                         test_files::CaseName());

using SaveFrameFailure = HeldDirTest;

// A write that fails leaves no temporary file, and the earlier run's file of that name intact.
TEST_F(SaveFrameFailure, FailedWriteLeavesNoTraceAndKeepsOlderFile) {
    const Bytes older(FILE_SIZE, 0x5A);
    write_file(output_dir() / "f02.bin", older);
    Bytes buffer = read_buffer();
    int error_existing = 0, error_new = 0;
    std::string err;
    {
        FileSizeLimit limit;
        signal(SIGXFSZ, SIG_IGN);
        limit.arm(10000);
        testing::internal::CaptureStderr();
        error_existing = save_frame(&dir, 2, buffer.data(), FILE_SIZE);
        error_new = save_frame(&dir, 3, buffer.data(), FILE_SIZE);
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(error_existing, EFBIG);
    EXPECT_EQ(error_new, EFBIG);
    const std::string dir = output_dir().string();
    EXPECT_EQ(err, "cannot save " + dir + "/f02.bin: " + std::strerror(EFBIG) + "\n" +
                       "cannot save " + dir + "/f03.bin: " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(read_file(output_dir() / "f02.bin"), older);
    EXPECT_EQ(entries(output_dir()), std::set<std::string>{"f02.bin"});
}

} // namespace
