// SPDX-License-Identifier: MIT
// The platform unit's part that is the same on every system; the rest is in platform_posix.cpp and
// platform_win32.cpp.
#include "platform.h"
#include "walk.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

int write_file(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        long n = write_some(fd, p, size);
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOSPC; // no progress and no error: the device is full
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

void print_error(const char *format, ...) {
    if (stopping() && output_blocked(stderr))
        return;
    // Formatted first, so that a path in the line reaches a Windows console as its characters.
    char line[2 * WALK_PATH_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    if (length >= 0 && static_cast<size_t>(length) < sizeof(line)) {
        write_text(stderr, line);
        return;
    }
    va_start(arguments, format); // longer than any line the tool makes: as it stands
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

const char *file_error_text(int error) {
#ifdef _WIN32
    if (error == EBUSY)
        return "the file is in use by another program";
#endif
    return strerror(error);
}

int refuse(DirectoryFailure *failure, DirectoryFailure step, int error, char *reason,
           size_t reason_size, const char *text) {
    *failure = step;
    snprintf(reason, reason_size, "%s", text);
    return error;
}

void walk_reason(char *reason, size_t reason_size, const char *shown, const char *format, ...) {
    int used = shown != nullptr ? snprintf(reason, reason_size, "%s ", shown) : 0;
    if (used < 0 || static_cast<size_t>(used) >= reason_size)
        return; // cut, as one snprintf of the whole would be
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(reason + used, reason_size - static_cast<size_t>(used), format, arguments);
    va_end(arguments);
}
