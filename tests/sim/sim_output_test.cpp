// SPDX-License-Identifier: MIT
// Whole runs: the output directory (created when missing, refused when unsafe) and frame files that
// cannot be written.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "case_name.h"

#include "file_size_limit.h"
#include "promised.h"
#include "sim_fixture.h"
#include "windows_links.h"

#ifndef _WIN32
// Runs after every unlinkat() in this executable, the tool's included, when set: lets a test act
// in the moment between the tool removing a name and creating it again, as another user could.
std::function<void(const char *name)> after_unlink;

extern "C" int unlinkat(int dirfd, const char *name, int flags) {
    int result = static_cast<int>(syscall(SYS_unlinkat, dirfd, name, flags));
    if (after_unlink) {
        int saved = errno;
        after_unlink(name);
        errno = saved;
    }
    return result;
}
#endif

namespace {

using namespace sim_fixture;
using test_files::entries;
using test_files::output_dir;
using test_files::read_file;
using test_files::write_file;

using OutputTest = SimRunTest;

// What the refused run says of a lock held by this test process: on Linux its program and pid
// (from /proc/locks), elsewhere nobody in particular.
std::string held_by_this_process() {
#ifdef __linux__
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    return "held by " + comm + " (pid " + std::to_string(getpid()) + ")";
#else
    return "another process holds its lock";
#endif
}

#ifdef _WIN32
// Windows has no owners and mode bits in this sense: the cases about them are skipped there, before
// these could be called.
int chown(const wchar_t *, int, int) {
    errno = ENOSYS;
    return -1;
}
int chmod(const wchar_t *, int) {
    errno = ENOSYS;
    return -1;
}
#else
unsigned mode_of(const fs::path &path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process's umask for one scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }

  private:
    mode_t saved_;
};
#endif

TEST_F(OutputTest, MissingDirectoryAndParentAreCreatedPrivate) {
    fs::remove_all(output_dir().parent_path());
    sim::add_camera({});
    RunResult run;
    {
#ifndef _WIN32
        Umask open_umask(0); // the modes must come from the tool, not from the umask
#endif
        run = run_tool();
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
#ifndef _WIN32 // Windows: no mode bits; the folders inherit their parent's access list
    EXPECT_EQ(mode_of(output_dir()), 0700u);
    EXPECT_EQ(mode_of(output_dir().parent_path()), 0700u);
#endif
}

struct RefusedCase {
    const char *name;
    std::function<void()> setup; // spoils the output directory
    std::string reason;          // standard error after the directory's name
    bool needs_root = false;
    std::function<void()> cleanup = [] {}; // undoes what the setup did outside the test's folder
};

fs::path parent() {
    return output_dir().parent_path();
}

#ifndef _WIN32
// Where a planted link in place of the parent leads: a private directory of the right name.
fs::path planted_parent() {
    return parent().string() + "_planted";
}
#endif

fs::path elsewhere() {
    return output_dir().parent_path() / "elsewhere";
}

#ifndef _WIN32
// A directory that everyone may write to, without the sticky bit that would keep them from
// renaming what others put in it.
fs::path shared_dir() {
    return parent().string() + "_shared";
}

// Puts a link owned by `owner` where the parent of the output directory is, leading to `target`.
void parent_becomes_link_to(const fs::path &target, uid_t owner) {
    fs::remove_all(parent());
    fs::create_directory_symlink(target, parent());
    EXPECT_EQ(lchown(parent().c_str(), owner, owner), 0) << strerror(errno);
}
#endif

#ifdef _WIN32
// The kind as the system names it: wine shows a Unix link (which stands for the junction there) as
// a reparse point of no kind.
const std::string link_reason =
    test_files::under_wine() ? ": is a reparse point" : ": is a junction";
#else
const char link_reason[] = ": is a symbolic link";
#endif

void replace_with_link_to(const fs::path &target) {
    fs::remove_all(output_dir());
#ifdef _WIN32
    ASSERT_EQ(test_files::make_link(output_dir(), target, test_files::LinkKind::Junction), "");
#else
    fs::create_symlink(target, output_dir());
#endif
}

const RefusedCase refused_cases[] = {
    {"link_to_own_private_directory",
     [] {
         fs::create_directory(elsewhere());
         fs::permissions(elsewhere(), fs::perms::owner_all);
         replace_with_link_to(elsewhere());
     },
     link_reason},
    {"dangling_link", [] { replace_with_link_to(elsewhere()); }, link_reason},
    {"group_writable", [] { chmod(output_dir().c_str(), 0770); },
     ": writable by group or others (mode 0770)"},
    {"other_writable", [] { chmod(output_dir().c_str(), 0702); },
     ": writable by group or others (mode 0702)"},
    {"shared_like_tmp", [] { chmod(output_dir().c_str(), 01777); },
     ": writable by group or others (mode 1777)"},
    {"regular_file",
     [] {
         fs::remove_all(output_dir());
         write_file(output_dir(), {1, 2, 3});
     },
     std::string(": ") + strerror(ENOTDIR)},
    {"foreign_owner", [] { EXPECT_EQ(chown(output_dir().c_str(), 1, 1), 0) << strerror(errno); },
     ": owned by uid 1, not by uid 0", true},
    // Whoever holds a directory above ours could swap ours for a link once it has been checked.
    {"parent_of_another_user",
     [] { EXPECT_EQ(chown(parent().c_str(), 1, 1), 0) << strerror(errno); },
     ": " + parent().string() + " is owned by uid 1", true},
    {"parent_writable_by_others", [] { chmod(parent().c_str(), 0777); },
     ": " + parent().string() + " is writable by group or others (mode 0777)"},
#ifndef _WIN32
    // A link above the output directory is followed only when root or the user owns it, and then
    // where it leads is checked as if it were on the path: here a directory open to everyone.
    {"parent_is_own_link_into_a_shared_directory",
     [] {
         fs::remove_all(shared_dir());
         fs::create_directories(shared_dir() / output_dir().filename());
         fs::permissions(shared_dir() / output_dir().filename(), fs::perms::owner_all);
         chmod(shared_dir().c_str(), 0777);
         parent_becomes_link_to(shared_dir(), geteuid());
     },
     ": " + shared_dir().string() + " is writable by group or others (mode 0777)", false,
     [] { fs::remove_all(shared_dir()); }},
    // Another user's link: not followed at all, so nothing is created where it leads.
    {"parent_is_link_of_another_user",
     [] {
         fs::remove_all(planted_parent());
         fs::create_directories(planted_parent());
         parent_becomes_link_to(planted_parent(), 1);
     },
     ": " + parent().string() + " is a symbolic link owned by uid 1", true,
     [] {
         EXPECT_TRUE(entries(planted_parent()).empty()) << "created through the planted link";
         fs::remove_all(planted_parent());
     }},
    // The same link planted in a directory shared like /tmp: the sticky bit protects what is
    // there, not a name that another user took first.
    {"link_of_another_user_in_a_sticky_directory",
     [] {
         chmod(parent().parent_path().c_str(), 01777);
         fs::remove_all(planted_parent());
         fs::create_directories(planted_parent());
         parent_becomes_link_to(planted_parent(), 1);
     },
     ": " + parent().string() + " is a symbolic link owned by uid 1", true,
     [] {
         chmod(parent().parent_path().c_str(), 0755);
         EXPECT_TRUE(entries(planted_parent()).empty()) << "created through the planted link";
         fs::remove_all(planted_parent());
     }},
#endif
    // Root writes anywhere, but a directory its owner made read-only says "not here".
    {"without_owner_write", [] { chmod(output_dir().c_str(), 0500); },
     ": not writable and searchable by its owner (mode 0500)"},
    {"without_owner_search", [] { chmod(output_dir().c_str(), 0600); },
     ": not writable and searchable by its owner (mode 0600)"},
};

class RefusedDirectory : public SimRunTest, public testing::WithParamInterface<RefusedCase> {};

// An output directory another user could have planted or can write into is not used: one line
// names it and the reason, the device is closed without a single command, and the exit status is 2.
TEST_P(RefusedDirectory, DeviceClosedWithoutAnyCommand) {
    const RefusedCase &c = GetParam();
#ifdef _WIN32
    if (c.reason.find("uid") != std::string::npos || c.reason.find("mode") != std::string::npos)
        GTEST_SKIP() << "owners and mode bits are POSIX's";
    if (std::string(c.name) == "dangling_link" && test_files::under_wine())
        GTEST_SKIP() << "wine shows a dangling link as no file at all, Windows as a reparse point";
#else
    if (c.needs_root && geteuid() != 0)
        GTEST_SKIP() << "giving a directory away needs root";
#endif
    c.setup();
    sim::add_camera({});
    RunResult run = run_tool();
    c.cleanup();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "refusing output directory " + output_dir().string() + c.reason + "\n");
    EXPECT_EQ(describe(sim::calls()), OPENED_AND_CLOSED);
    if (fs::is_directory(elsewhere())) {
        EXPECT_TRUE(entries(elsewhere()).empty()) << "wrote through the link";
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere())));
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, RefusedDirectory, testing::ValuesIn(refused_cases),
                         test_files::CaseName());

#ifndef _WIN32
// A link above the output directory that the user owns, leading to a private directory, is
// followed: the frames go where it leads.
TEST_F(OutputTest, OwnLinkAboveToAPrivateDirectoryIsFollowed) {
    const fs::path target = parent().string() + "_target";
    fs::remove_all(target);
    fs::create_directories(target / output_dir().filename());
    fs::permissions(target / output_dir().filename(), fs::perms::owner_all);
    parent_becomes_link_to(target, geteuid());
    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(entries(target / output_dir().filename()).size(), 45u);
    // The fixture holds the run to its invariants, read through the link as a user would
    fs::remove_all(target);
}

// One run per directory: while another program holds the directory's lock, a run says so (naming
// it: not "another usb_series run"), closes the device without a command, and exits 2. Nothing in
// the directory is touched.
TEST_F(OutputTest, DirectoryLockedByAnotherProgramIsRefused) {
    skip_run_invariants("the other program's live temporary file stays in the directory, as it "
                        "must, and the invariants take every temporary file for the tool's");
    write_file(output_dir() / "f00.tmp", {1, 2, 3}); // the other run's live temporary file
    int other_run = open(output_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other_run, 0);
    ASSERT_EQ(flock(other_run, LOCK_EX | LOCK_NB), 0);
    sim::add_camera({});
    RunResult run = run_tool();
    close(other_run);

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot lock output directory " + output_dir().string() + ": " +
                           held_by_this_process() + "\n");
    EXPECT_EQ(describe(sim::calls()), OPENED_AND_CLOSED);
    EXPECT_EQ(read_file(output_dir() / "f00.tmp"), (Bytes{1, 2, 3}));
}

// The same, against another usb_series process: named with its pid; the lock is the system's, not
// the process's, and goes with it.
TEST_F(OutputTest, DirectoryLockedByAnotherRunIsRefusedUntilItEnds) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) { // the other run: holds the lock until killed
        prctl(PR_SET_NAME, "usb_series");
        int fd = open(output_dir().c_str(), O_RDONLY | O_DIRECTORY);
        char ok = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    sim::add_camera({});
    RunResult refused = run_tool();
    kill(other, SIGKILL); // dies without a word: the lock must go with it
    waitpid(other, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "cannot lock output directory " + output_dir().string() +
                               ": another usb_series run (pid " + std::to_string(other) +
                               ") is using it\n");
    EXPECT_EQ(sim::calls_of("bulk_transfer").size(), 0u);

    sim::reset();
    sim::add_camera(camera_spec("f*3"));
    RunResult after = run_tool();
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(saved_counters(after.out).size(), 3u);
}
#endif

// One run per directory, on every platform: a second run that starts while the first is capturing
// (another camera, another terminal) is refused, and the first goes on undisturbed.
TEST_F(OutputTest, SecondRunDuringAFirstIsRefused) {
    RunResult second;
    std::vector<std::string> second_violations;
    sim::add_camera({});
    sim::on_call(
        "bulk_transfer", 5,
        [&] {
            sim::isolated([&] {
                sim::add_camera({});
                second = run_tool();
                second_violations = run_invariants::run_violations(second);
            });
        },
        camera::EP_FRAME);
    RunResult first = run_tool();

    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "cannot lock output directory " + output_dir().string() + ": " +
                              held_by_this_process() + "\n");
    EXPECT_EQ(second_violations, std::vector<std::string>{});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(saved_counters(first.out).size(), 45u);
}

TEST_F(OutputTest, DirectoryThatCannotBeCreatedIsReported) {
    fs::remove_all(output_dir().parent_path());
    write_file(output_dir().parent_path(), {0}); // a file where a parent directory should be
    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot create output directory " + output_dir().string() + ": " +
                           strerror(ENOTDIR) + "\n");
    EXPECT_EQ(sim::calls_of("bulk_transfer").size(), 0u);
    fs::remove(output_dir().parent_path());
}

// Lowers the file size limit from the moment arm() is called until the end of the scope; writes
// past it then fail with EFBIG (the tool ignores SIGXFSZ).
class FailedWrite : public SimRunTest, public testing::WithParamInterface<int> {};

// The disk fills up before frame N: the run stops capturing there, says so on standard error, and
// still takes the device through its shutdown. Frames saved before stay, and so does the earlier
// run's file of frame N.
TEST_P(FailedWrite, EndsCaptureKeepsEarlierFramesAndShutsDown) {
    const int failing = GetParam();
    const std::string name = test_files::frame_name(failing);
    const Bytes older(1000, 0x5A);
    write_file(output_dir() / name, older);

    sim::add_camera({}); // every read a frame: frame N comes with read N + 1
    FileSizeLimit limit;
#ifdef SIGXFSZ
    signal(SIGXFSZ, SIG_IGN); // in case the limit bites before the tool ignores the signal
#endif
    sim::on_call(
        "bulk_transfer", failing + 1, [&limit] { limit.arm(20000); }, camera::EP_FRAME);
    RunResult run = run_tool();
    limit.arm(RLIM_INFINITY);

    EXPECT_EQ(run.status, 2);
    // The earlier run's file stays, and the series is mixed: said too.
    EXPECT_EQ(run.err, "cannot save " + (output_dir() / name).generic_string() + ": " +
                           strerror(EFBIG) + "\nnote: " + name.substr(0, 3) + " in " +
                           output_dir().string() + " is from an earlier run\n");
    EXPECT_EQ(saved_counters(run.out).size(), static_cast<size_t>(failing));
    EXPECT_EQ(transfers(camera::EP_FRAME).size(), static_cast<size_t>(failing + 1))
        << "capture went on";
    EXPECT_EQ(read_file(output_dir() / name), older);
    if (failing == 10) {
        EXPECT_EQ(lines(run.out).back(), "  FFC(1) at frame 10");
    }
}

INSTANTIATE_TEST_SUITE_P(AtFrame, FailedWrite, testing::Values(0, 3, 10, 44));

// A stop requested while the frame that then cannot be saved comes in: both are said, and the
// failed save keeps its exit status.
TEST_F(SimRunTest, AStopDuringASaveThatFailsIsSaidToo) {
    write_file(output_dir() / "f03.bin", Bytes(1000, 0x5A));
    sim::add_camera({});
    FileSizeLimit limit;
#ifdef SIGXFSZ
    signal(SIGXFSZ, SIG_IGN);
#endif
    sim::on_call(
        "bulk_transfer", 4,
        [&limit] {
            limit.arm(20000);
            sim::signal_now(SIGINT);
        },
        camera::EP_FRAME);
    RunResult run = run_tool();
    limit.arm(RLIM_INFINITY);
    EXPECT_EQ(run.status, 2);
#ifdef _WIN32
    const char *name = "Ctrl-C";
#else
    const char *name = "SIGINT";
#endif
    EXPECT_EQ(
        lines(run.err),
        (std::vector<std::string>{
            "cannot save " + (output_dir() / "f03.bin").generic_string() + ": " + strerror(EFBIG),
            std::string("interrupted by ") + name + ": 3 frames saved",
            "note: f03 in " + output_dir().string() + " is from an earlier run"}));
}

// Files an earlier run left: those this run writes are replaced (a link among them replaced, not
// followed, a stale temporary file removed), the others stay as they were.
TEST_F(OutputTest, EarlierRunsFilesReplacedOrLeftAlone) {
    const fs::path victim = output_dir().parent_path() / "victim";
    const Bytes victim_bytes(100, 0x42);
    write_file(victim, victim_bytes);
    write_file(output_dir() / "f00.bin", Bytes(50000, 0x11));
#ifdef _WIN32
    std::string error =
        test_files::make_link(output_dir() / "f01.bin", victim, test_files::LinkKind::SymbolicLink);
    if (!error.empty())
        GTEST_SKIP() << "no symbolic link to a file here: " << error;
#else
    fs::create_symlink(victim, output_dir() / "f01.bin");
#endif
    write_file(output_dir() / "f02.tmp", Bytes(10, 0x22));
    for (int i = 3; i < 6; i++)
        write_file(output_dir() / test_files::frame_name(i),
                   Bytes(promised::FRAME_FILE_SIZE, static_cast<uint8_t>(i)));

    sim::add_camera(camera_spec("f*3"));
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    // The fixture holds the run to its invariants: f00..f02 are this run's frames, f03..f05
    // untouched
    EXPECT_EQ(saved_counters(run.out).size(), 3u);
    EXPECT_EQ(read_file(victim), victim_bytes);
    EXPECT_EQ(entries(output_dir()), (std::set<std::string>{"f00.bin", "f01.bin", "f02.bin",
                                                            "f03.bin", "f04.bin", "f05.bin"}));
}

// Another user plants a link under the temporary name right after the tool cleared it: the tool
// must not write through it. It reports the frame as not saved and leaves the link's target alone.
TEST_F(OutputTest, LinkPlantedInTheRaceIsNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "the tool removes files with DeleteFileA here, which this test cannot follow";
#else
    skip_run_invariants("another user's link stands in the directory after the run: the case "
                        "checks the run itself once it is gone");
    const fs::path victim = output_dir().parent_path() / "victim";
    const Bytes victim_bytes(100, 0x42);
    write_file(victim, victim_bytes);
    const fs::path temp = output_dir() / "f01.tmp";
    write_file(temp, {1, 2, 3}); // stale, so the tool has to remove the name before creating it
    after_unlink = [&](const char *name) {
        if (fs::path(name).filename() == temp.filename() && !fs::exists(fs::symlink_status(temp)))
            fs::create_symlink(victim, temp);
    };
    sim::add_camera(camera_spec("f*3"));
    RunResult run = run_tool();
    after_unlink = nullptr;

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cannot save " + (output_dir() / "f01.bin").string() + ": " +
                           strerror(EEXIST) + "\n");
    EXPECT_EQ(read_file(victim), victim_bytes);
    EXPECT_FALSE(fs::exists(output_dir() / "f01.bin"));
    fs::remove(temp); // the other user's link, not the tool's to clean up
    expect_run_invariants(run);
    EXPECT_EQ(saved_counters(run.out).size(), 1u);
#endif
}

} // namespace
