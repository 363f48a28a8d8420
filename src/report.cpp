// SPDX-License-Identifier: MIT
#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <libusb.h>

#include "output_directory.h"

// A stop may leave standard output blocked (a full pipe, a paused terminal), and a write then
// could wait with nothing to end it; the line is dropped and EAGAIN is recorded only when no
// earlier error holds the slot.
void print_progress(RunCounts *counts, const char *format, ...) {
    if (stopping() && output_blocked(stdout)) {
        if (counts->output_error == 0)
            counts->output_error = EAGAIN;
        return;
    }
    errno = 0; // so that a failure leaves its own cause there
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    // Both a failed flush and the stream's sticky error flag count. Only the first failure is
    // kept, and EIO stands in when the failing call left errno at zero.
    if ((fflush(stdout) != 0 || ferror(stdout)) && counts->output_error == 0)
        counts->output_error = errno != 0 ? errno : EIO;
}

// "38,456": a byte count as the messages write it.
static void format_count(char *text, size_t size, int count) {
    // One comma splits off the thousands: 38456 gives "38,456", 1005 gives "1,005" (%03d keeps the
    // zeros), and 999 stays "999".
    if (count >= 1000)
        snprintf(text, size, "%d,%03d", count / 1000, count % 1000);
    else
        snprintf(text, size, "%d", count);
}

void note_short_frame(RunCounts *counts, ShortFrame *pending, int frame_index, int received) {
    // A read of a full frame file or more is not short, so nothing is counted and any pending
    // frame is left untouched.
    if (received >= FRAME_FILE_SIZE)
        return;
    counts->short_frames++;
    pending->index = frame_index;
    pending->received = received;
}

void say_short_frame(ShortFrame *pending, int next_received) {
    // An index of -1 means no short frame is waiting.
    if (pending->index < 0)
        return;
    char sent[16];
    char size[16];
    format_count(sent, sizeof(sent), pending->received);
    format_count(size, sizeof(size), FRAME_FILE_SIZE);
    // With a file size of 1,000 and 600 bytes saved, rest is 400. Only a following read of exactly
    // 400 counts as the split tail; 399, 401 or -1 gives the plain message.
    int rest = FRAME_FILE_SIZE - pending->received;
    if (next_received == rest) {
        // Not lost on the way: the camera split the frame, and the tool keeps one read a frame.
        char other[16];
        format_count(other, sizeof(other), rest);
        print_error("f%02d: the camera sent %s of %s bytes and the other %s in the next read; "
                    "the file holds the first read, the rest zeros (please report it with a "
                    "recording of a run)\n",
                    pending->index, sent, size, other);
    } else {
        print_error("f%02d: the camera sent %s of %s bytes; the rest of the file is zeros\n",
                    pending->index, sent, size);
    }
    // Clearing the index lets a later call, such as the one after the capture loop, say nothing
    // for the same frame.
    pending->index = -1;
}

void print_silence_notice() {
    // Integer division turns milliseconds into whole seconds, so 2,500 ms would show as 2 s.
    print_error("no frame for %u s: the camera sends nothing; the run may wait up to %d reads of "
                "%u s each (Ctrl-C stops it cleanly)\n",
                NO_FRAME_NOTICE_MS / 1000, MAX_READS, FRAME_TIMEOUT_MS / 1000);
}

// Appends to a line being built in a fixed buffer; what does not fit is cut.
#ifdef __GNUC__
__attribute__((format(printf, 3, 4)))
#endif
static void
append(char *line, size_t size, const char *format, ...) {
    // The line must already hold a terminated string shorter than size. vsnprintf then cuts the
    // text and terminates it, so a full buffer stays terminated.
    size_t used = strlen(line);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line + used, size - used, format, arguments);
    va_end(arguments);
}

// One line on what the reads and commands of a run came to.
static void print_summary(const RunCounts *counts) {
    char line[512];
    snprintf(line, sizeof(line), "run summary: %d of %d frames saved in %d %s", counts->frames,
             MAX_FRAMES, counts->reads, counts->reads == 1 ? "read" : "reads");
    // Each item after the first is introduced by ", ". The parenthesis is closed only when
    // separator has moved to ", ", which means at least one item was written.
    const char *separator = " (";
    if (counts->timed_out > 0) {
        append(line, sizeof(line), "%s%d timed out", separator, counts->timed_out);
        separator = ", ";
    }
    for (int kind = 0; kind < READ_ERROR_KINDS; kind++) {
        if (counts->failed[kind] == 0)
            continue;
        // Kind k stands for libusb error -(k+1): kind 0 is -1 (LIBUSB_ERROR_IO), kind 3 is -4
        // (LIBUSB_ERROR_NO_DEVICE). The last kind collects every other code and is named
        // LIBUSB_ERROR_OTHER.
        int error = kind < READ_ERROR_KINDS - 1 ? -(kind + 1) : LIBUSB_ERROR_OTHER;
        append(line, sizeof(line), "%s%d failed with %s", separator, counts->failed[kind],
               libusb_error_name(error));
        separator = ", ";
    }
    if (counts->not_frames > 0) {
        append(line, sizeof(line), "%s%d not frames", separator, counts->not_frames);
        separator = ", ";
    }
    if (counts->repeats > 0) {
        append(line, sizeof(line), "%s%d %s", separator, counts->repeats,
               counts->repeats == 1 ? "repeat" : "repeats");
        separator = ", ";
    }
    if (separator[0] == ',')
        append(line, sizeof(line), ")");
    if (counts->short_frames > 0)
        append(line, sizeof(line), "; %d short %s", counts->short_frames,
               counts->short_frames == 1 ? "frame" : "frames");
    // The failed-command count is always written, zero included.
    append(line, sizeof(line), "; %d %s failed\n", counts->commands_failed,
           counts->commands_failed == 1 ? "command" : "commands");
    print_error("%s", line);
}

// Files beyond this run's last frame are an earlier run's: the series on disk is mixed.
static void print_earlier_files(const OutputDirectory *dir, int frames) {
    int first = -1, last = -1;
    // The scan starts at the first index this run did not write. For example, with 5 frames saved
    // and f07 and f09 on disk, the note reads "f07 to f09" even if f08 is absent.
    for (int index = frames; index < MAX_FRAMES; index++) {
        char name[FRAME_NAME_SIZE];
        frame_name(name, index);
        if (!file_exists(dir, name))
            continue;
        if (first < 0)
            first = index;
        last = index;
    }
    if (first < 0)
        return;
    if (first == last)
        print_error("note: f%02d in %s is from an earlier run\n", first, dir->path);
    else
        print_error("note: f%02d to f%02d in %s are from an earlier run\n", first, last, dir->path);
}

void report_run(const OutputDirectory *dir, const RunCounts *counts, int result, int stop) {
    // An interruption line replaces the summary. The summary appears only when the run fell short,
    // had a failed command or saved a short frame, and is skipped after a save failure that was
    // already reported.
    if (stop != 0)
        print_error("interrupted by %s: %d frames saved\n", stop_request_name(stop),
                    counts->frames);
    else if (result != EXIT_NOT_SAVED && (counts->frames < MAX_FRAMES ||
                                          counts->commands_failed > 0 || counts->short_frames > 0))
        print_summary(counts);
    print_earlier_files(dir, counts->frames);
    if (counts->output_error != 0)
        print_error("cannot write progress lines to standard output: %s\n",
                    strerror(counts->output_error));
}
