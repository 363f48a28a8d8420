// SPDX-License-Identifier: MIT
// The little the tool needs from the operating system beyond libusb and stdio. Every function that
// can fail returns 0 or an errno value, so callers can print strerror() of it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "constants.h"

// Process set-up: a full disk or a closed pipe must come back as an error, not end the process
// before the device has been taken through its shutdown. On POSIX systems a standard descriptor
// (0, 1, 2) that is closed is opened on the null device first, so that no file or device the tool
// opens later takes its number and receives the progress lines.
void platform_init();

// Asks to be told of a request to stop (SIGINT, SIGTERM, SIGHUP on POSIX; Ctrl-C and Ctrl-Break on
// Windows) instead of being ended by it, and forgets an earlier one. Further requests while the run
// stops change nothing, but for a second Ctrl-C (SIGINT; Ctrl-Break on Windows): it ends the
// process at once, as it would have without this. On POSIX a blocked call that the request
// interrupts returns (a write to standard output fails with EINTR). On Windows Ctrl-C is turned
// back on first (a process started in a new process group inherits it ignored), and the console's
// close, logoff and shutdown events are stop requests too, held until device_released() for as
// long as the system lets the process live (about 5 s after a close; an interactive program gets
// no logoff or shutdown event at all, only services do).
void catch_stop_requests();
// The run calls this once the device's shutdown sequence has run and the handle is closed (or
// when no device was opened): a console close, logoff or shutdown event may now end the process.
// A no-op on POSIX.
void device_released();
// The signal number of the first stop request received (SIGINT for Ctrl-C, SIGBREAK for
// Ctrl-Break), or 0 when none came.
int stop_request();
// True when a line written to `stream` (standard output or error) now could wait for good: a pipe
// that nobody reads, a terminal on hold (Ctrl-S). Once a stop was requested, nothing could cut such
// a write short, so the tool asks first.
bool output_blocked(FILE *stream);
// Prints a line on standard error, as fprintf would; once a stop was requested, a line that would
// wait for a blocked standard error is given up: the run must still reach the device's shutdown
// and end.
#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char *format, ...);
// Writes `text` (UTF-8) to `stream` as it is: on a Windows console as the characters it encodes
// (the console's code page may lack them), elsewhere as its bytes. Returns 0 or an errno value.
int write_text(FILE *stream, const char *text);
// The reason for a failed file call, for messages: strerror(), but for EBUSY on Windows, which the
// platform unit returns for a file that another program holds open ("the file is in use by another
// program").
const char *file_error_text(int error);
// "SIGINT", "Ctrl-C", ...: the request as the user made it.
const char *stop_request_name(int signal);
// True when `argument` starts with a dash as typeset text writes it (U+2010 to U+2015, U+2212) in
// the encoding the system hands arguments over in where that is not UTF-8: on Windows the ANSI
// code page (an em dash is the one byte 0x97 in Windows-1252). False elsewhere.
bool starts_with_local_dash(const char *argument);

// Milliseconds of a clock that only goes forward, from an arbitrary start.
unsigned long long clock_ms();

// Linux: the name of the driver bound to interface `interface_number` of the USB device at `bus`
// and `address` ("usbfs" when a program holds it), as usbfs reports it. Returns 0, or an errno
// value (ENODATA: no driver; ENOSYS: the system cannot tell).
int usb_driver_name(unsigned bus, unsigned address, int interface_number, char *name, size_t size);

// Windows: the temporary folder of the user who runs the tool (GetTempPath2W, else GetTempPathW),
// in UTF-8 with `/` between components and none at the end, into `path`. Returns 0, or an errno
// value (ENOSYS elsewhere: a POSIX build always fixes its output directory).
int user_temp_directory(char *path, size_t size);

#ifndef _WIN32
// True when a file `name` is in one of the `count` directories `dirs` (the places udev reads its
// rules from, for the hint after a refused open).
bool file_in_any_directory(const char *const dirs[], size_t count, const char *name);
#endif

// Blocks the calling thread for `ms` milliseconds, resuming after interruptions.
void pause_ms(unsigned int ms);

// The output directory of a run, held from its check to the end of the run. Every frame file is
// created, renamed and removed through it, so nothing done to the path after the check can steer
// a frame elsewhere.
struct OutputDirectory {
    char path[PATH_BUFFER_SIZE]; // as the run names it in messages (prepare_output_directory())
#ifdef _WIN32
    void *handle; // the directory, held without delete sharing: it cannot be renamed or removed
    void *lock;   // the lock file in it, locked while the run lasts: one run at a time
#else
    int fd;
#endif
};

// Which step an output directory failed at: it decides the first half of the message. `write`: the
// directory passed its checks but nothing can be stored in it.
enum class DirectoryFailure { none, create, open, refuse, write };

// Walks `path` (absolute) from the root one component at a time, on handles that do not follow
// links, creating what is missing (DIRECTORY_MODE) and checking each directory before going on:
// nothing is created in a directory that failed its check. On POSIX every directory on the way
// must belong to root or the user and be closed to others' writes unless sticky; the last one
// must belong to the user, be writable by no one else and be writable and searchable by its
// owner, and on Linux be neither immutable nor append-only (`write`). A link on the way is followed
// only when root or the user owns it, and its target is walked the same way; a ".." leads to the
// parent of the directory reached so far, links followed, as the kernel resolves it; the last
// component must be no link. On Windows (`path` in UTF-8) no component may be a reparse point
// (symbolic link, junction, or another kind), each is opened relative to the one before and
// checked on its handle, every folder on the way must belong to the user, SYSTEM, Administrators
// or TrustedInstaller and let no one else remove what is in it, and the last one must belong to
// the user, SYSTEM or Administrators and be writable by no one else (its files included). A folder
// on the way whose owner and access list the user may not read is walked through only when its
// parent was checked and lets no other account add a folder to it. On success `dir` holds the
// directory open; otherwise returns an errno value, with the step in `failure` and a readable
// reason in `reason`. `dir->path` is left to the caller.
int open_output_directory(const char *path, OutputDirectory *dir, DirectoryFailure *failure,
                          char *reason, size_t reason_size);
// Takes the run's exclusive lock on the directory without waiting; it ends with the process, even
// on a crash. Returns EWOULDBLOCK when another run holds it, or another errno value.
int lock_output_directory(OutputDirectory *dir);
#ifndef _WIN32
// The process that holds the lock `dir` could not take: its program's name in `program` and its
// process id in `pid`. Returns 0, or an errno value (ENOENT: no holder found; ENOSYS: the system
// cannot tell).
int lock_holder(const OutputDirectory *dir, char *program, size_t size, long *pid);
#endif
// Lets the directory and its lock go.
void close_output_directory(OutputDirectory *dir);

// Creates a new file `name` in `dir` for binary writing (FRAME_FILE_MODE at most); fails when
// anything (a symbolic link included) stands there. Returns 0 and the descriptor in `fd`, or an
// errno value.
int create_file(const OutputDirectory *dir, const char *name, int *fd);
int write_file(int fd, const void *data, size_t size); // all of it, or an errno value
// One write call of the system's, which write_file() repeats: the count written, or -1 with errno
// set.
long write_some(int fd, const char *data, size_t size);
int close_file(int fd);

// Renames `from` over `to` within `dir`, replacing whatever `to` was (a symbolic link is
// replaced, not followed).
int replace_file(const OutputDirectory *dir, const char *from, const char *to);
// Removes a file from `dir`; a missing file is not an error.
int remove_file(const OutputDirectory *dir, const char *name);
// True when something (a link included) stands at `name` in `dir`.
bool file_exists(const OutputDirectory *dir, const char *name);
