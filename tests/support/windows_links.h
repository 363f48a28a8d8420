// SPDX-License-Identifier: MIT
// Windows: links (junctions, symbolic links) for tests that plant them, and their
// removal. Windows makes a junction for any user; wine (8.0) can make neither kind, but shows a
// Unix symbolic link as a directory reparse point, which is what the tool looks at, so under wine
// a link is made and removed as a Unix one (the nearest thing).
#pragma once

#ifdef _WIN32

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>
#include <winioctl.h>

namespace test_files {

enum class LinkKind { Junction, SymbolicLink };

inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The Unix path wine maps `path` to; empty elsewhere.
inline std::string unix_path(const std::filesystem::path &path) {
    using ToUnix = char *(CDECL *)(const wchar_t *);
    auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr)
        return {};
    char *name = to_unix(std::filesystem::absolute(path).wstring().c_str());
    if (name == nullptr)
        return {};
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs a Unix shell command from under wine and waits for it; returns its exit status, or -1.
// Wine starts a Unix program detached, with no process handle to wait on: the command leaves its
// status in a file, which this waits for. Arguments must hold no single quote.
inline int run_unix(const std::vector<std::string> &argv) {
    static int serial = 0;
    const std::filesystem::path mark = std::filesystem::temp_directory_path() /
                                       ("usb_series_unix_" + std::to_string(GetCurrentProcessId()) +
                                        "_" + std::to_string(++serial));
    std::string script;
    for (const std::string &arg : argv)
        script += "'" + arg + "' ";
    script += "; echo $? >'" + unix_path(mark) + ".tmp' && mv '" + unix_path(mark) + ".tmp' '" +
              unix_path(mark) + "'";
    std::string line = "/bin/sh -c \"" + script + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // SleepEx, not Sleep: the simulated libusb takes Sleep over in the test executables.
    for (int waited_ms = 0; waited_ms < 10000; waited_ms++) {
        if (std::filesystem::exists(mark)) {
            std::ifstream in(mark);
            int status = -1;
            in >> status;
            in.close();
            std::filesystem::remove(mark);
            return status;
        }
        SleepEx(1, FALSE);
    }
    return -1;
}

// The links made under wine and not yet removed.
inline std::vector<std::filesystem::path> &made_links() {
    static std::vector<std::filesystem::path> links;
    return links;
}

// A junction's reparse data: the NT path of the target, then an empty print name.
inline std::string make_junction(const std::filesystem::path &link,
                                 const std::filesystem::path &target) {
    std::error_code ec;
    std::filesystem::create_directory(link, ec);
    HANDLE handle = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return "cannot open " + link.string();
    std::wstring name = L"\\??\\" + std::filesystem::absolute(target).wstring();
    const WORD name_bytes = static_cast<WORD>(name.size() * sizeof(wchar_t));
    // Tag, data length, reserved; then substitute name offset and length, print name offset and
    // length; then the names, each ending in a null character.
    std::vector<char> buffer(16 + name_bytes + 2 * sizeof(wchar_t), 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD data_length = static_cast<WORD>(buffer.size() - 8);
    const WORD fields[] = {0, name_bytes, static_cast<WORD>(name_bytes + sizeof(wchar_t)), 0};
    memcpy(buffer.data(), &tag, 4);
    memcpy(buffer.data() + 4, &data_length, 2);
    memcpy(buffer.data() + 8, fields, sizeof(fields));
    memcpy(buffer.data() + 16, name.c_str(), name_bytes);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                              static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (ok)
        return {};
    RemoveDirectoryW(link.wstring().c_str());
    return "FSCTL_SET_REPARSE_POINT failed with error " + std::to_string(error);
}

// Makes `link` a link of `kind` to `target` (which need not exist; a junction leads to a
// directory). Returns an empty string, or why it could not.
inline std::string make_link(const std::filesystem::path &link, const std::filesystem::path &target,
                             LinkKind kind) {
    if (under_wine()) {
        std::string from = unix_path(link), to = unix_path(target);
        if (from.empty() || to.empty())
            return "no Unix path under wine";
        if (run_unix({"ln", "-s", to, from}) != 0)
            return "ln -s failed";
        made_links().push_back(std::filesystem::absolute(link));
        return {};
    }
    if (kind == LinkKind::Junction)
        return make_junction(link, target);
    // Needs the privilege to make symbolic links, or developer mode.
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (std::filesystem::is_directory(target))
        flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags))
        return {};
    return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
}

// Removes a link made above, never what it leads to.
inline void remove_link(const std::filesystem::path &link) {
    if (under_wine()) {
        std::string path = unix_path(link);
        if (!path.empty())
            run_unix({"rm", "-f", path});
        std::vector<std::filesystem::path> &made = made_links();
        for (auto it = made.begin(); it != made.end(); ++it)
            if (*it == std::filesystem::absolute(link)) {
                made.erase(it);
                break;
            }
        return;
    }
    if (!RemoveDirectoryW(link.wstring().c_str()))
        DeleteFileW(link.wstring().c_str());
}

// Removes every link inside `dir`, at any depth, without entering them: the standard library here
// cannot tell a link from a directory, and would empty the directory a link leads to.
inline void remove_links(const std::filesystem::path &dir) {
    if (under_wine()) { // which shows a dangling link as nothing at all: remove those made here
        std::vector<std::filesystem::path> &made = made_links();
        std::vector<std::string> remove = {"rm", "-f"};
        for (auto it = made.begin(); it != made.end();) {
            std::string relative = std::filesystem::relative(*it, dir).generic_string();
            if (relative.empty() || relative.rfind("..", 0) == 0) {
                ++it;
                continue;
            }
            remove.push_back(unix_path(*it));
            it = made.erase(it);
        }
        if (remove.size() > 2)
            run_unix(remove);
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir / L"*").wstring().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            remove_link(dir / name);
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            remove_links(dir / name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace test_files

#endif
