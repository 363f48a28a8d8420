// SPDX-License-Identifier: MIT
// The Windows platform unit where a second process is needed: the output directory's lock, held
// by one process and refused to another (lock_probe.exe, beside this executable).
#include <filesystem>
#include <random>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform.h"

namespace fs = std::filesystem;

namespace {

// Runs lock_probe.exe on `dir` and returns its exit status, or -1.
int probe_lock(const fs::path &dir) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + (fs::path(self).parent_path() / L"lock_probe.exe").wstring() +
                        L"\" \"" + dir.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// Two processes, as two runs from two consoles, sessions or accounts are: while one holds the
// lock the other is refused; once the first lets go, the other gets it.
TEST(WindowsLock, HeldAgainstAnotherProcess) {
    std::random_device random;
    const fs::path dir =
        fs::temp_directory_path() / ("usb_series_lock_" + std::to_string(random())) / "series";
    const std::string path = dir.generic_string();
    OutputDirectory held{};
    DirectoryFailure failure = DirectoryFailure::none;
    char reason[512] = "";
    ASSERT_EQ(open_output_directory(path.c_str(), &held, &failure, reason, sizeof(reason)), 0)
        << reason;
    ASSERT_EQ(lock_output_directory(&held), 0);

    EXPECT_EQ(probe_lock(dir), 1) << "the other process took the lock";
    close_output_directory(&held);
    EXPECT_EQ(probe_lock(dir), 0) << "the lock outlived its holder";

    std::error_code ignored;
    fs::remove_all(dir.parent_path(), ignored);
}

} // namespace
