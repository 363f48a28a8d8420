// SPDX-License-Identifier: MIT
// A POSIX build that fixed no output directory, as the Debian package is built: each user's frames
// go to usb_series-UID/series in /tmp, UID the real user id; a name another account took there
// first is refused, naming its owner, before the camera gets a command. The whole runs are made
// by other user ids than the test's (root only), in forked processes, in the real /tmp.
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "message_catalogue.h"
#include "output_directory.h"
#include "sim_fixture.h"

namespace {

using namespace sim_fixture;

std::string user_dir(unsigned long uid) {
    return "/tmp/usb_series-" + std::to_string(uid);
}

std::string series_of(unsigned long uid) {
    return user_dir(uid) + "/series";
}

// --- Where the directory is ---

// /tmp, whatever TMPDIR says: cron, su and sudo hand the tool different environments, and the
// frames of one user must be in one place.
TEST(UserDirectory, IsNamedByTheRealUserIdInTmp) {
    const char *old = getenv("TMPDIR");
    std::string saved = old != nullptr ? old : "";
    setenv("TMPDIR", "/var/tmp/elsewhere", 1);
    char path[PATH_BUFFER_SIZE] = "";
    char reason[512] = "";
    int error = find_output_directory(path, reason, sizeof(reason));
    if (old != nullptr)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(error, 0) << reason;
    EXPECT_EQ(std::string(path), series_of(getuid()));
}

struct InCase {
    const char *name;
    std::string temp;
    int error;
    std::string said; // the directory, or the reason
};

// "/usb_series-4294967294/series/f44.bin" is 37 bytes: a temporary directory of 90 fits.
const std::string FITS = "/" + std::string(89, 'a');
const char LONGEST_NAME[] = "usb_series-4294967294/series";

const InCase in_cases[] = {
    {"tmp", "/tmp", 0, "/tmp/usb_series-4294967294/series"},
    {"longest_that_fits", FITS, 0, FITS + "/usb_series-4294967294/series"},
    {"one_byte_too_long", FITS + "a", ENAMETOOLONG,
     "the temporary folder " + FITS + "a is too long: frame paths such as " + FITS +
         "a/usb_series-4294967294/series/f44.bin (128 bytes) must fit in 127 bytes"},
    {"relative", "tmp", EINVAL, "the temporary folder tmp is not an absolute path"},
};

class OutputDirectoryIn : public testing::TestWithParam<InCase> {};

// The check that a directory found when the tool runs goes through, with the longest user id.
TEST_P(OutputDirectoryIn, FitsOrIsRefused) {
    const InCase &c = GetParam();
    char path[PATH_BUFFER_SIZE] = "";
    char reason[1024] = "";
    int error = output_directory_in(c.temp.c_str(), LONGEST_NAME, path, reason, sizeof(reason));
    EXPECT_EQ(error, c.error) << reason;
    EXPECT_EQ(error == 0 ? std::string(path) : std::string(reason), c.said);
}

INSTANTIATE_TEST_SUITE_P(Temp, OutputDirectoryIn, testing::ValuesIn(in_cases),
                         test_files::CaseName());

// --- Whole runs as other users ---

// What a run in a forked process made: as run_tool() has it, and the library calls.
struct ChildRun {
    int status = -1;
    std::string out, err, calls;
};

void put(int fd, const std::string &text) {
    size_t size = text.size();
    if (write(fd, &size, sizeof(size)) != static_cast<ssize_t>(sizeof(size)) ||
        write(fd, text.data(), size) != static_cast<ssize_t>(size))
        _exit(3);
}

bool get(int fd, std::string *text) {
    size_t size = 0;
    if (read(fd, &size, sizeof(size)) != static_cast<ssize_t>(sizeof(size)))
        return false;
    text->assign(size, '\0');
    for (size_t at = 0; at < size;) {
        ssize_t n = read(fd, &(*text)[at], size - at);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Runs the tool (one camera attached) with `args` in a process whose real user id is `real` and
// effective one `effective`, as a user started it.
ChildRun run_as(uid_t real, uid_t effective, const std::vector<std::string> &args = {}) {
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(real, real, real) != 0 ||
            setresuid(real, effective, effective) != 0)
            _exit(2);
        sim::reset();
        sim::add_camera({});
        RunResult run = run_tool(args);
        std::string calls;
        for (const std::string &call : describe(sim::calls()))
            calls += call + "\n";
        put(channel[1], std::to_string(run.status));
        put(channel[1], run.out);
        put(channel[1], run.err);
        put(channel[1], calls);
        _exit(0);
    }
    close(channel[1]);
    ChildRun result;
    std::string status;
    bool got = get(channel[0], &status) && get(channel[0], &result.out) &&
               get(channel[0], &result.err) && get(channel[0], &result.calls);
    close(channel[0]);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    EXPECT_TRUE(got && WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0)
        << "the child ended with " << child_status;
    if (got)
        result.status = std::stoi(status);
    return result;
}

std::string joined(const std::vector<std::string> &calls) {
    std::string text;
    for (const std::string &call : calls)
        text += call + "\n";
    return text;
}

struct Stat {
    unsigned mode = 0;
    unsigned long uid = ULONG_MAX;
};

Stat stat_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned long>(st.st_uid)};
}

// Two user ids nobody has (a test of its own per process, so that parallel runs do not meet), and
// their directories cleared before and after.
class OtherUsers : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "running as another user needs root";
        struct stat tmp;
        if (stat("/tmp", &tmp) != 0 || tmp.st_uid != 0 || (tmp.st_mode & 01777) != 01777)
            GTEST_SKIP() << "/tmp is not shared as a system's is (root's, mode 1777)";
        victim_ = 3900000000u + static_cast<uid_t>(getpid() % 100000) * 2;
        other_ = victim_ + 1;
        clear();
    }
    void TearDown() override {
        if (victim_ != 0)
            clear();
    }
    void clear() {
        fs::remove_all(user_dir(victim_));
        fs::remove_all(user_dir(other_));
        fs::remove_all(planted());
    }
    // Somewhere the other account owns, where a planted link could lead.
    std::string planted() const { return "/tmp/usb_series_planted_" + std::to_string(victim_); }

    uid_t victim_ = 0; // runs the tool
    uid_t other_ = 0;  // plants names in /tmp
};

// Each user's run makes their own directory, private (0700, theirs), and --help names it; another
// user's directory beside it and the old shared name, which anyone could take, change nothing.
TEST_F(OtherUsers, EachUserCapturesIntoTheirOwnDirectory) {
    // Taken by someone (left alone when it is there: a source build's default directory is in it):
    // the name no run of such a build uses.
    bool made = fs::create_directory("/tmp/usb_series");
    ChildRun help = run_as(victim_, victim_, {"--help"});
    EXPECT_NE(help.out.find("\n  " + series_of(victim_) + "\n(your own, named by your user id)."),
              std::string::npos)
        << help.out;

    ChildRun first = run_as(victim_, victim_);
    ChildRun second = run_as(other_, other_);
    for (const ChildRun *run : {&first, &second}) {
        EXPECT_EQ(run->status, 0) << run->err;
        EXPECT_EQ(run->err, "");
        EXPECT_EQ(saved_counters(run->out).size(), 45u);
    }
    for (uid_t uid : {victim_, other_}) {
        for (const std::string &dir : {user_dir(uid), series_of(uid)}) {
            Stat st = stat_of(dir);
            EXPECT_EQ(st.uid, static_cast<unsigned long>(uid)) << dir;
            EXPECT_EQ(st.mode, 0700u) << dir;
        }
        EXPECT_EQ(test_files::entries(series_of(uid)).size(), 45u) << series_of(uid);
    }
    if (made)
        fs::remove("/tmp/usb_series");
}

// A set-user-id start (real and effective ids differ): the directory is the real user's.
TEST_F(OtherUsers, TheRealUserIdNamesTheDirectory) {
    ChildRun help = run_as(victim_, 0, {"--help"});
    EXPECT_NE(help.out.find("\n  " + series_of(victim_) + "\n"), std::string::npos) << help.out;
}

// What stands at `path` and below it (links not followed): each path with its type, a line each.
std::string tree(const std::string &path) {
    std::error_code ec;
    fs::file_status top = fs::symlink_status(path, ec);
    if (!fs::exists(top))
        return "";
    std::string text = path + " " + std::to_string(static_cast<int>(top.type())) + "\n";
    if (fs::is_directory(top))
        for (const auto &entry : fs::recursive_directory_iterator(path, ec))
            text += entry.path().string() + " " +
                    std::to_string(static_cast<int>(entry.symlink_status().type())) + "\n";
    return text;
}

struct PlantedCase {
    const char *name;
    // Puts something of uid `other` at `at` (the victim's usb_series-UID); `planted` is the other
    // account's own folder, where a link may lead.
    std::function<void(const std::string &at, const std::string &planted, uid_t other)> plant;
    std::string reason; // after "DIR: /tmp/usb_series-UID", with OTHER for the other uid
};

void chown_or_fail(const std::string &path, uid_t owner) {
    EXPECT_EQ(lchown(path.c_str(), owner, owner), 0) << path << ": " << strerror(errno);
}

const PlantedCase planted_cases[] = {
    {"directory",
     [](const std::string &at, const std::string &, uid_t other) {
         fs::create_directories(at + "/series");
         chmod((at + "/series").c_str(), 0700);
         chown_or_fail(at + "/series", other);
         chown_or_fail(at, other);
     },
     " is owned by uid OTHER"},
    // Made for the victim, with every right: still the other account's, which could swap what is
    // in it.
    {"directory_open_to_all",
     [](const std::string &at, const std::string &, uid_t other) {
         fs::create_directory(at);
         chmod(at.c_str(), 0777);
         chown_or_fail(at, other);
     },
     " is owned by uid OTHER"},
    {"link_to_their_folder",
     [](const std::string &at, const std::string &planted, uid_t other) {
         fs::create_directories(planted);
         chown_or_fail(planted, other);
         fs::create_directory_symlink(planted, at);
         chown_or_fail(at, other);
     },
     " is a symbolic link owned by uid OTHER"},
    {"file",
     [](const std::string &at, const std::string &, uid_t other) {
         test_files::write_file(at, {1});
         chown_or_fail(at, other);
     },
     " is owned by uid OTHER"},
};

class PlantedName : public OtherUsers, public testing::WithParamInterface<PlantedCase> {};

// Whatever another account put at the victim's name in /tmp is refused in one line that names
// it and its owner; the camera was opened and closed without a command, exit status 2, and
// nothing was made in what was planted.
TEST_P(PlantedName, IsRefusedNamingItsOwner) {
    const PlantedCase &c = GetParam();
    c.plant(user_dir(victim_), planted(), other_);
    const std::string before = tree(user_dir(victim_)) + tree(planted());
    ChildRun run = run_as(victim_, victim_);

    std::string reason = c.reason;
    reason.replace(reason.find("OTHER"), 5, std::to_string(other_));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "refusing output directory " + series_of(victim_) + ": " +
                           user_dir(victim_) + reason + "\n");
    EXPECT_EQ(message_catalogue::unlisted(run.err), std::vector<std::string>{});
    EXPECT_EQ(run.calls, joined(OPENED_AND_CLOSED));
    EXPECT_EQ(tree(user_dir(victim_)) + tree(planted()), before) << "made something in it";
}

INSTANTIATE_TEST_SUITE_P(Tmp, PlantedName, testing::ValuesIn(planted_cases),
                         test_files::CaseName());

} // namespace
