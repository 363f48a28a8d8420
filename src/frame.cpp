// SPDX-License-Identifier: MIT
#include "frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "constants.h"
#include "platform.h"

static uint32_t get_le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool frame_test(const unsigned char *buffer, int received, uint32_t *cnt, uint8_t *type) {
    if (received < FRAME_MIN_READ)
        return false;
    if (get_le32(buffer) != FRAME_MAGIC)
        return false;
    *cnt = get_le32(buffer + 4);
    *type = buffer[12];
    return true;
}

void frame_name(char name[], int index) {
    snprintf(name, FRAME_NAME_SIZE, FRAME_NAME_FORMAT, index);
}

void temp_name(char name[], int index) {
    snprintf(name, FRAME_NAME_SIZE, TEMP_NAME_FORMAT, index);
}

void frame_path(char path[], int index) {
    char name[FRAME_NAME_SIZE];
    frame_name(name, index);
    snprintf(path, PATH_BUFFER_SIZE, "%s/%s", OUTPUT_DIR, name);
}

// Creates the temporary file `temp` in `dir`. Whatever stands under that name is stale: the run
// holds the directory's lock, so no other run is writing it; it never became a frame. Removed only
// when it is there, which saves a system call between two frame reads.
static int create_temp(const OutputDirectory *dir, const char *temp, int *fd) {
    int error = create_file(dir, temp, fd);
    if (error == EEXIST) {
        error = remove_file(dir, temp);
        if (error == 0)
            error = create_file(dir, temp, fd);
    }
    return error;
}

// Whether frames can be stored in `dir` at all (a read-only mount, a directory that refuses new
// files), found before the device is sent anything: the first frame's temporary file is made and
// removed, as a save makes and renames it.
static int probe_writable(const OutputDirectory *dir) {
    char temp[FRAME_NAME_SIZE];
    temp_name(temp, 0);
    int fd = -1;
    int error = create_temp(dir, temp, &fd);
    if (error == 0) {
        error = close_file(fd);
        int remove_error = remove_file(dir, temp);
        if (error == 0)
            error = remove_error;
    }
    return error;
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
        fprintf(stderr, "%s output directory %s: %s\n", what, OUTPUT_DIR, reason);
        return error;
    }
    error = lock_output_directory(dir);
    if (error != 0) {
        if (error == EWOULDBLOCK)
            fprintf(stderr, "cannot lock output directory %s: another usb_series run is using it\n",
                    OUTPUT_DIR);
        else
            fprintf(stderr, "cannot lock output directory %s: %s\n", OUTPUT_DIR, strerror(error));
        close_output_directory(dir);
        return error;
    }
    error = probe_writable(dir);
    if (error != 0) {
        fprintf(stderr, "cannot write to output directory %s: %s\n", OUTPUT_DIR, strerror(error));
        close_output_directory(dir);
        return error;
    }
    // Temporary files of an earlier run that was killed mid-frame (f00.tmp went with the probe):
    // with the lock held they are nobody's. A save removes the one it needs anyway, but a run that
    // stops earlier would leave the rest for good. One that cannot be removed is met again, and
    // reported, by the save that needs its name.
    for (int index = 1; index < MAX_FRAMES; index++) {
        char temp[FRAME_NAME_SIZE];
        temp_name(temp, index);
        remove_file(dir, temp);
    }
    return 0;
}

// Writes the whole file body: the frame's bytes, then zeros so that a short frame never carries
// bytes of an earlier one.
static int write_frame(int fd, const unsigned char *buffer, int received) {
    int kept = received < FRAME_FILE_SIZE ? received : FRAME_FILE_SIZE;
    int error = write_file(fd, buffer, static_cast<size_t>(kept));
    static const unsigned char zeros[4096] = {};
    for (int left = FRAME_FILE_SIZE - kept; error == 0 && left > 0;) {
        int chunk = left < static_cast<int>(sizeof(zeros)) ? left : static_cast<int>(sizeof(zeros));
        error = write_file(fd, zeros, static_cast<size_t>(chunk));
        left -= chunk;
    }
    return error;
}

int save_frame(const OutputDirectory *dir, int index, const unsigned char *buffer, int received) {
    char name[FRAME_NAME_SIZE];
    char temp[FRAME_NAME_SIZE];
    frame_name(name, index);
    temp_name(temp, index);

    int fd = -1;
    int error = create_temp(dir, temp, &fd);
    if (error == 0) {
        error = write_frame(fd, buffer, received);
        int close_error = close_file(fd);
        if (error == 0)
            error = close_error;
        if (error == 0)
            error = replace_file(dir, temp, name);
        if (error != 0)
            remove_file(dir, temp);
    }
    if (error != 0) {
        char path[PATH_BUFFER_SIZE];
        frame_path(path, index);
        fprintf(stderr, "cannot save %s: %s\n", path, strerror(error));
    }
    return error;
}
