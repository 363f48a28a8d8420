// SPDX-License-Identifier: MIT
// The platform unit against the real file system: on Linux, and under wine for the Windows half.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Each test works in a directory of its own under the system's temporary directory.
class Platform : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir = fs::temp_directory_path() /
              ("usb_series_platform_" + std::to_string(random()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string at(const std::string &relative) const { return (dir / relative).string(); }

    fs::path dir;
};

// Opens `path` as a run's output directory; the reason goes into `reason` on failure.
int open_dir(const std::string &path, OutputDirectory *held, DirectoryFailure *failure,
             std::string *reason = nullptr) {
    char text[512] = "";
    int error = open_output_directory(path.c_str(), held, failure, text, sizeof(text));
    if (reason != nullptr)
        *reason = text;
    return error;
}

TEST_F(Platform, OpenOutputDirectoryCreatesEveryMissingComponent) {
    const char *cases[] = {
        "a/b/c",   // forward slashes
        "d//e/f/", // doubled and trailing separators
#ifdef _WIN32
        "g\\h\\i", // Windows' own separators
        "j/k\\l",  // both kinds in one path
#endif
    };
    for (const char *relative : cases) {
        SCOPED_TRACE(relative);
        std::string path = dir.generic_string() + "/" + relative;
        OutputDirectory held;
        DirectoryFailure failure;
        std::string reason;
        ASSERT_EQ(0, open_dir(path, &held, &failure, &reason)) << reason;
        EXPECT_TRUE(fs::is_directory(path));
        close_output_directory(&held);
    }
}

TEST_F(Platform, OpenOutputDirectoryKeepsAnExistingDirectoryAndItsFiles) {
    fs::create_directories(at("series"));
    write_all(at("series/f00.bin"), "earlier run");

    OutputDirectory held;
    DirectoryFailure failure;
    EXPECT_EQ(0, open_dir(at("series"), &held, &failure));
    close_output_directory(&held);
    EXPECT_EQ("earlier run", read_all(at("series/f00.bin")));
}

// A file where a directory should be: above the output directory it stops the creation, as the
// output directory itself it is refused; either way the file stays as it was.
TEST_F(Platform, OpenOutputDirectoryStopsAtAFileInTheWay) {
    write_all(at("plain"), "not a directory");
    struct Case {
        const char *relative;
        DirectoryFailure failure;
    } cases[] = {{"plain/series", DirectoryFailure::create},
                 {"plain/usb_series/series", DirectoryFailure::create},
                 {"plain", DirectoryFailure::refuse}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relative);
        OutputDirectory held;
        DirectoryFailure failure;
        std::string reason;
        EXPECT_EQ(ENOTDIR, open_dir(at(c.relative), &held, &failure, &reason));
        EXPECT_EQ(c.failure, failure);
        EXPECT_EQ(strerror(ENOTDIR), reason);
    }
    EXPECT_EQ("not a directory", read_all(at("plain")));
}

// One run per directory: a second lock on it is refused while the first is held, and the
// directory is free again once the first lets go.
TEST_F(Platform, LockOutputDirectoryLetsOneHolderAtATime) {
    OutputDirectory first, second;
    DirectoryFailure failure;
    ASSERT_EQ(0, open_dir(at("series"), &first, &failure));
    ASSERT_EQ(0, open_dir(at("series"), &second, &failure));
    EXPECT_EQ(0, lock_output_directory(&first));
    EXPECT_EQ(EWOULDBLOCK, lock_output_directory(&second));
    close_output_directory(&first);
    EXPECT_EQ(0, lock_output_directory(&second));
    close_output_directory(&second);
}

#ifdef __linux__
// A lock the run cannot take is named after its holder, as /proc/locks shows it: this process,
// with its program's name and pid; a directory nobody locked has no holder.
TEST_F(Platform, LockHolderNamesTheProgramAndPid) {
    OutputDirectory first, second;
    DirectoryFailure failure;
    ASSERT_EQ(0, open_dir(at("series"), &first, &failure));
    ASSERT_EQ(0, open_dir(at("series"), &second, &failure));
    char program[64] = "";
    long pid = 0;
    EXPECT_EQ(ENOENT, lock_holder(&second, program, sizeof(program), &pid));
    ASSERT_EQ(0, lock_output_directory(&first));
    ASSERT_EQ(EWOULDBLOCK, lock_output_directory(&second));
    EXPECT_EQ(0, lock_holder(&second, program, sizeof(program), &pid));
    std::string comm = read_all("/proc/self/comm");
    EXPECT_EQ(program + std::string("\n"), comm);
    EXPECT_EQ(pid, static_cast<long>(getpid()));
    close_output_directory(&first);
    EXPECT_EQ(ENOENT, lock_holder(&second, program, sizeof(program), &pid));
    close_output_directory(&second);
}
#endif

#ifndef _WIN32
// The udev hint asks whether the rule is in any of udev's rule directories: a file of that name in
// one of them, whichever, and not one of another name or in another directory.
TEST_F(Platform, FileInAnyDirectoryLooksInEachDirectoryGiven) {
    fs::create_directories(dir / "etc");
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "elsewhere");
    const std::string etc = at("etc"), lib = at("lib"), missing = at("missing");
    const char *const dirs[] = {missing.c_str(), etc.c_str(), lib.c_str()};
    const char rule[] = "60-usb-series.rules";
    EXPECT_FALSE(file_in_any_directory(dirs, 3, rule));
    write_all(dir / "elsewhere" / rule, "");
    write_all(dir / "lib" / "59-other.rules", "");
    EXPECT_FALSE(file_in_any_directory(dirs, 3, rule));
    write_all(dir / "lib" / rule, "");
    EXPECT_TRUE(file_in_any_directory(dirs, 3, rule));
    EXPECT_FALSE(file_in_any_directory(dirs, 2, rule)); // lib not among them
    write_all(dir / "etc" / rule, "");
    EXPECT_TRUE(file_in_any_directory(dirs, 2, rule));
}
#endif

// The file operations of a run, on the directory it holds.
class HeldPlatform : public Platform {
  protected:
    void SetUp() override {
        Platform::SetUp();
        DirectoryFailure failure;
        held_path = dir.generic_string(); // the handle keeps a pointer to its path
        ASSERT_EQ(0, open_dir(held_path, &held, &failure));
    }
    void TearDown() override {
        close_output_directory(&held);
        Platform::TearDown();
    }

    std::string held_path;
    OutputDirectory held{};
};

TEST_F(HeldPlatform, CreateFileRefusesAnExistingPath) {
    write_all(at("taken"), "earlier");
    fs::create_directories(at("folder"));

    int fd = -1;
    EXPECT_EQ(EEXIST, create_file(&held, "taken", &fd));
    EXPECT_EQ("earlier", read_all(at("taken")));
    EXPECT_NE(0, create_file(&held, "folder", &fd));
    EXPECT_TRUE(fs::is_directory(at("folder")));
}

TEST_F(HeldPlatform, WriteFileStoresEveryByteUnchanged) {
    // Every byte value, "\n", "\r\n" and Ctrl-Z among them, in a body larger than any one buffer
    // of the C runtime: a text-mode file would grow or stop early.
    std::string body;
    for (int i = 0; i < 300000; i++)
        body += static_cast<char>(i * 7 % 256);
    body += "\n\r\n\x1a";

    int fd = -1;
    ASSERT_EQ(0, create_file(&held, "f00.tmp", &fd));
    EXPECT_EQ(0, write_file(fd, body.data(), body.size()));
    EXPECT_EQ(0, write_file(fd, body.data(), 0));
    EXPECT_EQ(0, close_file(fd));
    EXPECT_EQ(body.size(), fs::file_size(at("f00.tmp")));
    EXPECT_TRUE(read_all(at("f00.tmp")) == body);
}

TEST_F(HeldPlatform, ReplaceFileReplacesAnExistingFile) {
    write_all(at("f00.tmp"), "new frame");
    write_all(at("f00.bin"), "frame of an earlier run, longer than the new one");

    EXPECT_EQ(0, replace_file(&held, "f00.tmp", "f00.bin"));
    EXPECT_EQ("new frame", read_all(at("f00.bin")));
    EXPECT_FALSE(fs::exists(at("f00.tmp")));
}

TEST_F(HeldPlatform, ReplaceFileMovesToAFreeNameAndReportsAMissingSource) {
    write_all(at("f01.tmp"), "frame");

    EXPECT_EQ(0, replace_file(&held, "f01.tmp", "f01.bin"));
    EXPECT_EQ("frame", read_all(at("f01.bin")));
    EXPECT_EQ(ENOENT, replace_file(&held, "f01.tmp", "f01.bin"));
    EXPECT_EQ("frame", read_all(at("f01.bin")));
}

TEST_F(HeldPlatform, RemoveFileRemovesAFileAndTakesAMissingOneForDone) {
    write_all(at("f02.tmp"), "stale");
    fs::create_directories(at("folder"));

    EXPECT_EQ(0, remove_file(&held, "f02.tmp"));
    EXPECT_FALSE(fs::exists(at("f02.tmp")));
    EXPECT_EQ(0, remove_file(&held, "f02.tmp"));
    EXPECT_EQ(0, remove_file(&held, "f03.tmp"));
    EXPECT_NE(0, remove_file(&held, "folder"));
    EXPECT_TRUE(fs::is_directory(at("folder")));
}

#ifdef _WIN32
// A frame file that a viewer holds open, whatever it shares: this system cannot replace or remove
// it (Windows' POSIX-semantics rename could, where the viewer shares deletion; wine has no such
// rename), and the tool must say that another program uses it ("the file is in use by another
// program"), not "Permission denied", which would send the user looking at permissions.
TEST_F(HeldPlatform, AFileHeldOpenByAnotherProgramIsInUse) {
    for (DWORD share :
         {DWORD{0}, DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE(share);
        write_all(at("f00.bin"), "shown in a viewer");
        write_all(at("f00.tmp"), "new frame");
        HANDLE viewer = CreateFileA(at("f00.bin").c_str(), GENERIC_READ, share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, viewer);

        EXPECT_EQ(EBUSY, replace_file(&held, "f00.tmp", "f00.bin"));
        EXPECT_EQ(EBUSY, remove_file(&held, "f00.bin"));
        EXPECT_STREQ(file_error_text(EBUSY), "the file is in use by another program");

        CloseHandle(viewer);
        EXPECT_EQ(0, replace_file(&held, "f00.tmp", "f00.bin"));
        EXPECT_EQ("new frame", read_all(at("f00.bin")));
    }
}

// A read-only frame file of an earlier run is replaced, and a read-only stale temporary file
// removed: the user made them read-only, not the tool, and the names are the tool's.
TEST_F(HeldPlatform, ReadOnlyFilesAreReplacedAndRemoved) {
    write_all(at("f00.bin"), "an earlier frame, made read-only");
    write_all(at("f00.tmp"), "new frame");
    write_all(at("f01.tmp"), "stale");
    for (const char *name : {"f00.bin", "f01.tmp"})
        ASSERT_TRUE(SetFileAttributesA(at(name).c_str(), FILE_ATTRIBUTE_READONLY));

    EXPECT_EQ(0, replace_file(&held, "f00.tmp", "f00.bin"));
    EXPECT_EQ("new frame", read_all(at("f00.bin")));
    EXPECT_EQ(0, remove_file(&held, "f01.tmp"));
    EXPECT_FALSE(fs::exists(at("f01.tmp")));
}
#else
// A link planted where a file is about to be written must neither be followed nor be written
// through.
TEST_F(HeldPlatform, LinksAreNeverFollowed) {
    write_all(at("target"), "someone else's file");
    fs::create_symlink(at("target"), at("f00.tmp"));
    fs::create_symlink(at("target"), at("f00.bin"));
    fs::create_symlink(at("nowhere"), at("f01.tmp"));
    write_all(at("f02.tmp"), "new frame");

    int fd = -1;
    EXPECT_EQ(EEXIST, create_file(&held, "f00.tmp", &fd));
    EXPECT_EQ(EEXIST, create_file(&held, "f01.tmp", &fd));
    EXPECT_FALSE(fs::exists(at("nowhere")));

    EXPECT_EQ(0, replace_file(&held, "f02.tmp", "f00.bin"));
    EXPECT_FALSE(fs::is_symlink(at("f00.bin")));
    EXPECT_EQ("new frame", read_all(at("f00.bin")));
    EXPECT_EQ("someone else's file", read_all(at("target")));

    // Nor is one that stands where the output directory should be.
    fs::create_directories(at("real"));
    fs::create_directory_symlink(at("real"), at("series"));
    OutputDirectory through_link;
    DirectoryFailure failure;
    std::string reason;
    EXPECT_EQ(ELOOP, open_dir(at("series"), &through_link, &failure, &reason));
    EXPECT_EQ(DirectoryFailure::refuse, failure);
    EXPECT_EQ("is a symbolic link", reason);
}
#endif

TEST(PlatformPause, PausesForAboutTheTimeAsked) {
    // A lower bound only, and a loose one: Windows' Sleep keeps to its timer tick, and a busy
    // machine may make the pause as long as it likes.
    auto start = std::chrono::steady_clock::now();
    pause_ms(100);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(75));
}

} // namespace
