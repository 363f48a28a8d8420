// SPDX-License-Identifier: MIT
// usb_series: captures a short series of frames from the camera (USB vendor 0x833C) and stores each
// frame as a raw file. The run (usb_series_main: arguments, device lifecycle, the capture loop);
// main.cpp only calls it.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <libusb.h>

#include "command.h"
#include "constants.h"
#include "frame.h"
#include "output_directory.h"
#include "platform.h"
#include "usb_series.h"

static void print_usage() {
    char dir[PATH_BUFFER_SIZE];
    char reason[WALK_PATH_SIZE + 64];
    int unusable = find_output_directory(dir, reason, sizeof(reason));
    printf("usage: usb_series [-h | --help] [-V | --version]\n"
           "\n"
           "Captures up to %d frames from the USB camera with vendor id %04x and stores each\n"
           "as a raw %d-byte file f00.bin, f01.bin, ... in\n"
           "  ",
           MAX_FRAMES, DEVICE_VENDOR_ID, FRAME_FILE_SIZE);
    write_text(stdout, unusable != 0 ? reason : dir);
    printf("\n%s Files of an earlier run with the same names are replaced.\n"
           "\n"
           "Exit status:\n"
           "  0      the device was opened and the capture ran\n"
           "  1      no device was opened (\"no device\")\n"
           "  2      the output directory could not be used, or a frame could not be saved\n"
           "  64     unknown option\n"
           "  128+N  stopped by signal N (130: Ctrl-C)\n",
           unusable != 0           ? "(no usable output directory: the run stops there.)"
           : OUTPUT_DIR[0] == '\0' ? "(in your temporary folder)."
                                   : "(fixed when the tool is built).");
}

static void print_version() {
    const libusb_version *v = libusb_get_version();
    printf("usb_series %s (libusb %u.%u.%u.%u)\n", USB_SERIES_VERSION, v->major, v->minor, v->micro,
           v->nano);
}

static void print_usb_error(const char *what, int status) {
    print_error("%s: %s (%s)\n", what, libusb_strerror(status), libusb_error_name(status));
}

static void print_open_hint() {
#ifdef _WIN32
    print_error("hint: bind the WinUSB driver to the device (for example with Zadig), then "
                "run usb_series again\n");
#else
    // Installed, the rule is not what is missing: the user's groups or seat are, or a device that
    // was plugged in before the rule came.
    if (file_in_any_directory(UDEV_RULE_DIRS, sizeof(UDEV_RULE_DIRS) / sizeof(UDEV_RULE_DIRS[0]),
                              UDEV_RULE_NAME))
        print_error("hint: the udev rule %s is installed: check that you are in group plugdev "
                    "(log in again after joining it) or logged in at the machine's seat, then "
                    "replug the device\n",
                    UDEV_RULE_NAME);
    else
        print_error("hint: install udev/%s into /etc/udev/rules.d, run "
                    "'udevadm control --reload', then replug the device\n",
                    UDEV_RULE_NAME);
#endif
}

static void print_no_usb_hint() {
    print_error("hint: no USB device is visible at all: in a container, pass /dev/bus/usb "
                "through; in WSL, attach the device with usbipd; in a virtual machine, turn "
                "on USB passthrough for it\n");
}

// Opens the first listed device with our vendor id that lets itself be opened. A matching device
// that refuses is reported on standard error, and the walk goes on. The permission hint follows
// unless every refusal came from a device that had gone: unplugged, it has nothing to fix.
static libusb_device_handle *open_device(libusb_context *context) {
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        print_usb_error("cannot list USB devices", static_cast<int>(count));
        return nullptr;
    }
    if (count == 0)
        print_no_usb_hint(); // not even a hub: USB is not reachable from here

    libusb_device_handle *handle = nullptr;
    bool needs_hint = false;
    for (ssize_t i = 0; i < count && handle == nullptr; i++) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        if (descriptor.idVendor != DEVICE_VENDOR_ID)
            continue;
        int status = libusb_open(list[i], &handle);
        if (status != 0) {
            handle = nullptr;
            char what[96];
            snprintf(what, sizeof(what), "cannot open USB device %04x:%04x (bus %u, address %u)",
                     descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(list[i]),
                     libusb_get_device_address(list[i]));
            print_usb_error(what, status);
            // The hint mends permissions (ACCESS) or a missing driver (NOT_SUPPORTED on
            // Windows); a device that went away or failed otherwise needs no set-up.
            needs_hint =
                needs_hint || status == LIBUSB_ERROR_ACCESS || status == LIBUSB_ERROR_NOT_SUPPORTED;
        }
    }
    libusb_free_device_list(list, 1);
    if (needs_hint)
        print_open_hint();
    return handle;
}

// The device a run opened, and the context to look for it again in the device list.
struct Device {
    libusb_context *context;
    libusb_device_handle *handle;
};

// What a run counts, for the lines it ends with.
struct Tally {
    int frames = 0; // saved
    int reads = 0;  // frame reads made
    int timed_out = 0;
    int failed[READ_ERROR_KINDS] = {}; // other failed reads, by libusb error
    int not_frames = 0;                // reads that succeeded but brought no frame
    int repeats = 0;                   // frames with the counter of the last one kept
    int commands_failed = 0;
    int short_frames = 0;       // saved with fewer bytes than a frame file holds
    bool commanded = false;     // a command was sent: the device needs its shutdown
    int output_error = 0;       // errno of the first progress line that could not be written
    bool gone = false;          // the device vanished: nothing more is asked of it but the shutdown
    bool holds_control = false; // it held a clear-halt: it is asked no other control request
    bool silence_reported = false;
    unsigned long long waited_ms = 0; // in frame reads since the last frame
};

// Prints a progress line and flushes it at once; the first that cannot be written is remembered.
// Once a stop was requested, a line that would wait for a blocked standard output is dropped
// instead: nothing else could cut that wait short, and the device would never get its shutdown.
static void print_progress(Tally *tally, const char *format, ...) {
    if (stop_request() != 0 && output_blocked(stdout)) {
        if (tally->output_error == 0)
            tally->output_error = EAGAIN;
        return;
    }
    errno = 0; // so that a failure leaves its own cause there
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    if ((fflush(stdout) != 0 || ferror(stdout)) && tally->output_error == 0)
        tally->output_error = errno != 0 ? errno : EIO;
}

// Why interface 0 or configuration 1 was refused, as far as the system can tell; empty when it
// cannot. On Linux usbfs names the driver that holds the interface ("usbfs": a program).
// "the kernel driver usbhid holds interface 0", for a device whose interface 0 a kernel driver has.
static void driver_cause(libusb_device_handle *handle, char *cause, size_t size) {
    libusb_device *device = libusb_get_device(handle);
    char driver[64];
    if (usb_driver_name(libusb_get_bus_number(device), libusb_get_device_address(device),
                        DEVICE_INTERFACE, driver, sizeof(driver)) == 0)
        snprintf(cause, size, "the kernel driver %s holds interface 0", driver);
    else
        snprintf(cause, size, "a kernel driver holds interface 0");
}

static void refusal_cause(libusb_device_handle *handle, int status, char *cause, size_t size) {
    cause[0] = '\0';
    if (status == LIBUSB_ERROR_NO_DEVICE)
        return;
    int active = libusb_kernel_driver_active(handle, DEVICE_INTERFACE);
    if (active == 1) {
        snprintf(cause, size, "; ");
        driver_cause(handle, cause + 2, size - 2);
    } else if (status == LIBUSB_ERROR_BUSY) {
        snprintf(cause, size,
                 active == 0 ? "; another program has the device open"
                             : "; another program may have the device open");
    }
}

static void print_setup_failure(libusb_device_handle *handle, const char *what, int status) {
    char cause[128];
    refusal_cause(handle, status, cause, sizeof(cause));
    print_error("%s: %s (%s)%s\n", what, libusb_strerror(status), libusb_error_name(status), cause);
}

struct StartupCommand {
    uint32_t word;
    int32_t length;
    const char *name;
    unsigned int pause_ms; // after the command
};

// Both FFC commands of the start-up carry argument 0.
static const StartupCommand STARTUP_SEQUENCE[] = {
    {CMD_SETUP_1, CMD_SHORT, "CMD_SETUP_1", 0},
    {CMD_SETUP_2, CMD_SHORT, "CMD_SETUP_2", 0},
    {CMD_SETUP_3, CMD_SHORT, "CMD_SETUP_3", 0},
    {CMD_FFC, CMD_LONG, "CMD_FFC", 0},
    {CMD_FFC, CMD_LONG, "CMD_FFC", STARTUP_PAUSE_MS},
    {CMD_BEGIN, CMD_SHORT, "CMD_BEGIN", BEGIN_PAUSE_MS},
};

// True while the device is still listed where it was opened. A device that cannot be listed is
// taken as there: only a device seen missing counts as gone.
static bool still_listed(const Device *device) {
    libusb_device *opened = libusb_get_device(device->handle);
    uint8_t bus = libusb_get_bus_number(opened);
    uint8_t address = libusb_get_device_address(opened);
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(device->context, &list);
    if (count < 0)
        return true;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; i++) {
        libusb_device_descriptor descriptor;
        found = libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
                descriptor.idVendor == DEVICE_VENDOR_ID && libusb_get_bus_number(list[i]) == bus &&
                libusb_get_device_address(list[i]) == address;
    }
    libusb_free_device_list(list, 1);
    return found;
}

// Gone: no longer listed where it was opened, or its handle answers NO_DEVICE. On Linux libusb
// updates the list from hotplug events, a moment after the removal, so the handle is asked too.
static bool device_gone(const Device *device, int *driver_active) {
    *driver_active = LIBUSB_ERROR_NO_DEVICE;
    if (still_listed(device))
        *driver_active = libusb_kernel_driver_active(device->handle, DEVICE_INTERFACE);
    return *driver_active == LIBUSB_ERROR_NO_DEVICE;
}

// A transfer or command failed with `status`: is the device gone? Windows reports a transfer to
// a removed device as LIBUSB_ERROR_IO or PIPE, not NO_DEVICE, so anything but a time-out sends the
// tool to the device list. Gone is said "disconnected"; NO_DEVICE from a device that is still there
// is a device lost (reset, or its interface taken), where the system can tell: on Windows, which
// cannot (and where no other program can take an interface the run holds), it is a removal the
// list has not caught up with. Either is said once, with `when` ("before the capture", "during the
// capture, N frames saved"), and nothing more is asked of the device but the shutdown.
static void check_presence(const Device *device, int status, const char *when, Tally *tally) {
    if (status == LIBUSB_ERROR_TIMEOUT || tally->gone)
        return;
    int driver_active = 0;
    bool gone = device_gone(device, &driver_active);
    if (gone || (status == LIBUSB_ERROR_NO_DEVICE && driver_active == LIBUSB_ERROR_NOT_SUPPORTED)) {
        tally->gone = true;
        char what[96];
        snprintf(what, sizeof(what), "device disconnected %s", when);
        print_usb_error(what, status);
    } else if (status == LIBUSB_ERROR_NO_DEVICE) {
        tally->gone = true; // the handle is of no more use
        char cause[128] = "it was reset, or another program took it";
        if (driver_active == 1)
            driver_cause(device->handle, cause, sizeof(cause));
        print_error("device lost %s: %s (%s); it is still plugged in: %s\n", when,
                    libusb_strerror(status), libusb_error_name(status), cause);
    }
}

static void check_presence_before_capture(const Device *device, int status, Tally *tally) {
    check_presence(device, status, "before the capture", tally);
}

// One configuration step of the start-up: its failure is said, with the cause the system gives.
// Returns false when the start-up ends there.
static bool configure(const Device *device, int status, const char *what, Tally *tally) {
    if (status != 0 && status != LIBUSB_ERROR_NO_DEVICE)
        print_setup_failure(device->handle, what, status);
    if (status != 0)
        check_presence_before_capture(device, status, tally);
    return !tally->gone;
}

// Configures the device and takes it through its start-up sequence. A stop request cuts it short
// before any step: a device held in a control request costs the kernel's time-out per request
// (5 s on Linux), so none is made once the user asked to stop. A device that went away ends it.
// Every other failure is reported and the run goes on: the device is known to reject
// configuration 2 at times and still work, so that one stays unsaid.
static void start_device(const Device *device, Tally *tally) {
    libusb_device_handle *handle = device->handle;
    if (stop_request() != 0)
        return;
    libusb_set_configuration(handle, DEVICE_CONFIGURATION_FIRST);
    if (stop_request() != 0 ||
        !configure(device, libusb_set_configuration(handle, DEVICE_CONFIGURATION),
                   "cannot set configuration 1", tally))
        return;
    if (stop_request() != 0 || !configure(device, libusb_claim_interface(handle, DEVICE_INTERFACE),
                                          "cannot claim interface 0", tally))
        return;

    for (const StartupCommand &command : STARTUP_SEQUENCE) {
        if (stop_request() != 0)
            return;
        tally->commanded = true;
        int status = sendcmd(handle, command.word, 0, command.length);
        if (status != 0) {
            tally->commands_failed++;
            char what[64];
            snprintf(what, sizeof(what), "start-up command %s failed", command.name);
            print_usb_error(what, status);
            check_presence_before_capture(device, status, tally);
            if (tally->gone)
                return;
        }
        if (command.pause_ms > 0 && stop_request() == 0) // a stop ends the start-up here
            pause_ms(command.pause_ms);
    }
}

// A failure of the shutdown: said unless the device was said to be gone already, which explains
// it (on Windows a removed device's transfers fail with LIBUSB_ERROR_IO, not NO_DEVICE). NO_DEVICE
// alone does not make it gone: libusb on Windows answers any failed clear-halt so.
static bool shutdown_failure_said(const Device *device, int status, Tally *tally) {
    if (status == 0 || tally->gone)
        return false;
    int driver_active = 0;
    if (status == LIBUSB_ERROR_NO_DEVICE && device_gone(device, &driver_active))
        tally->gone = true;
    return true;
}

// Clears the halt of `endpoint`. A device that held the request (CONTROL_HELD_MS) is marked: each
// further one would cost as long again, with the user waiting.
static int clear_halt(libusb_device_handle *handle, unsigned char endpoint, Tally *tally) {
    unsigned long long start_ms = clock_ms();
    int status = libusb_clear_halt(handle, endpoint);
    if (status != 0 && clock_ms() - start_ms >= CONTROL_HELD_MS)
        tally->holds_control = true;
    return status;
}

// The shutdown runs in full whatever happened before, a stop request included, once any command
// was sent. A device that was only configured has not begun to stream and holds no command, so it
// needs none. A device that held a clear-halt gets no other, not even for a stalled CMD_END
// (which still goes: it is a bulk transfer). Once a stop was requested, CMD_END waits less.
static void stop_device(const Device *device, Tally *tally) {
    libusb_device_handle *handle = device->handle;
    for (unsigned char endpoint : {EP_COMMAND_OUT, EP_REPLY_IN}) {
        if (tally->holds_control)
            break;
        int status = clear_halt(handle, endpoint, tally);
        if (shutdown_failure_said(device, status, tally))
            print_error("shutdown: cannot clear the halt of endpoint 0x%02x: %s (%s)\n", endpoint,
                        libusb_strerror(status), libusb_error_name(status));
    }
    pause_ms(SHUTDOWN_PAUSE_MS);
    unsigned int timeout_ms =
        stop_request() != 0 ? STOPPING_COMMAND_TIMEOUT_MS : COMMAND_TIMEOUT_MS;
    int status = sendcmd_timeout(handle, CMD_END, 0, CMD_SHORT, timeout_ms, !tally->holds_control);
    if (status != 0)
        tally->commands_failed++;
    if (shutdown_failure_said(device, status, tally))
        print_error("shutdown command CMD_END failed: %s (%s) (the camera may still be "
                    "streaming)\n",
                    libusb_strerror(status), libusb_error_name(status));
}

// "during the capture, N frames saved", for the line of a device that went away mid-capture.
static void check_presence_in_capture(const Device *device, int status, Tally *tally) {
    char when[64];
    snprintf(when, sizeof(when), "during the capture, %d frames saved", tally->frames);
    check_presence(device, status, tally->reads == 1 ? "before the capture" : when, tally);
}

// A read that failed: counted by its error. A halted frame endpoint stays halted until the host
// clears it, so it is cleared before the next read; a device that went away ends the capture, with
// a word on whether any read had come back from it before.
static void note_failed_read(const Device *device, int status, Tally *tally) {
    if (status == LIBUSB_ERROR_TIMEOUT) {
        tally->timed_out++;
        return;
    }
    int kind = status < 0 && -status < READ_ERROR_KINDS ? -status - 1 : READ_ERROR_KINDS - 1;
    tally->failed[kind]++;
    if (status == LIBUSB_ERROR_PIPE) {
        int cleared = clear_halt(device->handle, EP_FRAME_IN, tally);
        if (tally->holds_control) { // 0x81 stays halted: every later read would stall at once
            check_presence_in_capture(device, status, tally); // unplugged while it held the clear?
            if (!tally->gone)
                print_error("cannot clear the halt of endpoint 0x81: %s (%s); the camera holds "
                            "control requests, the capture ends\n",
                            libusb_strerror(cleared), libusb_error_name(cleared));
            return;
        }
    }
    check_presence_in_capture(device, status, tally);
}

// Once per run, when reads have waited for a frame for a while: a silent camera would otherwise
// keep the run going for minutes without a word.
static void note_silence(Tally *tally) {
    if (tally->silence_reported || tally->waited_ms < NO_FRAME_NOTICE_MS)
        return;
    tally->silence_reported = true;
    print_error("no frame for %u s: the camera sends nothing; the run may wait up to %d reads of "
                "%u s each (Ctrl-C stops it cleanly)\n",
                NO_FRAME_NOTICE_MS / 1000, MAX_READS, FRAME_TIMEOUT_MS / 1000);
}

// "38,456": a byte count as the messages write it.
static void format_count(char *text, size_t size, int count) {
    if (count >= 1000)
        snprintf(text, size, "%d,%03d", count / 1000, count % 1000);
    else
        snprintf(text, size, "%d", count);
}

// A frame shorter than its file is saved zero-filled, and said so: its tail is not the camera's.
static void note_short_frame(int frame_index, int received, Tally *tally) {
    if (received >= FRAME_FILE_SIZE)
        return;
    tally->short_frames++;
    char sent[16];
    char size[16];
    format_count(sent, sizeof(sent), received);
    format_count(size, sizeof(size), FRAME_FILE_SIZE);
    print_error("f%02d: the camera sent %s of %s bytes; the rest of the file is zeros\n",
                frame_index, sent, size);
}

// Reads the frame stream until MAX_FRAMES frames are saved, MAX_READS reads are made, a stop is
// requested, the device goes away or holds the clear of a stalled read, whichever comes first.
// Returns EXIT_DONE, or EXIT_NOT_SAVED when a frame could not be stored (the loop ends there:
// every later file would fail the same way, and a gap in the series would mislead).
static int capture(const Device *device, const OutputDirectory *dir, unsigned char buffer[],
                   Tally *tally) {
    libusb_device_handle *handle = device->handle;
    bool kept_any = false; // every counter is a frame's: none stands for "nothing kept yet"
    uint32_t last_cnt = 0;
    while (tally->reads < MAX_READS && tally->frames < MAX_FRAMES && !tally->gone &&
           !tally->holds_control && stop_request() == 0) {
        int received = 0;
        unsigned long long read_start_ms = clock_ms();
        int status = libusb_bulk_transfer(handle, EP_FRAME_IN, buffer, READ_BUFFER_SIZE, &received,
                                          FRAME_TIMEOUT_MS);
        unsigned long long waited_ms = clock_ms() - read_start_ms;
        tally->reads++;
        uint32_t cnt = 0;
        uint8_t type = 0;
        if (status != 0 || !frame_test(buffer, received, &cnt, &type)) {
            // A read waits at most its time-out: beyond it the process was stopped or the
            // machine suspended, which is not the camera's silence.
            tally->waited_ms += waited_ms < FRAME_TIMEOUT_MS ? waited_ms : FRAME_TIMEOUT_MS;
            if (status != 0)
                note_failed_read(device, status, tally);
            else
                tally->not_frames++;
            note_silence(tally);
            continue;
        }
        tally->waited_ms = 0;
        if (kept_any && cnt == last_cnt) {
            tally->repeats++; // the device sent the same frame again
            continue;
        }
        kept_any = true;
        last_cnt = cnt;

        int frame_index = tally->frames;
        int ffc_status = 0;
        if (frame_index > 0 && frame_index % FFC_INTERVAL == 0) {
            // After a stop request the device gets no command but the shutdown's, and this frame
            // is not saved without its FFC.
            if (stop_request() != 0)
                break;
            uint32_t argument = static_cast<uint32_t>(frame_index / FFC_INTERVAL % 2);
            ffc_status = sendcmd(handle, CMD_FFC, argument, CMD_LONG);
            if (ffc_status != 0) {
                tally->commands_failed++;
                char what[64];
                snprintf(what, sizeof(what), "FFC(%u) before f%02d failed", argument, frame_index);
                print_usb_error(what, ffc_status);
            }
            print_progress(tally, "  FFC(%u) at frame %d\n", argument, frame_index);
            if (stop_request() == 0) // the next read waits for it; after a stop none comes
                pause_ms(FFC_PAUSE_MS);
        }

        if (save_frame(dir, frame_index, buffer, received) != 0)
            return EXIT_NOT_SAVED;
        note_short_frame(frame_index, received, tally);
        print_progress(tally, "saved f%02d cnt=%u type=%u\n", frame_index, cnt, type);
        tally->frames++;
        // A device that the FFC found gone ends the capture after this frame, which came before.
        if (ffc_status != 0)
            check_presence_in_capture(device, ffc_status, tally);
    }
    return EXIT_DONE;
}

// Appends to a line being built in a fixed buffer; what does not fit is cut.
static void append(char *line, size_t size, const char *format, ...) {
    size_t used = strlen(line);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line + used, size - used, format, arguments);
    va_end(arguments);
}

// One line on what the reads and commands of a run came to.
static void print_summary(const Tally *tally) {
    char line[512];
    snprintf(line, sizeof(line), "run summary: %d of %d frames saved in %d %s", tally->frames,
             MAX_FRAMES, tally->reads, tally->reads == 1 ? "read" : "reads");
    const char *separator = " (";
    if (tally->timed_out > 0) {
        append(line, sizeof(line), "%s%d timed out", separator, tally->timed_out);
        separator = ", ";
    }
    for (int kind = 0; kind < READ_ERROR_KINDS; kind++) {
        if (tally->failed[kind] == 0)
            continue;
        int error = kind < READ_ERROR_KINDS - 1 ? -(kind + 1) : LIBUSB_ERROR_OTHER;
        append(line, sizeof(line), "%s%d failed with %s", separator, tally->failed[kind],
               libusb_error_name(error));
        separator = ", ";
    }
    if (tally->not_frames > 0) {
        append(line, sizeof(line), "%s%d not frames", separator, tally->not_frames);
        separator = ", ";
    }
    if (tally->repeats > 0) {
        append(line, sizeof(line), "%s%d %s", separator, tally->repeats,
               tally->repeats == 1 ? "repeat" : "repeats");
        separator = ", ";
    }
    if (separator[0] == ',')
        append(line, sizeof(line), ")");
    if (tally->short_frames > 0)
        append(line, sizeof(line), "; %d short %s", tally->short_frames,
               tally->short_frames == 1 ? "frame" : "frames");
    append(line, sizeof(line), "; %d %s failed\n", tally->commands_failed,
           tally->commands_failed == 1 ? "command" : "commands");
    print_error("%s", line);
}

// Files beyond this run's last frame are an earlier run's: the series on disk is mixed.
static void print_earlier_files(const OutputDirectory *dir, int frames) {
    int first = -1, last = -1;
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

// The lines a run ends with on standard error, once the device is closed; `stop` is the stop
// request as read once for these lines and the exit status alike. A run that stopped because a
// frame could not be saved has said why already, and needs no summary.
static void report_run(const OutputDirectory *dir, const Tally *tally, int result, int stop) {
    if (stop != 0)
        print_error("interrupted by %s: %d frames saved\n", stop_request_name(stop), tally->frames);
    else if (result != EXIT_NOT_SAVED &&
             (tally->frames < MAX_FRAMES || tally->commands_failed > 0 || tally->short_frames > 0))
        print_summary(tally);
    print_earlier_files(dir, tally->frames);
    if (tally->output_error != 0)
        print_error("cannot write progress lines to standard output: %s\n",
                    strerror(tally->output_error));
}

static int run() {
    libusb_context *context = nullptr;
    int status = libusb_init(&context);
    if (status != 0) {
        print_usb_error("cannot initialise libusb", status);
        printf("no device\n");
        device_released();
        return EXIT_NO_DEVICE;
    }

    libusb_device_handle *handle = open_device(context);
    if (handle == nullptr) {
        printf("no device\n");
        libusb_exit(context);
        device_released();
        return EXIT_NO_DEVICE;
    }

    // Ready and lock the directory before the device is touched, so a run that cannot store
    // anything sends the device no command at all.
    OutputDirectory dir;
    if (prepare_output_directory(&dir) != 0) {
        libusb_close(handle);
        libusb_exit(context);
        device_released();
        return EXIT_NOT_SAVED;
    }

    Tally tally;
    int result = EXIT_DONE;
    const Device device = {context, handle};
    start_device(&device, &tally);
    if (tally.commanded) {
        static_assert(READ_BUFFER_SIZE >= FRAME_FILE_SIZE, "a frame file is cut from one read");
        unsigned char buffer[READ_BUFFER_SIZE] = {};
        result = capture(&device, &dir, buffer, &tally);
        stop_device(&device, &tally);
    }

    libusb_close(handle);
    libusb_exit(context);
    device_released();
    int stop = stop_request(); // read once: the line and the exit status agree
    report_run(&dir, &tally, result, stop);
    close_output_directory(&dir);
    if (result == EXIT_DONE && stop != 0)
        return EXIT_SIGNAL + stop;
    return result;
}

// True for an argument that starts with a dash as typeset text writes it (U+2010 to U+2015, U+2212,
// in UTF-8): "—help" copied from a document is a mistyped option, not a reason to capture.
static bool starts_with_typeset_dash(const char *argument) {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(argument);
    if (a[0] != 0xE2 || a[1] == 0)
        return false;
    return (a[1] == 0x80 && a[2] >= 0x90 && a[2] <= 0x95) || (a[1] == 0x88 && a[2] == 0x92);
}

// True for an argument the tool knows: `short_name` or `long_name`.
static bool is_option(const char *argument, const char *short_name, const char *long_name) {
    return strcmp(argument, short_name) == 0 || strcmp(argument, long_name) == 0;
}

int usb_series_main(int argc, char *argv[]) {
    // A request for help, or anything that looks like an option the tool does not have, must
    // never start a capture that replaces the files of the previous run. Other arguments are
    // ignored.
    const char *request = nullptr; // the first -h or -V given
    for (int i = 1; i < argc; i++) {
        if (is_option(argv[i], "-h", "--help") || is_option(argv[i], "-V", "--version")) {
            request = request != nullptr ? request : argv[i];
        } else if (argv[i][0] == '-' || starts_with_typeset_dash(argv[i]) ||
                   starts_with_local_dash(argv[i])) {
            fprintf(stderr,
                    "unknown option '%s' (usage: usb_series [-h | --help] [-V | --version])\n",
                    argv[i]);
            return EXIT_USAGE;
        }
    }
    if (request != nullptr) {
        if (is_option(request, "-h", "--help"))
            print_usage();
        else
            print_version();
        return EXIT_DONE;
    }
    platform_init();
    catch_stop_requests();
    return run();
}
