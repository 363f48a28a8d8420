// SPDX-License-Identifier: MIT
// The frame file writer and the output directory against what only POSIX systems let a test set
// up: symbolic links planted under the names it writes or on the way to the directory, a write
// that fails through the file size limit, and directories nothing can be stored in (a read-only
// mount, chattr +i and +a: these need root).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "file_size_limit.h"
#include "unwritable_dir.h"

#include "frame.h"
#include "held_dir_fixture.h"
#include "output_directory.h"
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

// The walk to the output directory resolves ".." as the kernel does: after a link, to the parent
// of where the link led. Whatever the walk opens must be what the kernel finds at the path.
class DotDotWalk : public testing::Test {
  protected:
    // base/a/s -> base/other/deep, base/a/l -> s/../x: the example of a textual resolution going
    // astray (base/a/x where the kernel finds base/other/x).
    void SetUp() override {
        base = output_dir().parent_path() / "walk";
        fs::remove_all(base);
        fs::create_directories(base / "a");
        fs::create_directories(base / "other" / "deep");
        fs::create_directory_symlink(base / "other" / "deep", base / "a" / "s");
        fs::create_directory_symlink("s/../x", base / "a" / "l");
        fs::create_directory_symlink("../other/deep", base / "a" / "r");
        fs::create_directory_symlink("r/../x", base / "a" / "m");
        fs::create_directory_symlink("l/../w", base / "a" / "l2");
        fs::create_directory_symlink("cycle/..", base / "a" / "cycle");
    }
    void TearDown() override {
        close_output_directory(&dir);
        fs::remove_all(base);
    }

    int open_dir(const fs::path &path) {
        held_path = path.string(); // the handle keeps a pointer to it
        char text[WALK_PATH_SIZE + 64] = "";
        int error = open_output_directory(held_path.c_str(), &dir, &failure, text, sizeof(text));
        reason = text;
        return error;
    }

    fs::path base;
    std::string held_path, reason;
    OutputDirectory dir{"", -1};
    DirectoryFailure failure = DirectoryFailure::none;
};

bool same_directory(int fd, const fs::path &path) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

TEST_F(DotDotWalk, LandsWhereTheKernelResolvesThePath) {
    struct Case {
        const char *path;     // under base
        const char *resolved; // where the kernel finds it, under base
    } cases[] = {
        {"a/l/series", "other/x/series"},      // absolute link, then ".."
        {"a/m/series", "other/x/series"},      // relative link with ".." of its own, then ".."
        {"a/l2/series", "other/w/series"},     // a link to a link followed by ".."
        {"a/s/../y/series", "other/y/series"}, // ".." in the configured path after a link
        {"a/./s/.//z/../v", "other/deep/v"},   // "." and empty components, ".." of a new one
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        close_output_directory(&dir);
        ASSERT_EQ(open_dir(base / c.path), 0) << reason;
        EXPECT_TRUE(same_directory(dir.fd, base / c.path)) << "not where the kernel goes";
        EXPECT_TRUE(same_directory(dir.fd, base / c.resolved));
    }
    EXPECT_FALSE(fs::exists(base / "a" / "x")) << "created where a textual \"..\" leads";
    EXPECT_FALSE(fs::exists(base / "a" / "w"));
    EXPECT_FALSE(fs::exists(base / "a" / "y"));
}

// The root is its own parent, as for the kernel.
TEST_F(DotDotWalk, DotDotAtTheRootStaysThere) {
    const fs::path path = "/../../.." / base.relative_path() / "series";
    ASSERT_EQ(open_dir(path), 0) << reason;
    EXPECT_TRUE(same_directory(dir.fd, base / "series"));
}

// Every directory the ".." leads through is checked as one on the way: here the one above where
// the link led, which a textual resolution never visits.
TEST_F(DotDotWalk, WhereTheDotDotLeadsIsChecked) {
    ASSERT_EQ(chmod((base / "other").c_str(), 0777), 0);
    EXPECT_EQ(open_dir(base / "a" / "l" / "series"), EPERM);
    EXPECT_EQ(failure, DirectoryFailure::refuse);
    EXPECT_EQ(reason, (base / "other").string() + " is writable by group or others (mode 0777)");
    EXPECT_FALSE(fs::exists(base / "other" / "x"));
    EXPECT_FALSE(fs::exists(base / "a" / "x"));
}

// A link that leads back to itself through ".." ends, as the kernel's walk does, at the limit of
// links followed.
TEST_F(DotDotWalk, ALoopThroughDotDotEndsAtTheLinkLimit) {
    EXPECT_EQ(open_dir(base / "a" / "cycle" / "series"), ELOOP);
    EXPECT_EQ(failure, DirectoryFailure::refuse);
    EXPECT_EQ(reason, (base / "a").string() + "/cycle: " + strerror(ELOOP));
}

// Directories that pass every check on owner and mode but in which nothing can be stored: found
// when the run prepares the directory, before the device is touched, and nothing is left in them.
struct UnwritableCase {
    const char *name;
    Unwritable how;
    bool stale_temp; // an earlier run's f00.tmp is there
};

const UnwritableCase unwritable_cases[] = {
    {"read_only_mount", Unwritable::read_only_mount, false},
    {"read_only_mount_with_a_stale_temporary_file", Unwritable::read_only_mount, true},
    {"immutable", Unwritable::immutable, false},
    {"append_only", Unwritable::append_only, false},
};

class UnwritableDirectory : public FrameDirTest,
                            public testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableDirectory, RefusedWhenPreparedAndLeftAsItWas) {
    const UnwritableCase &c = GetParam();
    if (c.stale_temp)
        write_file(output_dir() / "f00.tmp", {1, 2, 3});
    OutputDirectory dir{"", -1};
    int error = 0;
    std::string err;
    {
        ScopedUnwritable unwritable(output_dir().string(), c.how);
        if (!unwritable.skip_reason().empty())
            GTEST_SKIP() << unwritable.skip_reason();
        ASSERT_EQ(unwritable.error(), 0) << strerror(unwritable.error());
        testing::internal::CaptureStderr();
        error = prepare_output_directory(&dir);
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_NE(error, 0);
    EXPECT_EQ(dir.fd, -1) << "the directory is still held";
    EXPECT_EQ(err, "cannot write to output directory " + output_dir().string() + ": " +
                       test_files::unwritable_reason(c.how) + "\n");
    EXPECT_EQ(entries(output_dir()),
              c.stale_temp ? std::set<std::string>{"f00.tmp"} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Prepare, UnwritableDirectory, testing::ValuesIn(unwritable_cases),
                         test_files::CaseName());

using StaleTemporaryFiles = FrameDirTest;

// Once the run holds the lock, every fNN.tmp an earlier run left (f00 to f44; a link under such a
// name is removed, not followed) is gone; nothing else in the directory is touched. One that
// cannot be removed is left to the save that needs its name.
TEST_F(StaleTemporaryFiles, RemovedOnceTheLockIsHeld) {
    const fs::path victim = output_dir().parent_path() / "victim";
    write_file(victim, {7, 7, 7});
    for (const char *name : {"f00.tmp", "f01.tmp", "f30.tmp", "f44.tmp", "f45.tmp", "f03.bin",
                             "f03.tmp.bin", "notes.txt"})
        write_file(output_dir() / name, {1, 2, 3});
    fs::create_symlink(victim, output_dir() / "f07.tmp");
    fs::create_directory(output_dir() / "f05.tmp");

    OutputDirectory dir{"", -1};
    ASSERT_EQ(prepare_output_directory(&dir), 0);
    close_output_directory(&dir);

    EXPECT_EQ(entries(output_dir()),
              (std::set<std::string>{"f45.tmp", "f03.bin", "f03.tmp.bin", "notes.txt", "f05.tmp"}));
    EXPECT_EQ(read_file(victim), (Bytes{7, 7, 7}));
    fs::remove(victim);
}

} // namespace
