// SPDX-License-Identifier: MIT
// Frames: the test a read must pass to count as one, and the files they are kept in.
#pragma once

#include <cstdint>

#include "constants.h"
#include "output_directory.h"
#include "platform.h"

// True when the first `received` bytes of `buffer` are a frame: at least FRAME_MIN_READ bytes
// starting with FRAME_MAGIC. Then `cnt` (bytes 4..7, little-endian) and `type` (byte 12) are set.
bool frame_test(const unsigned char *buffer, int received, uint32_t *cnt, uint8_t *type);

// Stores frame `index` in `dir`: the first `received` bytes of `buffer` (at most FRAME_FILE_SIZE),
// then zeros up to FRAME_FILE_SIZE. The file appears whole under its name or not at all: it is
// written under a temporary name and renamed over "fNN.bin". On failure prints one line on
// standard error naming the file and the reason, leaves no temporary file behind and returns the
// errno value.
int save_frame(const OutputDirectory *dir, int index, const unsigned char *buffer, int received);
