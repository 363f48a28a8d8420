// SPDX-License-Identifier: MIT
#include "output_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "constants.h"
#include "frame.h"

// Whether frames can be stored in `dir` at all (a read-only mount, a directory that refuses new
// files), found before the device is sent anything: the first frame's temporary file is made and
// removed, as a save makes and renames it.
static int probe_writable(const OutputDirectory *dir, const char *temp) {
    int fd = -1;
    int error = create_temp_file(dir, temp, &fd);
    if (error == 0) {
        error = close_file(fd);
        int remove_error = remove_file(dir, temp);
        if (error == 0)
            error = remove_error;
    }
    return error;
}

// The lock is taken: by another usb_series run or by some other program, named where the system
// tells which.
static void print_lock_holder(const OutputDirectory *dir) {
    char program[64];
    long pid = 0;
#ifdef _WIN32
    int error = ENOSYS; // a byte-range lock does not name its holder
    (void)dir;
#else
    int error = lock_holder(dir, program, sizeof(program), &pid);
#endif
    if (error != 0)
        print_error("cannot lock output directory %s: another process holds its lock\n",
                    OUTPUT_DIR);
    else if (strcmp(program, "usb_series") == 0 || strcmp(program, "usb_series.exe") == 0)
        print_error("cannot lock output directory %s: another usb_series run (pid %ld) is using "
                    "it\n",
                    OUTPUT_DIR, pid);
    else
        print_error("cannot lock output directory %s: held by %s (pid %ld)\n", OUTPUT_DIR, program,
                    pid);
}

int prepare_output_directory(OutputDirectory *dir) {
    char reason[WALK_PATH_SIZE + 64]; // may name a directory on the way, links followed
    DirectoryFailure failure = DirectoryFailure::none;
    int error = open_output_directory(OUTPUT_DIR, dir, &failure, reason, sizeof(reason));
    if (error != 0) {
        const char *what = failure == DirectoryFailure::create  ? "cannot create"
                           : failure == DirectoryFailure::open  ? "cannot open"
                           : failure == DirectoryFailure::write ? "cannot write to"
                                                                : "refusing";
        print_error("%s output directory %s: %s\n", what, OUTPUT_DIR, reason);
        return error;
    }
    error = lock_output_directory(dir);
    if (error != 0) {
        if (error == EWOULDBLOCK)
            print_lock_holder(dir);
        else
            print_error("cannot lock output directory %s: %s\n", OUTPUT_DIR, strerror(error));
        close_output_directory(dir);
        return error;
    }
    char temp[FRAME_NAME_SIZE];
    temp_name(temp, 0);
    error = probe_writable(dir, temp);
    if (error != 0) {
        if (error == EISDIR) // the reason alone would leave the user looking at the directory
            print_error("cannot write to output directory %s: %s (a directory is named %s)\n",
                        OUTPUT_DIR, strerror(error), temp);
        else
            print_error("cannot write to output directory %s: %s\n", OUTPUT_DIR, strerror(error));
        close_output_directory(dir);
        return error;
    }
    // Temporary files of an earlier run that was killed mid-frame (f00.tmp went with the probe):
    // with the lock held they are nobody's. A save removes the one it needs anyway, but a run that
    // stops earlier would leave the rest for good. One that cannot be removed is met again, and
    // reported, by the save that needs its name.
    for (int index = 1; index < MAX_FRAMES; index++) {
        temp_name(temp, index);
        remove_file(dir, temp);
    }
    return 0;
}
