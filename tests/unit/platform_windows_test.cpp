// SPDX-License-Identifier: MIT
// The Windows platform unit against the system itself: the output directory's lock, held by one
// process and refused to another (lock_probe.exe, beside this executable); the output directory
// found in the user's temporary folder; a folder named in another script; text in UTF-8.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "case_name.h"
#include "frame.h"
#include "output_directory.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

// Waits for the process started as `process` to end, lets its handles go, and returns its exit
// status.
int exit_status(const PROCESS_INFORMATION &process) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// Runs lock_probe.exe with `arguments`, created with `flags`, and returns its exit status, or -1.
int run_probe(const std::wstring &arguments, DWORD flags = 0) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line =
        L"\"" + (fs::path(self).parent_path() / L"lock_probe.exe").wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &process))
        return -1;
    return exit_status(process);
}

// Runs lock_probe.exe on `dir` and returns its exit status, or -1.
int probe_lock(const fs::path &dir) {
    return run_probe(L"\"" + dir.wstring() + L"\"");
}

// An output directory of its own in the temporary folder, opened and locked as a run does; gone
// again with the fixture.
class WindowsLock : public testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        dir =
            fs::temp_directory_path() / ("usb_series_lock_" + std::to_string(random())) / "series";
        const std::string path = dir.generic_string();
        DirectoryFailure failure = DirectoryFailure::none;
        char reason[512] = "";
        ASSERT_EQ(open_output_directory(path.c_str(), &held, &failure, reason, sizeof(reason)), 0)
            << reason;
        ASSERT_EQ(lock_output_directory(&held), 0);
    }
    void TearDown() override {
        close_output_directory(&held);
        std::error_code ignored;
        fs::remove_all(dir.parent_path(), ignored);
    }
    fs::path dir;
    OutputDirectory held{};
};

// Two processes, as two runs from two consoles, sessions or accounts are: while one holds the
// lock the other is refused; once the first lets go, the other gets it.
TEST_F(WindowsLock, HeldAgainstAnotherProcess) {
    EXPECT_EQ(probe_lock(dir), 1) << "the other process took the lock";
    close_output_directory(&held);
    EXPECT_EQ(probe_lock(dir), 0) << "the lock outlived its holder";
}

// The lock is released when the run closes the directory, not when the system gets round to the
// closed handle: here another handle to the lock file (the system's own, as it were) is still
// open then, so only an unlock lets the next run in.
TEST_F(WindowsLock, ReleasedAtTheCloseNotWithTheHandle) {
    HANDLE lingering = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(held.lock),
                                GetCurrentProcess(), &lingering, 0, FALSE, DUPLICATE_SAME_ACCESS));
    close_output_directory(&held);
    EXPECT_EQ(probe_lock(dir), 0) << "the lock stayed until the last handle of its file closed";
    CloseHandle(lingering);
}

BOOL WINAPI swallow(DWORD) {
    return TRUE;
}

// A process started in a new process group (start /b, a launcher, an IDE) inherits Ctrl-C
// ignored; wine models that. lock_probe.exe --ctrl-c, so started, takes its stop requests as a run
// does and presses Ctrl-C on the console it shares: the request must arrive. (This process takes
// the same Ctrl-C meanwhile, and lets it pass.) Needs a console: under ctest there is none, and
// `script -qc "wine unit_tests.exe"` gives wine one.
TEST(WindowsStop, CtrlCReachesAProcessStartedInANewProcessGroup) {
    ASSERT_TRUE(SetConsoleCtrlHandler(swallow, TRUE));
    int status = run_probe(L"--ctrl-c", CREATE_NEW_PROCESS_GROUP);
    Sleep(100); // this process's own Ctrl-C, on a thread of its own, before the handler goes
    SetConsoleCtrlHandler(swallow, FALSE);
    if (status == 4)
        GTEST_SKIP() << "no console to send Ctrl-C through";
    EXPECT_EQ(status, 0) << "Ctrl-C never reached the process";
}

// TMP set for the length of a test, as a user's environment has it: GetTempPathW reads it first.
class ScopedTmp {
  public:
    explicit ScopedTmp(const std::wstring &value) {
        wchar_t old[32768];
        DWORD n = GetEnvironmentVariableW(L"TMP", old, 32768);
        had_ = n > 0 && n < 32768;
        if (had_)
            old_ = old;
        SetEnvironmentVariableW(L"TMP", value.c_str());
    }
    ~ScopedTmp() { SetEnvironmentVariableW(L"TMP", had_ ? old_.c_str() : nullptr); }
    ScopedTmp(const ScopedTmp &) = delete;
    ScopedTmp &operator=(const ScopedTmp &) = delete;

  private:
    bool had_ = false;
    std::wstring old_;
};

struct TempCase {
    const char *name;
    std::wstring tmp;
    int error;
    std::string said; // the path (error 0), or the reason
};

// "usb_series/series/f44.bin" is 25 bytes, and the separator before it one more: a temporary
// folder of 101 bytes gives frame paths of 127, the most a path buffer of 128 holds.
const std::wstring FITS = L"C:\\" + std::wstring(98, L'a');
const std::string FITS_SAID = "C:/" + std::string(98, 'a');

const TempCase temp_cases[] = {
    {"plain", L"C:\\Users\\alice\\AppData\\Local\\Temp\\", 0,
     "C:/Users/alice/AppData/Local/Temp/usb_series/series"},
    // CMake and the tool speak UTF-8; the wide path must not pass through the ANSI code page.
    {"non_ascii", L"C:\\Users\\Jos\u00e9\\Temp", 0, "C:/Users/Jos\xC3\xA9/Temp/usb_series/series"},
    {"drive_root", L"D:\\", 0, "D:/usb_series/series"},
    {"network_share", L"\\\\server\\share\\tmp", 0, "//server/share/tmp/usb_series/series"},
    {"longest_that_fits", FITS, 0, FITS_SAID + "/usb_series/series"},
    {"one_byte_too_long", FITS + L"a", ENAMETOOLONG,
     "the temporary folder " + FITS_SAID + "a is too long: frame paths such as " + FITS_SAID +
         "a/usb_series/series/f44.bin (128 bytes) must fit in 127 bytes"},
};

class UserOutputDirectory : public testing::TestWithParam<TempCase> {};

// A build that fixed no output directory (the zip) uses usb_series/series in the temporary folder
// of whoever runs it, in the form a fixed one has ("/" between components), or says clearly why
// it cannot: frame paths that would not fit are refused, never cut.
TEST_P(UserOutputDirectory, FoundInTheTemporaryFolderOrRefused) {
    const TempCase &c = GetParam();
    ScopedTmp tmp(c.tmp);
    char path[PATH_BUFFER_SIZE] = "";
    char reason[1024] = "";
    int error = user_output_directory(path, reason, sizeof(reason));
    EXPECT_EQ(error, c.error) << reason;
    EXPECT_EQ(error == 0 ? std::string(path) : std::string(reason), c.said);
}

INSTANTIATE_TEST_SUITE_P(Temp, UserOutputDirectory, testing::ValuesIn(temp_cases),
                         test_files::CaseName());

// A folder named in another script than the ANSI code page's (the path arrives in UTF-8, as CMake
// writes it and the user's temporary folder gives it): created under its own name, with the frames
// in it, and no folder with a garbled name ("JosÃ©") beside it.
TEST(WindowsPaths, ANonAsciiOutputDirectoryIsMadeUnderItsOwnName) {
    std::random_device random;
    const fs::path base =
        fs::temp_directory_path() / ("usb_series_utf8_" + std::to_string(random()));
    const std::string utf8 = base.generic_string() + "/Jos\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/series";
    const fs::path wide = base / L"Jos\u00e9 \u65e5\u672c" / L"series";
    OutputDirectory dir{};
    DirectoryFailure failure = DirectoryFailure::none;
    char reason[512] = "";
    ASSERT_EQ(open_output_directory(utf8.c_str(), &dir, &failure, reason, sizeof(reason)), 0)
        << reason;
    snprintf(dir.path, sizeof(dir.path), "%s", utf8.c_str());
    const unsigned char frame[FRAME_MIN_READ] = {0x1B, 0xB1, 0xB1, 0x1B};
    EXPECT_EQ(save_frame(&dir, 3, frame, sizeof(frame)), 0);
    close_output_directory(&dir);

    EXPECT_TRUE(fs::is_regular_file(wide / L"f03.bin"));
    std::vector<fs::path> made;
    for (const auto &entry : fs::directory_iterator(base))
        made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<fs::path>{wide.parent_path().filename()});
    std::error_code ignored;
    fs::remove_all(base, ignored);
}

// Text that is not going to a console is written as its UTF-8 bytes, not re-encoded: a log file
// or a pipe gets the path as the tool has it.
TEST(WindowsPaths, TextToAFileKeepsItsUtf8Bytes) {
    const std::string text = "cannot save C:/Users/Jos\xC3\xA9/f00.bin: reason\n";
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(write_text(file, text.c_str()), 0);
    rewind(file);
    char back[128] = "";
    size_t n = fread(back, 1, sizeof(back), file);
    fclose(file);
    // The C runtime's text mode may end the line with CR LF; the bytes before it are the same.
    std::string read(back, n);
    if (read.size() >= 2 && read.compare(read.size() - 2, 2, "\r\n") == 0)
        read.replace(read.size() - 2, 2, "\n");
    EXPECT_EQ(read, text);
}

// A program that maps a file (a viewer that maps what it shows keeps the view after it closes the
// file) keeps it from being removed: the removal says that a program uses it (EBUSY, "in use by
// another program"), not "Permission denied"; once the view goes, the file goes.
TEST_F(WindowsLock, AMappedFileIsInUseByAnotherProgram) {
    const fs::path file = dir / "f05.tmp";
    {
        std::FILE *made = _wfopen(file.wstring().c_str(), L"wb");
        ASSERT_NE(made, nullptr);
        fputs("an earlier frame", made);
        fclose(made);
    }
    HANDLE handle = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    CloseHandle(mapping);
    CloseHandle(handle); // the view alone holds the file now

    EXPECT_EQ(remove_file(&held, "f05.tmp"), EBUSY);
    EXPECT_STREQ(file_error_text(EBUSY), "the file is in use by another program");
    UnmapViewOfFile(view);
    EXPECT_EQ(remove_file(&held, "f05.tmp"), 0);
    EXPECT_FALSE(fs::exists(file));
}

// Runs lock_probe.exe as the tool (started under the name usb_series) with the wide command line
// `arguments` after the name; its exit status, or -1, and in `err` what it wrote on standard error
// (CR LF made LF).
int run_as_tool(const std::wstring &arguments, std::string *err) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring program = (fs::path(self).parent_path() / L"lock_probe.exe").wstring();
    std::wstring line = L"usb_series " + arguments;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0))
        return -1;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process{};
    bool started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    CloseHandle(write_end);
    err->clear();
    char chunk[512];
    DWORD got = 0;
    while (started && ReadFile(read_end, chunk, sizeof(chunk), &got, nullptr) && got > 0)
        err->append(chunk, got);
    CloseHandle(read_end);
    for (size_t at = err->find("\r\n"); at != std::string::npos; at = err->find("\r\n", at))
        err->erase(at, 1);
    return started ? exit_status(process) : -1;
}

// A refused option is shown as the user typed it, read from the wide command line: the ANSI form
// the tool's arguments arrive in has '?' for what its code page lacks, and an em dash as one byte
// that a console shows as another character ("\x97help" in Windows-1252).
TEST(WindowsArguments, ARefusedOptionIsShownAsTyped) {
    const struct {
        const wchar_t *typed;
        const char *utf8;
    } cases[] = {
        {L"\u2014help", "\xE2\x80\x94help"},
        {L"\u2014\u30D8\u30EB\u30D7", "\xE2\x80\x94\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97"},
        {L"-\u00E9t\u00E9\u65E5", "-\xC3\xA9t\xC3\xA9\xE6\x97\xA5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utf8);
        std::string err;
        EXPECT_EQ(run_as_tool(std::wstring(L"-V ") + c.typed, &err), 64);
        EXPECT_EQ(err, std::string("unknown option '") + c.utf8 +
                           "' (usage: usb_series [-h | --help] [-V | --version])\n");
    }
}

} // namespace
