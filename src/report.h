// SPDX-License-Identifier: MIT
// What a run tells the user: its progress lines on standard output, and the lines it ends with on
// standard error (summary, an earlier run's files, an interruption).
#pragma once

#include "constants.h"
#include "platform.h"

// What a run counts, for the lines it ends with.
struct RunCounts {
    int frames = 0; // saved
    int reads = 0;  // frame reads made
    int timed_out = 0;
    int failed[READ_ERROR_KINDS] = {}; // other failed reads, by libusb error
    int not_frames = 0;                // reads that succeeded but brought no frame
    int repeats = 0;                   // frames with the counter of the last one kept
    int commands_failed = 0;
    int short_frames = 0; // saved with fewer bytes than a frame file holds
    int output_error = 0; // errno of the first progress line that could not be written
};

// Prints a progress line on standard output and flushes it at once; the first that cannot be
// written is remembered in `counts`. Once a stop was requested, a line that would wait for a
// blocked standard output is dropped instead: nothing else could cut that wait short.
#ifdef __GNUC__
__attribute__((format(printf, 2, 3)))
#endif
void print_progress(RunCounts *counts, const char *format, ...);

// A frame saved with fewer bytes than its file holds, whose line waits for the read after it: that
// read may carry the rest.
struct ShortFrame {
    int index = -1; // none
    int received = 0;
};

// Counts a frame shorter than its file (saved zero-filled: its tail is not the camera's) and keeps
// it in `pending` for say_short_frame(). Nothing for a whole frame.
void note_short_frame(RunCounts *counts, ShortFrame *pending, int frame_index, int received);

// Says how the frame in `pending` came, once the read after it is known: `next_received` is what
// that read delivered when it succeeded with no frame, else -1 (it failed, was a frame, or never
// came). Exactly the missing bytes: the camera sent the frame over two reads, of which the file
// keeps the first. Clears `pending`; nothing when it holds no frame.
void say_short_frame(ShortFrame *pending, int next_received);

// Said once per run, when reads have waited NO_FRAME_NOTICE_MS for a frame.
void print_silence_notice();

// The lines a run ends with on standard error, once the device is closed. `stop` is the stop
// request as read once for these lines and the exit status alike; `result` the capture's exit
// status (a frame that could not be saved was said already, and needs no summary).
void report_run(const OutputDirectory *dir, const RunCounts *counts, int result, int stop);
