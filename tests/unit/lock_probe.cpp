// SPDX-License-Identifier: MIT
// A second process for the Windows lock test: tries to take the lock on the output directory given
// as its argument, the way a run does, and exits 0 when it got it, 1 when another run holds it,
// 2 when the directory could not be opened, 3 on any other failure.
#include <cerrno>
#include <cstdio>

#include "platform.h"

int main(int argc, char *argv[]) {
    if (argc != 2)
        return 3;
    OutputDirectory dir{};
    DirectoryFailure failure = DirectoryFailure::none;
    char reason[512] = "";
    if (open_output_directory(argv[1], &dir, &failure, reason, sizeof(reason)) != 0) {
        fprintf(stderr, "lock_probe: %s\n", reason);
        return 2;
    }
    int error = lock_output_directory(&dir);
    close_output_directory(&dir);
    return error == 0 ? 0 : error == EWOULDBLOCK ? 1 : 3;
}
