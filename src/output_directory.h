// SPDX-License-Identifier: MIT
// The output directory made ready for a run: created and checked (the platform unit walks it),
// locked against a second run, tried for writing, and cleared of an earlier run's temporary files.
#pragma once

#include "platform.h"

// Opens the output directory for the run (creating what is missing, checking every directory on
// the way before anything is created in it), takes its lock, makes sure a file can be created and
// removed in it, and removes the temporary files an earlier run left. On failure prints one line
// on standard error naming the directory and the reason, and returns non-zero.
int prepare_output_directory(OutputDirectory *dir);
