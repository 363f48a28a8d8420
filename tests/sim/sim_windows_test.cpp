// SPDX-License-Identifier: MIT
// Whole runs of the Windows build only: links in the output directory's path, its owner and
// access list, frame files that another program holds open, files of an earlier run replaced
// under their names, and the console's events. The cases that both platforms share are in the
// other sim_*_test.cpp files.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

// windows.h first: the others need its types.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include "case_name.h"

#include "platform.h"
#include "promised.h"
#include "sim_fixture.h"
#include "windows_links.h"

namespace {

using namespace sim_fixture;
using test_files::entries;
using test_files::LinkKind;
using test_files::output_dir;
using test_files::read_file;
using test_files::write_file;

using WindowsRunTest = SimRunTest;

// A link planted at the output directory or above it; it leads to a directory that holds a
// directory of the right name, so going through it would work.
struct LinkCase {
    const char *name;
    LinkKind kind;
    bool at_parent; // the link stands in place of the output directory's parent
};

const LinkCase link_cases[] = {
    {"symbolic_link_at_directory", LinkKind::SymbolicLink, false},
    {"junction_at_parent", LinkKind::Junction, true},
    {"symbolic_link_at_parent", LinkKind::SymbolicLink, true},
};

class ReparsePoint : public SimRunTest, public testing::WithParamInterface<LinkCase> {
  protected:
    void TearDown() override { test_files::remove_links(planted().parent_path()); }
    static fs::path planted() { return output_dir().parent_path().string() + "_planted"; }
};

// A junction or symbolic link that the frame files would go through is refused before the device
// gets a command: one line, exit 2, nothing written where the link leads.
TEST_P(ReparsePoint, RefusedBeforeAnyCommand) {
    const LinkCase &c = GetParam();
    const fs::path link = c.at_parent ? output_dir().parent_path() : output_dir();
    const fs::path target = c.at_parent ? planted() : planted() / output_dir().filename();
    fs::remove_all(planted());
    fs::create_directories(planted() / output_dir().filename());
    fs::remove_all(link);
    std::string error = test_files::make_link(link, target, c.kind);
    if (!error.empty())
        GTEST_SKIP() << "cannot make the link here: " << error;

    sim::add_camera({});
    RunResult run = run_tool();
    test_files::remove_link(link);

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string where = c.at_parent ? output_dir().parent_path().string() + " " : "";
    // The kind as the system names it: wine shows a Unix link as a reparse point of no kind.
    const std::string kind = test_files::under_wine()       ? "a reparse point"
                             : c.kind == LinkKind::Junction ? "a junction"
                                                            : "a symbolic link";
    EXPECT_EQ(run.err, "refusing output directory " + output_dir().string() + ": " + where + "is " +
                           kind + "\n");
    EXPECT_EQ(sim::calls_of("bulk_transfer").size(), 0u) << "the device got commands";
    std::vector<std::string> written;
    for (const auto &entry : fs::recursive_directory_iterator(planted()))
        if (!entry.is_directory())
            written.push_back(entry.path().string());
    EXPECT_TRUE(written.empty()) << "wrote through the link: " << written[0];
    fs::remove_all(planted());
}

INSTANTIATE_TEST_SUITE_P(Links, ReparsePoint, testing::ValuesIn(link_cases),
                         test_files::CaseName());

// The pauses between two tries of a rename: the only pauses of a run that are not the promised
// ones.
size_t retry_pauses() {
    size_t n = 0;
    for (const sim::Call &c : sim::calls_of("nanosleep")) {
        uint64_t us = static_cast<uint64_t>(c.value);
        n += us != promised::PAUSE_BEFORE_BEGIN_US && us != promised::PAUSE_AFTER_BEGIN_US &&
             us != promised::PAUSE_AFTER_FFC_US && us != promised::PAUSE_BEFORE_END_US;
    }
    return n;
}

// An open handle on a file, as another program has it.
class HeldFile {
  public:
    HeldFile(const fs::path &path, DWORD share)
        : handle_(CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;
    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // What the holder reads from the start of the file.
    Bytes read(size_t size) const {
        Bytes bytes(size);
        DWORD got = 0;
        SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
        ReadFile(handle_, bytes.data(), static_cast<DWORD>(size), &got, nullptr);
        bytes.resize(got);
        return bytes;
    }

  private:
    HANDLE handle_;
};

// Another program holding a file open: lock_probe.exe --hold, beside this executable. It holds
// the file until this object goes.
class HolderProcess {
  public:
    HolderProcess(const fs::path &path, DWORD share) {
        SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
        HANDLE ready_read = nullptr, ready_write = nullptr, hold_read = nullptr;
        if (!CreatePipe(&ready_read, &ready_write, &inherited, 0) ||
            !CreatePipe(&hold_read, &hold_write_, &inherited, 0))
            return;
        SetHandleInformation(ready_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(hold_write_, HANDLE_FLAG_INHERIT, 0);
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + (fs::path(self).parent_path() / L"lock_probe.exe").wstring() +
                            L"\" --hold \"" + path.wstring() + L"\" " + std::to_wstring(share);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = hold_read;
        startup.hStdOutput = ready_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &process)) {
            process_ = process.hProcess;
            CloseHandle(process.hThread);
        }
        CloseHandle(hold_read);
        CloseHandle(ready_write);
        char ready = 0;
        DWORD got = 0;
        open_ = process_ != nullptr && ReadFile(ready_read, &ready, 1, &got, nullptr) && got == 1 &&
                ready == '1';
        CloseHandle(ready_read);
    }
    ~HolderProcess() {
        CloseHandle(hold_write_); // its standard input ends: it lets go and exits
        if (process_ != nullptr) {
            WaitForSingleObject(process_, 10000);
            CloseHandle(process_);
        }
    }
    HolderProcess(const HolderProcess &) = delete;
    HolderProcess &operator=(const HolderProcess &) = delete;
    bool open() const { return open_; }

  private:
    HANDLE hold_write_ = nullptr;
    HANDLE process_ = nullptr;
    bool open_ = false;
};

// A viewer that has f05.bin open, in this process or in another: where the frame cannot replace
// it, the run says that another program uses the file (not "Permission denied"), ends there with
// exit 2, still shuts the device down, and leaves the viewer's file as it was (an earlier run's,
// as the closing note says) and no temporary file. A viewer that shares deletion does not stop
// Windows' POSIX-semantics rename: the run goes on, and the viewer keeps the earlier frame (wine
// has no such rename).
struct ViewerCase {
    const char *name;
    DWORD share;
    bool another_process;
};

const ViewerCase viewer_cases[] = {
    {"shares_nothing", 0, false},
    {"shares_reading", FILE_SHARE_READ, false},
    {"shares_reading_and_writing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    {"shares_deletion", FILE_SHARE_READ | FILE_SHARE_DELETE, false},
    {"another_process_shares_reading", FILE_SHARE_READ, true},
    {"another_process_shares_deletion", FILE_SHARE_READ | FILE_SHARE_DELETE, true},
};

class HeldFrameFile : public SimRunTest, public testing::WithParamInterface<ViewerCase> {};

TEST_P(HeldFrameFile, SaidToBeInUseOrReplacedUnderTheViewer) {
    const ViewerCase &c = GetParam();
    const fs::path held_path = output_dir() / "f05.bin";
    const Bytes older(promised::FRAME_FILE_SIZE, 0x5A);
    write_file(held_path, older);
    std::unique_ptr<HeldFile> viewer;
    std::unique_ptr<HolderProcess> holder;
    if (c.another_process) {
        holder = std::make_unique<HolderProcess>(held_path, c.share);
        ASSERT_TRUE(holder->open()) << "lock_probe.exe --hold did not open the file";
    } else {
        viewer = std::make_unique<HeldFile>(held_path, c.share);
        ASSERT_TRUE(viewer->open());
    }

    sim::add_camera({});
    RunResult run = run_tool();
    // The fixture holds the run to its invariants: the shutdown sequence among them
    if (viewer != nullptr) {
        EXPECT_EQ(viewer->read(older.size() + 1), older);
    }
    viewer.reset(); // the file is let go: its name shows what a new reader gets
    holder.reset();
    EXPECT_EQ(entries(output_dir()).count("f05.tmp"), 0u);
    if ((c.share & FILE_SHARE_DELETE) && !test_files::under_wine()) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(saved_counters(run.out).size(), 45u);
        return;
    }
    EXPECT_EQ(run.status, 2);
    // The viewer's f05.bin is the earlier run's, and stays: the note says so.
    EXPECT_EQ(run.err, "cannot save " + held_path.generic_string() +
                           ": the file is in use by another program\nnote: f05 in " +
                           output_dir().generic_string() + " is from an earlier run\n");
    EXPECT_EQ(read_file(held_path), older);
    EXPECT_EQ(saved_counters(run.out).size(), 5u);
    EXPECT_EQ(transfers(camera::EP_FRAME).size(), 6u) << "capture went on";
    EXPECT_GT(retry_pauses(), 0u) << "gave up at the first refusal";
}

INSTANTIATE_TEST_SUITE_P(Viewers, HeldFrameFile, testing::ValuesIn(viewer_cases),
                         test_files::CaseName());

// An argument typed at a Windows console reaches the tool in the ANSI code page, where an em dash
// is one byte (0x97 in Windows-1252): a pasted "—help" is refused as its UTF-8 form is, before
// a capture could replace the last run's files, and shown as typed (in UTF-8 to a file), not as
// that byte.
TEST_F(WindowsRunTest, ATypesetDashInTheAnsiCodePageIsRefused) {
    char dash[8] = {};
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u2014", 1, dash, sizeof(dash),
                                nullptr, &lossy);
    if (n <= 0 || lossy || GetACP() == CP_UTF8)
        GTEST_SKIP() << "the ANSI code page " << GetACP() << " has no em dash of its own";
    sim::add_camera({});
    std::string argument = std::string(dash, static_cast<size_t>(n)) + "help";
    RunResult run = run_tool({argument});
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unknown option '\xE2\x80\x94help' (usage: usb_series [-h | --help] "
                       "[-V | --version])\n");
    EXPECT_TRUE(sim::calls().empty());
}

// Read-only files under the tool's names (the user protected an earlier series, or a copy tool
// kept the attribute): the frame replaces fNN.bin, a stale fNN.tmp is removed, the run goes on.
TEST_F(WindowsRunTest, ReadOnlyFilesOfAnEarlierRunAreReplaced) {
    const Bytes older(promised::FRAME_FILE_SIZE, 0x11);
    for (const char *name : {"f05.bin", "f07.tmp"}) {
        write_file(output_dir() / name, older);
        ASSERT_TRUE(
            SetFileAttributesW((output_dir() / name).wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    }

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The fixture holds the run to its invariants: f05.bin holds this run's frame, no f07.tmp is
    // left
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
}

// An antivirus still holds f05.tmp, whose deletion is pending: the name cannot be made again until
// it lets go. The creation is tried again, as a rename is, and goes through once it does.
TEST_F(WindowsRunTest, ADeletePendingTemporaryFileIsWaitedFor) {
    if (test_files::under_wine())
        GTEST_SKIP() << "wine 8.0 keeps no name pending deletion: it opens as any file, and "
                        "creating it says that it exists";
    const fs::path temp = output_dir() / "f05.tmp";
    write_file(temp, Bytes(10, 0x22));
    HANDLE scanner = CreateFileW(temp.wstring().c_str(), GENERIC_READ | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO pending{TRUE}; // the name stays until the handle closes
    ASSERT_TRUE(
        SetFileInformationByHandle(scanner, FileDispositionInfo, &pending, sizeof(pending)));
    // Lets go at the second pause that finds the name still taken.
    int waits = 0;
    for (int nth = 1; nth <= 12; nth++)
        sim::on_call("nanosleep", nth, [&] {
            if (scanner != nullptr && retry_pauses() > 0 && ++waits == 2) {
                CloseHandle(scanner);
                scanner = nullptr;
            }
        });

    sim::add_camera({});
    RunResult run = run_tool();
    if (scanner != nullptr)
        CloseHandle(scanner);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(scanner, nullptr) << "the name was never found pending";
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
}

// An indexer or antivirus that opens f05.bin for a moment: the rename is tried again after a short
// pause, and goes through once the file is let go; the run goes on as if nothing had happened.
TEST_F(WindowsRunTest, AFrameFileOpenForAMomentIsReplacedOnceLetGo) {
    const fs::path held_path = output_dir() / "f05.bin";
    write_file(held_path, Bytes(promised::FRAME_FILE_SIZE, 0x5A));
    auto scanner = std::make_unique<HeldFile>(held_path, FILE_SHARE_READ);
    ASSERT_TRUE(scanner->open());
    // Lets go at the second pause that finds f05.tmp waiting: two refused tries.
    int waits = 0;
    for (int nth = 1; nth <= 12; nth++)
        sim::on_call("nanosleep", nth, [&] {
            if (scanner != nullptr && fs::exists(output_dir() / "f05.tmp") && ++waits == 2)
                scanner.reset();
        });

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(scanner, nullptr) << "the rename was never refused";
    // The fixture holds the run to its invariants: f05.bin holds this run's frame
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
    EXPECT_EQ(retry_pauses(), 2u);
}

// Files of an earlier run are replaced under their names (MoveFileEx), never written into: a second
// name of an earlier file (a hard link, as a backup may keep) still gives the old frame, while
// every frame file's name gives this run's.
TEST_F(WindowsRunTest, EarlierRunsFilesReplacedUnderTheirNames) {
    const Bytes older(promised::FRAME_FILE_SIZE, 0x11);
    for (int i = 0; i < 45; i++)
        write_file(output_dir() / test_files::frame_name(i), older);
    const fs::path backup = output_dir().parent_path() / "f03_backup.bin";
    ASSERT_TRUE(CreateHardLinkW(backup.wstring().c_str(),
                                (output_dir() / "f03.bin").wstring().c_str(), nullptr));

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The fixture holds the run to its invariants: every frame file holds this run's frame
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
    EXPECT_EQ(read_file(backup), older);
    EXPECT_EQ(entries(output_dir()).size(), 45u);
}

// The hook for whole runs that press Ctrl-C: SetConsoleCtrlHandler() in the test executable
// registers with the simulation, and an event goes to the latest handler on a thread of its own.
// This keeps the hook itself honest; the runs that press Ctrl-C are in sim_report_test.cpp and the
// fault matrix.
DWORD handler_thread = 0;
DWORD handled_type = 0;
BOOL WINAPI take_event(DWORD type) {
    handler_thread = GetCurrentThreadId();
    handled_type = type;
    return TRUE;
}

TEST_F(WindowsRunTest, ConsoleEventReachesTheRegisteredHandler) {
    EXPECT_FALSE(sim::console_event(CTRL_C_EVENT)) << "taken with no handler registered";
    ASSERT_TRUE(SetConsoleCtrlHandler(take_event, TRUE));
    EXPECT_TRUE(sim::console_event(CTRL_BREAK_EVENT));
    EXPECT_EQ(handled_type, static_cast<DWORD>(CTRL_BREAK_EVENT));
    EXPECT_NE(handler_thread, GetCurrentThreadId());
    EXPECT_EQ(sim::console_handlers().size(), 1u);
    ASSERT_TRUE(SetConsoleCtrlHandler(take_event, FALSE));
    EXPECT_FALSE(sim::console_event(CTRL_C_EVENT));
}

// A run started in a new process group (start /b, a launcher, an IDE) inherits Ctrl-C ignored: the
// tool turns it back on, so Ctrl-C stops it cleanly as from any console.
TEST_F(WindowsRunTest, CtrlCStopsARunStartedInANewProcessGroup) {
    ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE)); // as CREATE_NEW_PROCESS_GROUP leaves it
    sim::add_camera({});
    sim::raise_signal("bulk_transfer", 3, SIGINT, camera::EP_FRAME);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 130);
    const size_t saved = saved_counters(run.out).size();
    EXPECT_LT(saved, 45u);
    EXPECT_EQ(run.err, "interrupted by Ctrl-C: " + std::to_string(saved) + " frames saved\n");
}

// Another account's hold on a folder, made the way the system at hand allows: under wine, whose
// owners and access lists are the Unix owner and mode bits, with chown and chmod; on Windows with
// the folder's security descriptor. Returns an empty string, or why it cannot be made here.
std::string let_everyone_write(const fs::path &folder) {
    if (test_files::under_wine())
        return test_files::run_unix({"chmod", "0777", test_files::unix_path(folder)}) == 0
                   ? ""
                   : "chmod failed";
    PSID everyone = nullptr;
    ConvertStringSidToSidA("S-1-1-0", &everyone);
    EXPLICIT_ACCESSA access{};
    access.grfAccessPermissions = FILE_ADD_FILE | FILE_DELETE_CHILD;
    access.grfAccessMode = GRANT_ACCESS;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = static_cast<LPSTR>(everyone);
    PACL old_acl = nullptr, new_acl = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    std::string path = folder.string();
    DWORD error = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, &old_acl, nullptr, &security);
    if (error == ERROR_SUCCESS)
        error = SetEntriesInAclA(1, &access, old_acl, &new_acl);
    if (error == ERROR_SUCCESS)
        error = SetNamedSecurityInfoA(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, new_acl, nullptr);
    LocalFree(new_acl);
    LocalFree(security);
    LocalFree(everyone);
    return error == ERROR_SUCCESS ? ""
                                  : "cannot change the access list: error " + std::to_string(error);
}

std::string give_to_another_account(const fs::path &folder) {
    if (test_files::under_wine()) // wine shows another Unix user's folder as Anonymous's
        return test_files::run_unix({"chown", "nobody", test_files::unix_path(folder)}) == 0
                   ? ""
                   : "chown needs root";
    return "giving a folder away needs the restore privilege";
}

struct GuardCase {
    const char *name;
    bool at_parent; // the parent of the output directory, a folder on the way
    std::string (*change)(const fs::path &);
    const char *said; // the reason, after "D: " and, at the parent, "PARENT "
};

const GuardCase guard_cases[] = {
    {"writable_by_everyone", false, let_everyone_write,
     "writable by Everyone (S-1-1-0) (access mask 0x"},
    // Wine shows another Unix user's folder as Anonymous Logon's; the user is named too.
    {"owned_by_another", false, give_to_another_account,
     "owned by NT AUTHORITY\\ANONYMOUS LOGON (S-1-5-7), not by "},
    {"parent_writable_by_everyone", true, let_everyone_write,
     "lets Everyone (S-1-1-0) remove what is in it (access mask 0x"},
    {"parent_owned_by_another", true, give_to_another_account,
     "is owned by NT AUTHORITY\\ANONYMOUS LOGON (S-1-5-7)\n"},
};

class GuardedDirectory : public SimRunTest, public testing::WithParamInterface<GuardCase> {
  protected:
    void TearDown() override {
        if (test_files::under_wine()) // back to the user, so the next case can remove it
            test_files::run_unix({"sh", "-c",
                                  "chown -R $(id -u) " +
                                      test_files::unix_path(output_dir().parent_path()) +
                                      " && chmod -R u+rwx,go-w " +
                                      test_files::unix_path(output_dir().parent_path())});
    }
};

// A directory that another account owns or may write, or a folder on the way that another account
// owns or may empty, is refused before the device gets a command: one line naming the account,
// exit 2, nothing written.
TEST_P(GuardedDirectory, RefusedBeforeAnyCommand) {
    const GuardCase &c = GetParam();
    const fs::path folder = c.at_parent ? output_dir().parent_path() : output_dir();
    std::string error = c.change(folder);
    if (!error.empty())
        GTEST_SKIP() << error;

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::string where = c.at_parent ? folder.string() + " " : "";
    const std::string start = "refusing output directory " + output_dir().string() + ": " + where;
    EXPECT_EQ(run.err.rfind(start + c.said, 0), 0u) << run.err;
    EXPECT_EQ(sim::calls_of("bulk_transfer").size(), 0u) << "the device got commands";
    EXPECT_TRUE(entries(output_dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Guards, GuardedDirectory, testing::ValuesIn(guard_cases),
                         test_files::CaseName());

// The folders a run creates are the user's alone: a protected access list with one entry, the
// user's (wine, which keeps no access lists, shows the mode the tool's list became: the owner's
// and SYSTEM's full control, nothing for anyone else).
TEST_F(WindowsRunTest, FoldersTheRunCreatesAreTheUsersAlone) {
    fs::remove_all(output_dir().parent_path());
    sim::add_camera({});
    RunResult run = run_tool();
    ASSERT_EQ(run.status, 0) << run.err;

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } me;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, &me, sizeof(me), &size));
    CloseHandle(token);
    for (const fs::path &folder : {output_dir().parent_path(), output_dir()}) {
        SCOPED_TRACE(folder.string());
        PACL acl = nullptr;
        PSECURITY_DESCRIPTOR security = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoA(folder.string().c_str(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                                        &security),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(acl, nullptr);
        for (DWORD i = 0; i < acl->AceCount; i++) {
            ACCESS_ALLOWED_ACE *ace = nullptr;
            ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void **>(&ace)));
            PSID account = &ace->SidStart;
            bool system = test_files::under_wine() && IsWellKnownSid(account, WinLocalSystemSid);
            EXPECT_TRUE(EqualSid(account, me.user.User.Sid) || system) << "entry " << i;
        }
        if (!test_files::under_wine()) {
            SECURITY_DESCRIPTOR_CONTROL control = 0;
            DWORD revision = 0;
            GetSecurityDescriptorControl(security, &control, &revision);
            EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits from the folder above";
            EXPECT_EQ(acl->AceCount, 1u);
        }
        LocalFree(security);
    }
}

// libusb's WinUSB backend sends no SET_CONFIGURATION: WinUSB works in the configuration Windows
// chose when it bound the driver, a request for that one succeeds at once and any other fails with
// NOT_SUPPORTED. This camera would hold every SET_CONFIGURATION it got (5 s each, and unconfigured
// after, on Linux); under WinUSB it gets none, and the run goes through in the configuration
// Windows chose. Configuration 2's refusal is unsaid, as ever; configuration 1's is said, with why.
struct WinUsbCase {
    const char *name;
    int active;   // the configuration Windows chose
    int status_2; // what the tool gets for configuration 2, then 1
    int status_1;
    std::vector<std::string> err;
};

const WinUsbCase winusb_cases[] = {
    {"windows_chose_1", 1, LIBUSB_ERROR_NOT_SUPPORTED, 0, {}},
    {"windows_chose_2",
     2,
     0,
     LIBUSB_ERROR_NOT_SUPPORTED,
     {"cannot set configuration 1: Operation not supported or unimplemented on this platform "
      "(LIBUSB_ERROR_NOT_SUPPORTED); WinUSB keeps configuration 2, the one Windows chose"}},
};

class WinUsbConfiguration : public SimRunTest, public testing::WithParamInterface<WinUsbCase> {};

TEST_P(WinUsbConfiguration, NeverReachesTheCamera) {
    const WinUsbCase &c = GetParam();
    sim::winusb_configuration(c.active);
    camera::DeviceSpec device_spec;
    device_spec.held_controls = {{camera::HeldControl::Request::SetConfiguration, 0}};
    const camera::Camera &cam = sim::add_camera(device_spec);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.err), c.err);
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
    const std::vector<sim::Call> configurations = sim::calls_of("set_configuration");
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(configurations[0].value, 2);
    EXPECT_EQ(configurations[0].status, c.status_2);
    EXPECT_EQ(configurations[1].value, 1);
    EXPECT_EQ(configurations[1].status, c.status_1);
    for (const sim::Call &call : configurations)
        EXPECT_EQ(call.end_us, call.time_us) << "waited for the camera";
    for (const camera::Event &e : cam.log())
        EXPECT_NE(e.op, "set_configuration") << "the camera got SET_CONFIGURATION";
}

INSTANTIATE_TEST_SUITE_P(Windows, WinUsbConfiguration, testing::ValuesIn(winusb_cases),
                         test_files::CaseName());

// libusb's Windows backend has no kernel_driver_active (NOT_SUPPORTED), so it cannot tell a
// handle that answers NO_DEVICE from a camera that went: the tool says such a camera disconnected,
// where Linux, told the camera is still there, says it was lost.
TEST_F(WindowsRunTest, NoDeviceFromAListedCameraIsADisconnection) {
    sim::add_camera({});
    sim::inject({"bulk_transfer", 6, camera::EP_FRAME, LIBUSB_ERROR_NO_DEVICE});
    RunResult run = run_tool();
    expect_run_invariants(run);
    const std::vector<std::string> err = lines(run.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err[0], "device disconnected during the capture, 5 frames saved: No such device (it "
                      "may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)");
    const std::vector<sim::Call> asked = sim::calls_of("kernel_driver_active");
    ASSERT_FALSE(asked.empty());
    for (const sim::Call &call : asked)
        EXPECT_EQ(call.status, LIBUSB_ERROR_NOT_SUPPORTED);
}

// libusb answers any failure of WinUsb_ResetPipe with NO_DEVICE: a camera that refuses the
// shutdown's halt clears, or holds one, is said so, and the camera (still listed) is not said gone.
struct ClearHaltCase {
    const char *name;
    camera::DeviceSpec device;
    std::vector<std::string> err;
};

camera::DeviceSpec refusing_clears() {
    camera::DeviceSpec device;
    device.refused_controls = {
        {camera::HeldControl::Request::ClearHalt, camera::EP_COMMAND, LIBUSB_ERROR_PIPE}};
    return device;
}

camera::DeviceSpec holding_clears() {
    camera::DeviceSpec device;
    device.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_COMMAND}};
    return device;
}

const ClearHaltCase clear_halt_cases[] = {
    {"refused",
     refusing_clears(),
     {"shutdown: cannot clear the halt of endpoint 0x03: No such device (it may have been "
      "disconnected) (LIBUSB_ERROR_NO_DEVICE)"}},
    {"held",
     holding_clears(),
     {"shutdown: cannot clear the halt of endpoint 0x03: No such device (it may have been "
      "disconnected) (LIBUSB_ERROR_NO_DEVICE)"}},
};

class FailedClearHalt : public SimRunTest, public testing::WithParamInterface<ClearHaltCase> {};

TEST_P(FailedClearHalt, IsNoDeviceAsLibusbSaysIt) {
    sim::add_camera(GetParam().device);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
    EXPECT_EQ(lines(run.err), GetParam().err);
    expect_run_invariants(run);
    ASSERT_FALSE(sim::calls_of("clear_halt").empty());
    EXPECT_EQ(sim::calls_of("clear_halt")[0].status, LIBUSB_ERROR_NO_DEVICE);
}

INSTANTIATE_TEST_SUITE_P(Windows, FailedClearHalt, testing::ValuesIn(clear_halt_cases),
                         test_files::CaseName());

// The console's close, logoff and shutdown events, as Windows sends them: on a thread of their
// own, to the handler the tool registered; the process ends when the handler returns. (Wine
// cannot send them: a closed terminal or SIGHUP ends a wine process without any event, and
// GenerateConsoleCtrlEvent sends Ctrl-C and Ctrl-Break only. So the test calls the handler.)
class ConsoleEvent {
  public:
    explicit ConsoleEvent(DWORD type) : type_(type) {}
    ~ConsoleEvent() {
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    ConsoleEvent(const ConsoleEvent &) = delete;
    ConsoleEvent &operator=(const ConsoleEvent &) = delete;
    // Sends the event; returns once the tool has taken it for a stop request, or the handler
    // returned.
    void send() {
        handler_ = sim::console_handlers().back();
        thread_ = CreateThread(nullptr, 0, &ConsoleEvent::deliver, this, 0, nullptr);
        while (stop_request() == 0 && !returned_within(1)) {
        }
    }
    bool returned_within(DWORD ms) const {
        return thread_ != nullptr && WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0;
    }
    BOOL taken() const { return taken_; }
    int handles_open_at_return() const { return handles_open_at_return_; }

  private:
    static DWORD WINAPI deliver(void *self) {
        ConsoleEvent *event = static_cast<ConsoleEvent *>(self);
        event->taken_ = event->handler_(event->type_);
        event->handles_open_at_return_ = sim::live_handles();
        return 0;
    }
    DWORD type_;
    sim::ConsoleHandler handler_ = nullptr;
    HANDLE thread_ = nullptr;
    BOOL taken_ = FALSE;
    int handles_open_at_return_ = -1;
};

struct EndingCase {
    const char *name;
    DWORD event;
    int status;
    const char *said;
};

const EndingCase ending_cases[] = {
    {"console_closed", CTRL_CLOSE_EVENT, 129, "the console's close"},
    {"shutdown", CTRL_SHUTDOWN_EVENT, 143, "the system's shutdown"},
};

class SessionEnds : public SimRunTest, public testing::WithParamInterface<EndingCase> {};

// The event lands in the middle of the capture: the handler holds the process until the run has
// taken the camera through its shutdown and closed it, then lets the system end it. Had it not,
// the camera would be left streaming.
TEST_P(SessionEnds, HoldsTheProcessUntilTheCameraIsShutDown) {
    const EndingCase &c = GetParam();
    skip_run_invariants("the stop comes as a console event sent from another thread, which the run "
                        "invariants know nothing of: the case checks the shutdown itself");
    sim::add_camera({});
    ConsoleEvent event(c.event);
    bool held = false;
    sim::on_call(
        "bulk_transfer", 4,
        [&] {
            event.send();
            // The run is in this call: a handler that waits for it cannot have returned.
            held = !event.returned_within(200);
        },
        camera::EP_FRAME);
    RunResult run = run_tool();
    ASSERT_TRUE(event.returned_within(30000)) << "the handler never returned";
    EXPECT_TRUE(held) << "the handler let the process end during the capture";
    EXPECT_EQ(event.taken(), TRUE);
    EXPECT_EQ(event.handles_open_at_return(), 0) << "returned while the device was open";
    EXPECT_EQ(run.status, c.status);
    const size_t saved = saved_counters(run.out).size();
    EXPECT_LT(saved, 45u);
    EXPECT_EQ(run.err, "interrupted by " + std::string(c.said) + ": " + std::to_string(saved) +
                           " frames saved\n");
    // The shutdown, as the run invariants check it after a signal (which knows no console
    // events): both command endpoints cleared, CMD_END the last packet and sent once, the
    // device closed.
    std::vector<std::string> halts;
    for (const sim::Call &call : sim::calls_of("clear_halt"))
        halts.push_back(describe(call));
    EXPECT_EQ(halts, (std::vector<std::string>{"clear_halt #0 03", "clear_halt #0 82"}));
    const std::vector<sim::Call> packets = transfers(camera::EP_COMMAND);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().data, packet(0x74)) << "CMD_END not the last packet";
    EXPECT_EQ(sim::live_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Events, SessionEnds, testing::ValuesIn(ending_cases),
                         test_files::CaseName());

// A service, or a program run as SYSTEM, hears a logoff whenever any user logs off, and is not told
// whose: the run goes on. The handler takes the event at once (the default handler would end the
// process).
TEST_F(WindowsRunTest, ALogoffIsNoStop) {
    sim::add_camera({});
    ConsoleEvent event(CTRL_LOGOFF_EVENT);
    bool returned = false;
    sim::on_call(
        "bulk_transfer", 4,
        [&] {
            event.send();
            returned = event.returned_within(30000);
        },
        camera::EP_FRAME);
    RunResult run = run_tool();
    EXPECT_TRUE(returned) << "the handler held the logoff";
    EXPECT_EQ(event.taken(), TRUE) << "left to the default handler, which ends the process";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
}

// The handler's answers, event by event, outside a run (the device already let go, so nothing
// waits): the first request is taken, a second Ctrl-C or Ctrl-Break goes to the default handler,
// which ends the process at once; the close and the shutdown are always held and taken; a logoff
// is taken and is no stop.
struct AnswerCase {
    const char *name;
    std::vector<DWORD> events;
    std::vector<BOOL> taken;
    int stop;
    const char *said;
};

const AnswerCase answer_cases[] = {
    {"ctrl_c_twice", {CTRL_C_EVENT, CTRL_C_EVENT}, {TRUE, FALSE}, SIGINT, "Ctrl-C"},
    {"ctrl_break_then_ctrl_c",
     {CTRL_BREAK_EVENT, CTRL_C_EVENT},
     {TRUE, FALSE},
     SIGBREAK,
     "Ctrl-Break"},
    {"close_then_ctrl_break",
     {CTRL_CLOSE_EVENT, CTRL_BREAK_EVENT},
     {TRUE, FALSE},
     1,
     "the console's close"},
    {"ctrl_c_then_close", {CTRL_C_EVENT, CTRL_CLOSE_EVENT}, {TRUE, TRUE}, SIGINT, "Ctrl-C"},
    {"shutdown_then_logoff",
     {CTRL_SHUTDOWN_EVENT, CTRL_LOGOFF_EVENT},
     {TRUE, TRUE},
     SIGTERM,
     "the system's shutdown"},
    {"logoff_then_ctrl_c", {CTRL_LOGOFF_EVENT, CTRL_C_EVENT}, {TRUE, TRUE}, SIGINT, "Ctrl-C"},
};

class HandlerAnswers : public SimRunTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(HandlerAnswers, FirstRequestTakenSecondCtrlCEndsAtOnce) {
    const AnswerCase &c = GetParam();
    catch_stop_requests();
    device_released();
    for (size_t i = 0; i < c.events.size(); i++) {
        ConsoleEvent event(c.events[i]);
        event.send();
        ASSERT_TRUE(event.returned_within(30000));
        EXPECT_EQ(event.taken(), c.taken[i]) << "event " << i;
    }
    EXPECT_EQ(stop_request(), c.stop);
    EXPECT_STREQ(stop_request_name(stop_request()), c.said);
}

INSTANTIATE_TEST_SUITE_P(Events, HandlerAnswers, testing::ValuesIn(answer_cases),
                         test_files::CaseName());

// A new run forgets the last one's release: its close event is held again until it lets go.
TEST_F(WindowsRunTest, ANewRunHoldsTheCloseEventAgain) {
    catch_stop_requests();
    device_released();
    catch_stop_requests();
    EXPECT_EQ(stop_request(), 0);
    ConsoleEvent event(CTRL_CLOSE_EVENT);
    event.send();
    EXPECT_FALSE(event.returned_within(200)) << "not held: the earlier release counted";
    device_released();
    ASSERT_TRUE(event.returned_within(30000));
    EXPECT_EQ(event.taken(), TRUE);
}

} // namespace
