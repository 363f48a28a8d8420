// SPDX-License-Identifier: MIT
#include "output_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "constants.h"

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

// An absolute path as the build takes one: "/x", "C:/x" or "//server/share/x".
static bool is_absolute(const char *path) {
    bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                 path[1] == ':' && path[2] == '/';
    return drive || path[0] == '/';
}

int find_output_directory(char path[PATH_BUFFER_SIZE], char *reason, size_t reason_size) {
    if (OUTPUT_DIR[0] == '\0')
        return user_output_directory(path, reason, reason_size);
    snprintf(path, PATH_BUFFER_SIZE, "%s", OUTPUT_DIR);
    return 0;
}

// Where the output directory goes under the temporary directory for whoever runs the tool.
static void user_output_name(char *name, size_t size) {
#ifdef _WIN32
    snprintf(name, size, "%s", OUTPUT_SUBDIR); // the temporary folder is the user's own
#else
    // /tmp is everyone's: each user gets a directory of their own, named by the real user id (the
    // one who started the tool), which the walk then holds to the usual checks, so that a name
    // another account took first is refused, naming its owner.
    snprintf(name, size, "%s%lu/%s", USER_OUTPUT_PREFIX, real_user_id(), USER_OUTPUT_LEAF);
#endif
}

#ifndef _WIN32
// The longest path a user's directory in the shared temporary directory can have (a user id has
// 20 digits at most) leaves room for the frame names.
static_assert(sizeof(SHARED_TEMP_DIR) + sizeof(USER_OUTPUT_PREFIX) - 1 + 20 + 1 +
                      sizeof(USER_OUTPUT_LEAF) - 1 + sizeof("/f44.bin") - 1 <=
                  PATH_BUFFER_SIZE - 1,
              "a user's output directory leaves frame paths within 127 bytes");
#endif

int user_output_directory(char path[PATH_BUFFER_SIZE], char *reason, size_t reason_size) {
    char temp[WALK_PATH_SIZE];
    int error = user_temp_directory(temp, sizeof(temp));
    if (error != 0) {
        snprintf(reason, reason_size, "cannot read the temporary folder's path: %s",
                 strerror(error));
        return error;
    }
    char name[USER_OUTPUT_NAME_SIZE];
    user_output_name(name, sizeof(name));
    return output_directory_in(temp, name, path, reason, reason_size);
}

int output_directory_in(const char *temp, const char *name, char path[PATH_BUFFER_SIZE],
                        char *reason, size_t reason_size) {
    // As the build checks a fixed directory: absolute, and the longest frame path must fit, or it
    // would be cut.
    char longest[WALK_PATH_SIZE + USER_OUTPUT_NAME_SIZE + 16];
    int length = snprintf(longest, sizeof(longest), "%s/%s/f44.bin", temp, name);
    if (!is_absolute(longest)) {
        snprintf(reason, reason_size, "the temporary folder %s is not an absolute path", temp);
        return EINVAL;
    }
    if (length < 0 || length > PATH_BUFFER_SIZE - 1) {
        snprintf(reason, reason_size,
                 "the temporary folder %s is too long: frame paths such as %s (%d bytes) must fit "
                 "in %d bytes",
                 temp, longest, length, PATH_BUFFER_SIZE - 1);
        return ENAMETOOLONG;
    }
    size_t kept = static_cast<size_t>(length) - (sizeof("/f44.bin") - 1); // the directory's path
    memcpy(path, longest, kept);
    path[kept] = '\0';
    return 0;
}

// The lock is taken: by another usb_series run or by some other program, named where the system
// tells which.
static void print_lock_holder(const OutputDirectory *dir) {
    char program[64] = "";
    long pid = 0;
#ifdef _WIN32
    int error = ENOSYS; // a byte-range lock does not name its holder
#else
    int error = lock_holder(dir, program, sizeof(program), &pid);
#endif
    if (error != 0)
        print_error("cannot lock output directory %s: another process holds its lock\n", dir->path);
    else if (strcmp(program, "usb_series") == 0 || strcmp(program, "usb_series.exe") == 0)
        print_error("cannot lock output directory %s: another usb_series run (pid %ld) is using "
                    "it\n",
                    dir->path, pid);
    else
        print_error("cannot lock output directory %s: held by %s (pid %ld)\n", dir->path, program,
                    pid);
}

int prepare_output_directory(OutputDirectory *dir) {
    char reason[WALK_PATH_SIZE + 64]; // may name a directory on the way, links followed
    int error = find_output_directory(dir->path, reason, sizeof(reason));
    if (error != 0) {
        print_error("cannot find output directory: %s\n", reason);
        return error;
    }
    DirectoryFailure failure = DirectoryFailure::none;
    error = open_output_directory(dir->path, dir, &failure, reason, sizeof(reason));
    if (error != 0) {
        const char *what = failure == DirectoryFailure::create  ? "cannot create"
                           : failure == DirectoryFailure::open  ? "cannot open"
                           : failure == DirectoryFailure::write ? "cannot write to"
                                                                : "refusing";
        print_error("%s output directory %s: %s\n", what, dir->path, reason);
        return error;
    }
    error = lock_output_directory(dir);
    if (error != 0) {
        if (error == EWOULDBLOCK)
            print_lock_holder(dir);
        else
            print_error("cannot lock output directory %s: %s\n", dir->path, file_error_text(error));
        close_output_directory(dir);
        return error;
    }
    char temp[FRAME_NAME_SIZE];
    temp_name(temp, 0);
    error = probe_writable(dir, temp);
    if (error != 0) {
        if (error == EISDIR) // the reason alone would leave the user looking at the directory
            print_error("cannot write to output directory %s: %s (a directory is named %s)\n",
                        dir->path, strerror(error), temp);
        else
            print_error("cannot write to output directory %s: %s\n", dir->path,
                        file_error_text(error));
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
