// SPDX-License-Identifier: MIT
// Whole runs of the Windows build only: links in the output directory's path, frame files that
// another program holds open, and files of an earlier run replaced under their names. The cases
// that both platforms share are in the other sim_*_test.cpp files.
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "case_name.h"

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
    EXPECT_EQ(run.err, "refusing output directory " + output_dir().string() + ": " + where +
                           "is a symbolic link or junction\n");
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

// A viewer that has f05.bin open and lets others only read it: the frame cannot replace it. The
// run says so, ends there with exit 2, still shuts the device down, and leaves the viewer's file
// as it was and no temporary file.
TEST_F(WindowsRunTest, FrameFileHeldByAViewerEndsTheRun) {
    const fs::path held_path = output_dir() / "f05.bin";
    const Bytes older(promised::FRAME_FILE_SIZE, 0x5A);
    write_file(held_path, older);
    HeldFile viewer(held_path, FILE_SHARE_READ);
    ASSERT_TRUE(viewer.open());

    sim::add_camera({});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "cannot save " + held_path.generic_string() + ": Permission denied\n");
    expect_run_invariants(run); // the shutdown sequence among them
    EXPECT_EQ(saved_counters(run.out).size(), 5u);
    EXPECT_EQ(transfers(camera::EP_FRAME).size(), 6u) << "capture went on";
    EXPECT_EQ(viewer.read(older.size() + 1), older);
    EXPECT_EQ(entries(output_dir()).count("f05.tmp"), 0u);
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
    expect_run_invariants(run); // every frame file holds this run's frame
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

} // namespace
