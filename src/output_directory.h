// SPDX-License-Identifier: MIT
// The output directory made ready for a run: created and checked (the platform unit walks it),
// locked against a second run, tried for writing, and cleared of an earlier run's temporary files;
// and the names of the files a run keeps in it.
#pragma once

#include "platform.h"

#include <cstddef>

// The run's output directory: the one the build fixed, or, in a build that fixed none, the one of
// whoever runs the tool in their temporary directory (Windows: OUTPUT_SUBDIR in the user's
// temporary folder; POSIX: usb_series-UID/series in /tmp, UID the real user id), checked as the
// build checks a fixed one (absolute, frame paths within PATH_BUFFER_SIZE). Returns 0 and the
// path in `path`, or an errno value with a readable reason.
int find_output_directory(char path[PATH_BUFFER_SIZE], char *reason, size_t reason_size);
// The part of find_output_directory() for a build that fixed no directory.
int user_output_directory(char path[PATH_BUFFER_SIZE], char *reason, size_t reason_size);
// The directory `name` ("a/b") under the temporary directory `temp`, checked as above.
int output_directory_in(const char *temp, const char *name, char path[PATH_BUFFER_SIZE],
                        char *reason, size_t reason_size);

// Finds the output directory for the run (its path in `dir->path`) and opens it (creating what is
// missing, checking every directory on the way before anything is created in it), takes its lock,
// makes sure a file can be created and removed in it, and removes the temporary files an earlier
// run left. On failure prints one line on standard error naming the directory and the reason, and
// returns non-zero.
int prepare_output_directory(OutputDirectory *dir);

// Formats the name of frame file `index` ("fNN.bin"), and the temporary name it is written under
// ("fNN.tmp"), into a buffer of FRAME_NAME_SIZE.
void frame_name(char name[], int index);
void temp_name(char name[], int index);

// Formats the path of frame file `index` in `directory` ("<directory>/fNN.bin") into `path`, a
// buffer of PATH_BUFFER_SIZE; false when it had to be cut, which the checks of the output
// directory's length rule out.
bool frame_path(char path[], const char *directory, int index);

// Creates the temporary file `temp` ("fNN.tmp") in `dir` for a frame's bytes, replacing a stale
// one that an earlier run left. Returns 0 and the descriptor in `fd`, or an errno value.
int create_temp_file(const OutputDirectory *dir, const char *temp, int *fd);
