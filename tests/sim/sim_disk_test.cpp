// SPDX-License-Identifier: MIT
// Whole runs on a disk that fails mid-run: full (a small tmpfs whose blocks or inodes run out), the
// output directory removed, or made read-only. Each must end the capture at the frame that could
// not be saved with one line on standard error and exit status 2, still take the device through
// its shutdown, and leave the frames saved before whole and no temporary file. A directory that
// cannot be written from the start (a read-only mount, chattr +i or +a, a directory under the
// first frame's temporary name) is refused before the device gets a command; temporary files a
// killed run left are cleared.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include "case_name.h"
#ifndef _WIN32
#include "promised.h"
#include "scoped_mount.h"
#include "unwritable_dir.h"
#endif

#include "sim_fixture.h"

// Runs once, right before the next renameat() in this executable (the tool's included) that moves
// a temporary frame file: lets a test act between a frame being written and it taking its name.
static std::function<void()> before_frame_rename;

#ifndef _WIN32
extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    size_t length = strlen(from);
    if (before_frame_rename && length > 4 && strcmp(from + length - 4, ".tmp") == 0) {
        std::function<void()> action = std::move(before_frame_rename);
        before_frame_rename = nullptr;
        action();
    }
    return static_cast<int>(syscall(SYS_renameat, from_dir, from, to_dir, to));
}
#endif

namespace {

using namespace sim_fixture;
using test_files::frame_name;
using test_files::output_dir;
#ifndef _WIN32
using test_files::ScopedMount;
#endif

// Frame N arrives with read N + 1 (the default camera sends a new frame on every read): the run
// must save frames 0 to N - 1, fail on N with `error`, and read no further.
void expect_stopped_at(const RunResult &run, int failing, int error) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cannot save " + (output_dir() / frame_name(failing)).generic_string() +
                           ": " + strerror(error) + "\n");
    EXPECT_EQ(saved_counters(run.out).size(), static_cast<size_t>(failing));
    EXPECT_EQ(transfers(camera::EP_FRAME).size(), static_cast<size_t>(failing + 1))
        << "capture went on";
}

// Runs `action` right before the read that brings frame `index`.
void before_frame(int index, std::function<void()> action) {
    sim::on_call("bulk_transfer", index + 1, std::move(action), camera::EP_FRAME);
}

struct FullDiskCase {
    const char *name;
    int failing; // index of the frame that no longer fits
    enum { MID_FRAME, AT_FILE_START, NO_INODE } limit;
};

const FullDiskCase full_disk_cases[] = {
    {"first_frame_mid_file", 0, FullDiskCase::MID_FRAME},
    {"mid_file", 3, FullDiskCase::MID_FRAME},
    {"mid_file_after_ffc", 10, FullDiskCase::MID_FRAME},
    {"last_frame_mid_file", 44, FullDiskCase::MID_FRAME},
    {"no_block_for_the_file", 3, FullDiskCase::AT_FILE_START},
    {"no_inode_for_the_file", 3, FullDiskCase::NO_INODE},
};

#ifndef _WIN32
// tmpfs options that leave room for `failing` frame files and then run out as the case says.
std::string tmpfs_options(const FullDiskCase &c) {
    const long page = sysconf(_SC_PAGESIZE);
    const long file_size = promised::FRAME_FILE_SIZE;
    const long pages_per_frame = (file_size + page - 1) / page;
    long pages = pages_per_frame * c.failing;
    long inodes = 1 + c.failing + 1; // the root directory, the saved frames, one temporary file
    if (c.limit == FullDiskCase::MID_FRAME)
        pages += pages_per_frame / 2; // the write stops halfway through the file
    if (c.limit == FullDiskCase::NO_INODE) {
        pages += pages_per_frame;
        inodes -= 1;
    }
    return "mode=0700,size=" + std::to_string(pages * page) +
           ",nr_inodes=" + std::to_string(inodes);
}
#endif

class FullDisk : public SimRunTest, public testing::WithParamInterface<FullDiskCase> {};

// The disk fills up while frame N is written (or has no room left to start it): the tool reports
// that frame as not saved, drops its partial temporary file, and shuts the device down.
TEST_P(FullDisk, EndsAtTheFrameThatDoesNotFit) {
#ifdef _WIN32
    GTEST_SKIP() << "no small file system to mount on Windows";
#else
    const FullDiskCase &c = GetParam();
    ScopedMount tmpfs(output_dir().string(), "usb_series_test", "tmpfs", 0, tmpfs_options(c));
    if (tmpfs.error() != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(tmpfs.error());
    sim::add_camera({});
    RunResult run = run_tool();
    expect_stopped_at(run, c.failing, ENOSPC);
#endif
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullDisk, testing::ValuesIn(full_disk_cases),
                         test_files::CaseName());

// A run needs room for one frame beyond the files it writes, on every run: replacing the files of
// an earlier run frees each as it goes.
TEST_F(SimRunTest, RunsRepeatOnADiskWithRoomForOneFrameMore) {
#ifdef _WIN32
    GTEST_SKIP() << "no small file system to mount on Windows";
#else
    const long page = sysconf(_SC_PAGESIZE);
    const long file_size = promised::FRAME_FILE_SIZE;
    const long pages = (file_size + page - 1) / page * (promised::FRAMES + 1);
    ScopedMount tmpfs(output_dir().string(), "usb_series_test", "tmpfs", 0,
                      "mode=0700,size=" + std::to_string(pages * page) + ",nr_inodes=48");
    if (tmpfs.error() != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(tmpfs.error());
    for (int run_number = 1; run_number <= 3; run_number++) {
        SCOPED_TRACE(run_number);
        sim::reset();
        sim::add_camera({});
        RunResult run = run_tool();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(saved_counters(run.out).size(), 45u);
    }
#endif
}

// Nor does a run need more than a handful of descriptors beyond what it starts with, however
// many files it replaces.
TEST_F(SimRunTest, RunsRepeatUnderALowOpenFileLimit) {
#ifdef _WIN32
    GTEST_SKIP() << "no open-file limit to lower on Windows";
#else
    int open_now = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        open_now++;
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Room for the directory, a frame file and the four that capturing the tool's output takes;
    // the count above holds the listing's own descriptor too.
    lowered.rlim_cur = static_cast<rlim_t>(open_now + 6);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    RunResult runs[2];
    for (RunResult &run : runs) {
        sim::reset();
        sim::add_camera({});
        run = run_tool();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    for (const RunResult &run : runs) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(saved_counters(run.out).size(), 45u);
    }
#endif
}

// Where the frames saved before the output directory is removed are kept, to check them
// afterwards.
fs::path removed_to() {
    return output_dir().parent_path() / "removed";
}

// Takes the output directory away as `rm -rf` would, after copying its frame files aside (a
// temporary file the tool was writing goes for good).
void remove_output_directory() {
    fs::create_directory(removed_to());
    for (const auto &entry : fs::directory_iterator(output_dir()))
        if (entry.path().extension() == ".bin")
            fs::copy_file(entry.path(), removed_to() / entry.path().filename());
    fs::remove_all(output_dir());
}

struct RemovedCase {
    const char *name;
    int failing;
    bool while_writing; // between the frame's write and its rename; else before its read
};

const RemovedCase removed_cases[] = {
    {"before_the_first_frame", 0, false},
    {"between_frames", 3, false},
    {"while_a_frame_is_written", 3, true},
};

class RemovedDirectory : public SimRunTest, public testing::WithParamInterface<RemovedCase> {};

// The output directory disappears mid-run: the tool does not recreate it, and stops at the first
// frame it cannot store.
TEST_P(RemovedDirectory, EndsAtTheNextFrameWithoutRecreatingIt) {
    const RemovedCase &c = GetParam();
#ifdef _WIN32
    (void)c;
    GTEST_SKIP() << "Windows keeps the directory a run holds from being removed "
                    "(SwapMidRunChangesNothing and the unit tests check that)";
#endif
    skip_run_invariants("the directory is removed under the run: the case checks the run itself "
                        "once the frames saved before are back in their place");
    sim::add_camera({});
    if (c.while_writing) {
        before_frame(c.failing, [] { before_frame_rename = remove_output_directory; });
    } else {
        before_frame(c.failing, remove_output_directory);
    }
    RunResult run = run_tool();
    before_frame_rename = nullptr;

    EXPECT_FALSE(fs::exists(fs::symlink_status(output_dir()))) << "directory recreated";
    fs::remove_all(output_dir());
    fs::rename(removed_to(), output_dir()); // the frames saved before, for the invariants
    expect_stopped_at(run, c.failing, ENOENT);
    expect_run_invariants(run);
}

using SwappedDirectory = SimRunTest;

// Whoever may write to the directory above the output directory can swap the output directory
// for a link between two frames. Such a directory is refused before the device gets any command,
// as one others may write to is.
TEST_F(SwappedDirectory, LinkPutInItsPlaceThroughAParentOthersMayWriteTo) {
#ifdef _WIN32
    GTEST_SKIP() << "mode bits are POSIX's";
#else
    const fs::path parent = output_dir().parent_path();
    const fs::path elsewhere = parent / "elsewhere";
    fs::create_directory(elsewhere);
    chmod(parent.c_str(), 0777);
    sim::add_camera({});
    before_frame(3, [&] {
        fs::rename(output_dir(), removed_to());
        fs::create_directory_symlink(elsewhere, output_dir());
    });
    RunResult run = run_tool();
    chmod(parent.c_str(), 0755);

    EXPECT_TRUE(test_files::entries(elsewhere).empty()) << "frames went through the link";
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "refusing output directory " + output_dir().string() + ": " +
                           parent.string() + " is writable by group or others (mode 0777)\n");
    EXPECT_EQ(sim::calls_of("bulk_transfer").size(), 0u) << "the device got commands";
#endif
}

// Whatever is done to the path once the run holds the directory, the frames keep going into the
// directory that was checked: here it is moved away and a link put in its place mid-run.
TEST_F(SwappedDirectory, SwapMidRunChangesNothing) {
    const fs::path elsewhere = output_dir().parent_path() / "elsewhere";
    fs::create_directory(elsewhere);
    sim::add_camera({});
    skip_run_invariants("the directory is moved away under the run: the case checks the run "
                        "itself once the directory is back in its place");
    std::error_code moved;
    before_frame(3, [&] {
        fs::rename(output_dir(), removed_to(), moved);
        if (!moved)
            fs::create_directory_symlink(elsewhere, output_dir());
    });
    RunResult run = run_tool();

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(test_files::entries(elsewhere).empty()) << "frames went through the link";
#ifdef _WIN32
    // Held without delete sharing, the directory cannot even be moved while the run lasts.
    EXPECT_TRUE(moved) << "a directory the run holds was moved";
#else
    ASSERT_FALSE(moved) << moved.message();
    EXPECT_EQ(test_files::entries(removed_to()).size(), 45u);
    fs::remove(output_dir());
    fs::rename(removed_to(), output_dir());
#endif
    expect_run_invariants(run);
}

// A parent that everyone may write to but whose sticky bit keeps them from renaming the output
// directory, as /tmp is, is fine.
TEST_F(SwappedDirectory, AParentSharedLikeTmpIsFine) {
#ifdef _WIN32
    GTEST_SKIP() << "mode bits are POSIX's";
#else
    const fs::path parent = output_dir().parent_path();
    chmod(parent.c_str(), 01777);
    sim::add_camera({});
    RunResult run = run_tool();
    chmod(parent.c_str(), 0755);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
#endif
}

INSTANTIATE_TEST_SUITE_P(MidRun, RemovedDirectory, testing::ValuesIn(removed_cases),
                         test_files::CaseName());

#ifndef _WIN32
// Root writes into a directory whatever its mode: the capabilities that let it are put out of
// effect for one scope (still permitted, so they can be taken back).
class WithoutAccessOverride {
  public:
    WithoutAccessOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
        memcpy(lowered, saved_, sizeof(lowered));
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutAccessOverride() {
        if (lowered_)
            syscall(SYS_capset, &header_, saved_);
    }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3] = {};
    bool lowered_ = false;
};
#endif

using ReadOnlyDirectory = SimRunTest;

// The owner takes write permission away from the output directory between two frames.
TEST_F(ReadOnlyDirectory, ModeWithoutWriteEndsTheRunAtTheNextFrame) {
#ifdef _WIN32
    GTEST_SKIP() << "mode bits are POSIX's";
#else
    sim::add_camera({});
    RunResult run;
    {
        WithoutAccessOverride as_any_user;
        before_frame(3, [] { chmod(output_dir().c_str(), 0500); });
        run = run_tool();
        chmod(output_dir().c_str(), 0700);
    }
    expect_stopped_at(run, 3, EACCES);
#endif
}

// The file system under the output directory turns read-only between two frames.
TEST_F(ReadOnlyDirectory, ReadOnlyRemountEndsTheRunAtTheNextFrame) {
#ifdef _WIN32
    GTEST_SKIP() << "no bind mounts on Windows";
#else
    const std::string dir = output_dir().string();
    ScopedMount bind(dir, dir.c_str(), nullptr, MS_BIND, "");
    if (bind.error() != 0)
        GTEST_SKIP() << "cannot bind-mount here: " << strerror(bind.error());
    sim::add_camera({});
    int remount_error = 0;
    before_frame(10, [&] {
        if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            remount_error = errno;
    });
    RunResult run = run_tool();
    ASSERT_EQ(remount_error, 0) << strerror(remount_error);
    expect_stopped_at(run, 10, EROFS);
#endif
}

#ifndef _WIN32
struct UnwritableCase {
    const char *name;
    test_files::Unwritable how;
};

const UnwritableCase unwritable_cases[] = {
    {"read_only_mount", test_files::Unwritable::read_only_mount},
    {"immutable", test_files::Unwritable::immutable},
    {"append_only", test_files::Unwritable::append_only},
};

class UnwritableFromTheStart : public SimRunTest,
                               public testing::WithParamInterface<UnwritableCase> {};

// Nothing can be stored, though owner and mode are right: the run says so, the device is closed
// without a command, nothing is left in the directory (an append-only one kept the first frame's
// temporary file of every run), and the exit status is 2.
TEST_P(UnwritableFromTheStart, DeviceClosedWithoutAnyCommand) {
    const UnwritableCase &c = GetParam();
    RunResult run;
    {
        test_files::ScopedUnwritable unwritable(output_dir().string(), c.how);
        if (!unwritable.skip_reason().empty())
            GTEST_SKIP() << unwritable.skip_reason();
        ASSERT_EQ(unwritable.error(), 0) << strerror(unwritable.error());
        sim::add_camera({});
        run = run_tool();
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot write to output directory " + output_dir().string() + ": " +
                           test_files::unwritable_reason(c.how) + "\n");
    EXPECT_EQ(describe(sim::calls()), OPENED_AND_CLOSED);
    EXPECT_TRUE(test_files::entries(output_dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Directories, UnwritableFromTheStart, testing::ValuesIn(unwritable_cases),
                         test_files::CaseName());
#endif

// A directory standing under a temporary file's name (made by hand, or by a program that took the
// output directory for its own) is never removed. Under f00.tmp it is found when the directory is
// prepared, before the device gets a command, and the message names it; under a later frame's
// temporary name, that frame's save fails and the run ends there.
TEST_F(SimRunTest, ADirectoryUnderTheFirstTemporaryNameIsNamedBeforeAnyCommand) {
    fs::create_directory(output_dir() / "f00.tmp");
    sim::add_camera({});
    RunResult run = run_tool();

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot write to output directory " + output_dir().generic_string() + ": " +
                           strerror(EISDIR) + " (a directory is named f00.tmp)\n");
    EXPECT_EQ(describe(sim::calls()), OPENED_AND_CLOSED);
    EXPECT_TRUE(fs::is_directory(output_dir() / "f00.tmp"));
}

struct DirectoryInTheWayCase {
    const char *name;
    const char *entry;    // the directory's name
    std::string err_tail; // what follows the "cannot save" line
};

const DirectoryInTheWayCase directory_in_the_way_cases[] = {
    {"temporary_name", "f05.tmp", ""},
    {"frame_name", "f05.bin",
     "note: f05 in " + output_dir().generic_string() + " is from an earlier run\n"},
};

class DirectoryInTheWay : public SimRunTest,
                          public testing::WithParamInterface<DirectoryInTheWayCase> {};

TEST_P(DirectoryInTheWay, EndsTheRunAtThatFrame) {
    const DirectoryInTheWayCase &c = GetParam();
    fs::create_directory(output_dir() / c.entry);
    sim::add_camera({});
    RunResult run = run_tool();

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cannot save " + (output_dir() / frame_name(5)).generic_string() + ": " +
                           strerror(EISDIR) + "\n" + c.err_tail);
    EXPECT_EQ(saved_counters(run.out).size(), 5u);
    EXPECT_TRUE(fs::is_directory(output_dir() / c.entry));
}

INSTANTIATE_TEST_SUITE_P(LaterFrame, DirectoryInTheWay,
                         testing::ValuesIn(directory_in_the_way_cases), test_files::CaseName());

// A run killed mid-frame leaves its temporary file; the next run clears every one, also those
// beyond its own last frame, and leaves the earlier run's frames beyond it alone.
TEST_F(SimRunTest, TemporaryFilesOfAKilledRunAreCleared) {
    const Bytes older(promised::FRAME_FILE_SIZE, 0x5A);
    for (int i = 0; i < 40; i++)
        test_files::write_file(output_dir() / test_files::frame_name(i), older);
    test_files::write_file(output_dir() / "f40.tmp", Bytes(1000, 0x11)); // killed writing f40
    test_files::write_file(output_dir() / "f01.tmp", Bytes(10, 0x22));   // and a still older one
    sim::add_camera(camera_spec("f*3"));
    RunResult run = run_tool();

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(saved_counters(run.out).size(), 3u);
    std::set<std::string> left;
    for (int i = 0; i < 40; i++)
        left.insert(test_files::frame_name(i));
    EXPECT_EQ(test_files::entries(output_dir()), left);
    EXPECT_EQ(test_files::read_file(output_dir() / "f39.bin"), older);
}

} // namespace
