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

bool frame_path(char path[], const char *directory, int index) {
    char name[FRAME_NAME_SIZE];
    frame_name(name, index);
    size_t length = strlen(directory), name_length = strlen(name);
    if (length + 1 + name_length >= PATH_BUFFER_SIZE) {
        // As much of the directory as fits, for the message. Copied by hand: GCC's 32-bit ARM
        // build warns that snprintf("%s") truncates here, which is what it is meant to do.
        size_t kept = length < PATH_BUFFER_SIZE - 1 ? length : PATH_BUFFER_SIZE - 1;
        memcpy(path, directory, kept);
        path[kept] = '\0';
        return false;
    }
    memcpy(path, directory, length);
    path[length] = '/';
    memcpy(path + length + 1, name, name_length + 1);
    return true;
}

// Whatever stands under a temporary name is stale: the run holds the directory's lock, so no other
// run is writing it; it never became a frame. Removed only when it is there, which saves a system
// call between two frame reads.
int create_temp_file(const OutputDirectory *dir, const char *temp, int *fd) {
    int error = create_file(dir, temp, fd);
    if (error == EEXIST) {
        error = remove_file(dir, temp);
        if (error == 0)
            error = create_file(dir, temp, fd);
    }
    return error;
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
    int error = create_temp_file(dir, temp, &fd);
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
        frame_path(path, dir->path, index);
        print_error("cannot save %s: %s\n", path, file_error_text(error));
    }
    return error;
}
