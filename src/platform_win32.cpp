// SPDX-License-Identifier: MIT
// The platform unit on Windows: the pause, the output directory and its files, stop requests
// from the console. platform_posix.cpp is the same for POSIX systems; CMake builds one of them.
#include "platform.h"

#include "constants.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

// Windows reports failures as GetLastError() codes, the tool as errno values for strerror(): map
// them the way the C runtime does for its own file functions, so that one cause gives one message
// whichever call met it. A file that another program holds open (sharing or lock violation) is
// EACCES, as _open() reports it.
static int errno_from_windows(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
        return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

void platform_init() {}

void pause_ms(unsigned int ms) {
    Sleep(ms);
}

static int refuse(DirectoryFailure *failure, DirectoryFailure step, int error, char *reason,
                  size_t reason_size, const char *text) {
    *failure = step;
    snprintf(reason, reason_size, "%s", text);
    return error;
}

// Where the walk starts: after "C:/", or after "//server/share/" for a network path.
static size_t walk_start(const char *path) {
    if (path[0] != '\0' && path[1] == ':')
        return path[2] == '/' ? 3 : 2;
    if (path[0] == '/' && path[1] == '/') {
        const char *share = strchr(path + 2, '/');
        const char *after = share != nullptr ? strchr(share + 1, '/') : nullptr;
        return after != nullptr ? static_cast<size_t>(after - path) + 1 : strlen(path);
    }
    return path[0] == '/' ? 1 : 0;
}

// Ownership and mode bits have no direct counterpart here; what is refused is a name that is no
// directory, or a link or junction, at the directory or above it, that could lead the frame files
// elsewhere. Each component is checked before anything is created inside it.
int open_output_directory(const char *path, OutputDirectory *dir, DirectoryFailure *failure,
                          char *reason, size_t reason_size) {
    *failure = DirectoryFailure::none;
    dir->path = path;
    dir->handle = INVALID_HANDLE_VALUE;
    dir->lock = nullptr;
    char partial[PATH_BUFFER_SIZE];
    size_t length = strlen(path);
    if (length >= sizeof(partial))
        return refuse(failure, DirectoryFailure::open, ENAMETOOLONG, reason, reason_size,
                      strerror(ENAMETOOLONG));
    memcpy(partial, path, length + 1);
    for (size_t end = walk_start(path); end <= length; end++) {
        if (end < length && path[end] != '/' && path[end] != '\\')
            continue;
        if (end == 0 || path[end - 1] == '/' || path[end - 1] == '\\')
            continue;
        bool last = end == length;
        partial[end] = '\0';
        DWORD attributes = GetFileAttributesA(partial);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD error = GetLastError();
            if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return refuse(failure, DirectoryFailure::open, errno_from_windows(error), reason,
                              reason_size, strerror(errno_from_windows(error)));
            if (!CreateDirectoryA(partial, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                int created = errno_from_windows(GetLastError());
                return refuse(failure, DirectoryFailure::create, created, reason, reason_size,
                              strerror(created));
            }
            attributes = GetFileAttributesA(partial);
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                int error_after = errno_from_windows(GetLastError());
                return refuse(failure, DirectoryFailure::open, error_after, reason, reason_size,
                              strerror(error_after));
            }
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            *failure = DirectoryFailure::refuse;
            if (last)
                snprintf(reason, reason_size, "is a symbolic link or junction");
            else
                snprintf(reason, reason_size, "%s is a symbolic link or junction", partial);
            return ELOOP;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return refuse(failure, last ? DirectoryFailure::refuse : DirectoryFailure::create,
                          ENOTDIR, reason, reason_size, strerror(ENOTDIR));
        partial[end] = path[end];
    }

    // Held without FILE_SHARE_DELETE: nobody can rename or remove the directory while the run
    // lasts. A console whose current folder it is does not hold delete access, so it may stay.
    HANDLE handle = CreateFileA(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        int error = errno_from_windows(GetLastError());
        return refuse(failure, DirectoryFailure::open, error, reason, reason_size, strerror(error));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle); // swapped between the walk and the open
        return refuse(failure, DirectoryFailure::refuse, ELOOP, reason, reason_size,
                      "is a symbolic link or junction");
    }
    dir->handle = handle;
    dir->volume = info.dwVolumeSerialNumber;
    dir->index_high = info.nFileIndexHigh;
    dir->index_low = info.nFileIndexLow;
    return 0;
}

// A named mutex per directory (its volume and file index, so every spelling of the path meets the
// same one): the system removes it when the last process holding it ends, however it ends.
int lock_output_directory(OutputDirectory *dir) {
    char name[64];
    snprintf(name, sizeof(name), "Local\\usb_series-%08lx-%08lx%08lx", dir->volume, dir->index_high,
             dir->index_low);
    HANDLE lock = CreateMutexA(nullptr, FALSE, name);
    if (lock == nullptr)
        return errno_from_windows(GetLastError());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(lock);
        return EWOULDBLOCK;
    }
    dir->lock = lock;
    return 0;
}

void close_output_directory(OutputDirectory *dir) {
    if (dir->lock != nullptr)
        CloseHandle(static_cast<HANDLE>(dir->lock));
    if (dir->handle != INVALID_HANDLE_VALUE)
        CloseHandle(static_cast<HANDLE>(dir->handle));
    dir->lock = nullptr;
    dir->handle = INVALID_HANDLE_VALUE;
}

// Files are named by their full path here: the directory held open without delete sharing keeps
// that path leading to it.
static int path_in(const OutputDirectory *dir, const char *name, char path[PATH_BUFFER_SIZE]) {
    int n = snprintf(path, PATH_BUFFER_SIZE, "%s/%s", dir->path, name);
    return n < 0 || n >= PATH_BUFFER_SIZE ? ENAMETOOLONG : 0;
}

int create_file(const OutputDirectory *dir, const char *name, int *fd) {
    char path[PATH_BUFFER_SIZE];
    *fd = -1;
    if (int error = path_in(dir, name, path))
        return error;
    *fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
    return *fd < 0 ? errno : 0;
}

// One write call: the count written, or -1 with errno set.
long write_some(int fd, const char *data, size_t size) {
    // _write() takes an unsigned int and returns an int: hand it pieces that fit both.
    unsigned int chunk = size > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(size);
    return _write(fd, data, chunk);
}

int close_file(int fd) {
    return _close(fd) == 0 ? 0 : errno;
}

int replace_file(const OutputDirectory *dir, const char *from, const char *to) {
    char from_path[PATH_BUFFER_SIZE];
    char to_path[PATH_BUFFER_SIZE];
    if (int error = path_in(dir, from, from_path))
        return error;
    if (int error = path_in(dir, to, to_path))
        return error;
    if (MoveFileExA(from_path, to_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return errno_from_windows(GetLastError());
}

int remove_file(const OutputDirectory *dir, const char *name) {
    char path[PATH_BUFFER_SIZE];
    if (int error = path_in(dir, name, path))
        return error;
    if (DeleteFileA(path))
        return 0;
    int error = errno_from_windows(GetLastError());
    return error == ENOENT ? 0 : error;
}

bool file_exists(const OutputDirectory *dir, const char *name) {
    char path[PATH_BUFFER_SIZE];
    return path_in(dir, name, path) == 0 && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

// Stop requests: the one piece of state the tool keeps outside a run's own variables, since a
// signal handler (or, on Windows, the console's control thread) can reach nothing else.

static std::atomic<int> stop_signal{0};

static BOOL WINAPI on_console_control(DWORD event) {
    int signal = event == CTRL_C_EVENT ? SIGINT : event == CTRL_BREAK_EVENT ? SIGBREAK : 0;
    int none = 0;
    // FALSE hands the event to the default handler, which ends the process: a second request.
    return signal != 0 && stop_signal.compare_exchange_strong(none, signal) ? TRUE : FALSE;
}

void catch_stop_requests() {
    stop_signal = 0;
    SetConsoleCtrlHandler(on_console_control, FALSE); // registered once, however often called
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

int stop_request() {
    return stop_signal;
}

bool output_blocked() {
    return false; // not known here: a console write is not cut short by Ctrl-C either
}

const char *stop_request_name(int signal) {
    return signal == SIGINT ? "Ctrl-C" : signal == SIGBREAK ? "Ctrl-Break" : "a stop request";
}

unsigned long long clock_ms() {
    return GetTickCount64();
}

int usb_driver_name(unsigned bus, unsigned address, int interface_number, char *name, size_t size) {
    (void)bus, (void)address, (void)interface_number, (void)name, (void)size;
    return ENOSYS;
}
