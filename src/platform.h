// SPDX-License-Identifier: MIT
// The little the tool needs from the operating system beyond libusb and stdio. Every function that
// can fail returns 0 or an errno value, so callers can print strerror() of it.
#pragma once

#include <cstddef>
#include <cstdio>

#include "constants.h"

// Process set-up, first thing: a full disk or a closed pipe comes back as an error instead of
// ending the process before the device's shutdown; a closed standard descriptor is opened on the
// null device, so that no file the tool opens takes its number.
void platform_init();

// Turns stop requests (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break, the console's
// close and the system's shutdown) into stop_request() instead of an end, so that the device still
// gets its shutdown. A second Ctrl-C ends the process at once. A blocked call that the request
// interrupts returns (a write fails with EINTR). On Windows a console close is held until
// device_released(), as long as the system lets the process live (about 5 s); a logoff, which a
// service hears for every user's, is no stop request.
void catch_stop_requests();
// The device is shut down and closed (or none was opened): a held console close may now end the
// process. A no-op on POSIX.
void device_released();
// The signal of the first stop request (SIGINT for Ctrl-C, SIGBREAK for Ctrl-Break), or 0.
int stop_request();
// True once the user asked to stop: the question every part of the stop policy asks, which only
// the run's end, for the signal's number, asks stop_request() instead.
inline bool stopping() {
    return stop_request() != 0;
}
// True when a line written to `stream` now could wait for good (a pipe nobody reads, a terminal
// on hold): once a stop was requested, nothing could cut such a write short.
bool output_blocked(FILE *stream);
// Prints a line on standard error, as fprintf would; after a stop request, a line that would wait
// for a blocked standard error is dropped, so that the run still reaches the device's shutdown.
#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
void print_error(const char *format, ...);
// Writes `text` (UTF-8) to `stream`: to a Windows console as its characters (the code page may
// lack them), elsewhere as its bytes. Returns 0 or an errno value.
int write_text(FILE *stream, const char *text);
// strerror(), but on Windows EBUSY reads "the file is in use by another program".
const char *file_error_text(int error);
// "SIGINT", "Ctrl-C", ...: the request as the user made it.
const char *stop_request_name(int signal);
// True when `argument` starts with a typeset dash (U+2010 to U+2015, U+2212) in a non-UTF-8
// encoding of arguments: Windows' ANSI code page (an em dash is 0x97 in Windows-1252).
bool starts_with_local_dash(const char *argument);
// Argument `index` of the command line, `argument` as the tool got it, in UTF-8 as the user typed
// it, for a message: on Windows from the wide command line when `argument` is its ANSI form there
// (which turns what the code page lacks into '?'), else `argument` read in the ANSI code page;
// elsewhere `argument` itself. Returns `argument` or `buffer` (`size` bytes, cut at a character).
const char *typed_argument(int index, const char *argument, char *buffer, size_t size);

// Milliseconds of a clock that only goes forward, from an arbitrary start.
unsigned long long clock_ms();

// Linux: the driver bound to interface `interface_number` of the USB device at `bus` and `address`
// ("usbfs" for a program). Returns 0, or an errno value (ENODATA: none; ENOSYS: cannot tell).
int usb_driver_name(unsigned bus, unsigned address, int interface_number, char *name, size_t size);

// The temporary directory a build that fixed no output directory puts it in, in UTF-8 with `/`
// between components and none at the end: on Windows the user's temporary folder, on POSIX the
// shared SHARED_TEMP_DIR whatever the environment says. Returns 0, or an errno value.
int user_temp_directory(char *path, size_t size);

#ifndef _WIN32
// The real user id (getuid()): who runs the tool, which names their output directory.
unsigned long real_user_id();
// True when a file `name` is in one of the `count` directories `dirs`.
bool file_in_any_directory(const char *const dirs[], size_t count, const char *name);
#endif

// Blocks the calling thread for `ms` milliseconds, resuming after interruptions.
void pause_ms(unsigned int ms);

// The output directory of a run, held from its check to the end of the run. Every file is made,
// renamed and removed through the handle, so nothing done to the path after the check can steer a
// frame elsewhere.
struct OutputDirectory {
    char path[PATH_BUFFER_SIZE]; // as the run names it in messages (prepare_output_directory())
#ifdef _WIN32
    void *handle; // the directory, held without delete sharing: it cannot be renamed or removed
    void *lock;   // the lock file in it, locked while the run lasts: one run at a time
    // Who runs the tool and the private descriptor of what the run makes, worked out once by
    // open_output_directory() for the walk and the lock; the directory is not moved meanwhile.
    alignas(8) unsigned char private_work[PRIVATE_WORK_SIZE];
#else
    int fd;
#endif
};

// The step an output directory failed at, for the message ("cannot create", ...). `write`: it
// passed its checks, but nothing can be stored in it.
enum class DirectoryFailure { none, create, open, refuse, write };

// Opens `path` (absolute; UTF-8 on Windows) into `dir`, walking it from the root one component at
// a time on handles that follow no link, creating what is missing (private to the user) and
// checking each directory before anything is made in it: every one on the way must be safe from
// other accounts (owned by the user or the system, and no one else may swap what it holds), the
// last one the user's alone and writable. POSIX follows a link on the way that root or the user
// owns, and ".." as the kernel does; Windows refuses every reparse point. Returns 0, or an errno
// value with the step in `failure` and a readable reason in `reason`. `dir->path` is the caller's.
int open_output_directory(const char *path, OutputDirectory *dir, DirectoryFailure *failure,
                          char *reason, size_t reason_size);
// Takes the run's lock on the directory without waiting; it ends with the process, even on a
// crash. Returns EWOULDBLOCK when another run holds it, or another errno value.
int lock_output_directory(OutputDirectory *dir);
#ifndef _WIN32
// The program and process id that hold the lock `dir` could not take. Returns 0, or an errno
// value (ENOENT: no holder found; ENOSYS: the system cannot tell).
int lock_holder(const OutputDirectory *dir, char *program, size_t size, long *pid);
#endif
// Lets the directory and its lock go.
void close_output_directory(OutputDirectory *dir);

// Creates a new file `name` in `dir` for binary writing (FRAME_FILE_MODE at most); fails when
// anything, a link included, stands there. Returns 0 and the descriptor in `fd`, or an errno value.
int create_file(const OutputDirectory *dir, const char *name, int *fd);
int write_file(int fd, const void *data, size_t size); // all of it, or an errno value
// One write call, which write_file() repeats: the count written, or -1 with errno set.
long write_some(int fd, const char *data, size_t size);
int close_file(int fd);

// Renames `from` over `to` within `dir`, replacing whatever `to` was (a link is not followed).
int replace_file(const OutputDirectory *dir, const char *from, const char *to);
// Removes a file from `dir`; a missing file is not an error.
int remove_file(const OutputDirectory *dir, const char *name);
// True when something (a link included) stands at `name` in `dir`.
bool file_exists(const OutputDirectory *dir, const char *name);
