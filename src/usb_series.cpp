// SPDX-License-Identifier: MIT
// usb_series: captures a short series of frames from the camera (USB vendor 0x833C) and stores each
// frame as a raw file. The run, from the arguments to the closing lines, told first; the steps it
// takes follow it. main.cpp only calls usb_series_main().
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
#include "report.h"
#include "usb_series.h"

// The one owner of the libusb context and the device handle of a run. Its end closes the handle,
// ends libusb and tells the platform that the device is released, however the run ends.
class UsbDevice {
  public:
    UsbDevice() = default;
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;
    ~UsbDevice() { end(); }

    // Starts libusb and opens the first device of ours that lets itself be opened. False, with
    // the reason and "no device" said, when none was.
    bool open();
    // Closes what open() opened, once: early, so that the closing lines follow the release.
    void end();

    libusb_context *context = nullptr; // to look for the device again in the device list
    libusb_device_handle *handle = nullptr;

  private:
    bool ended = false;
};

// A run in progress: its device, what it counts for the closing lines, and apart from those the
// state that steers it.
struct Session {
    UsbDevice device;
    RunCounts counts;
    bool commanded = false;     // a command was sent: the device needs its shutdown
    bool gone = false;          // the device vanished: nothing more is asked of it but the shutdown
    bool holds_control = false; // it held a clear-halt: it is asked no other control request
    bool silence_reported = false;
    unsigned long long waited_ms = 0; // in frame reads since the last frame
    ShortFrame short_frame;           // the last frame saved short, until the next read
};

static void print_usage();
static void print_version();
static bool is_option(const char *argument, const char *short_name, const char *long_name);
static bool starts_with_typeset_dash(const char *argument);
static void start_device(Session *session);
static int capture(Session *session, const OutputDirectory *dir, unsigned char buffer[]);
static void stop_device(Session *session);

static int run() {
    Session session;
    if (!session.device.open())
        return EXIT_NO_DEVICE;
    // Ready and lock the directory before the device is touched, so a run that cannot store
    // anything sends the device no command at all.
    OutputDirectory dir;
    if (prepare_output_directory(&dir) != 0)
        return EXIT_NOT_SAVED;

    int result = EXIT_DONE;
    start_device(&session);
    if (session.commanded) {
        static_assert(READ_BUFFER_SIZE >= FRAME_FILE_SIZE, "a frame file is cut from one read");
        unsigned char buffer[READ_BUFFER_SIZE] = {};
        result = capture(&session, &dir, buffer);
        stop_device(&session);
    }
    session.device.end();

    int stop = stop_request(); // read once: the line and the exit status agree
    report_run(&dir, &session.counts, result, stop);
    close_output_directory(&dir);
    return result == EXIT_DONE && stop != 0 ? EXIT_SIGNAL + stop : result;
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
            // As typed: on Windows argv holds the ANSI form, which a console would show garbled.
            char typed[ARGUMENT_TEXT_SIZE];
            print_error("unknown option '%s' (usage: usb_series [-h | --help] [-V | --version])\n",
                        typed_argument(i, argv[i], typed, sizeof(typed)));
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

// The stop policy, asked through stopping() wherever a stop cuts something short. Once the user
// asked to stop, the device gets no request and no command but the shutdown's (one it holds costs
// the kernel's time-out, 5 s on Linux, per request), no pause waits for it, no frame is saved
// without its FFC, the shutdown's CMD_END waits less, and a line that would block is dropped
// (print_progress(), print_error()). The shutdown itself always runs in full.
static void pause_unless_stopping(unsigned int ms) {
    if (!stopping())
        pause_ms(ms);
}

// --- Finding and opening the device ---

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

bool UsbDevice::open() {
    int status = libusb_init(&context);
    if (status != 0) {
        context = nullptr;
        print_usb_error("cannot initialise libusb", status);
    } else {
        handle = open_device(context);
    }
    if (handle == nullptr)
        printf("no device\n");
    return handle != nullptr;
}

void UsbDevice::end() {
    if (ended)
        return;
    ended = true;
    if (handle != nullptr)
        libusb_close(handle);
    if (context != nullptr)
        libusb_exit(context);
    device_released();
}

// --- Whether the device is still there ---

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

// True while the device is still listed where it was opened. A device that cannot be listed, or
// whose descriptor cannot be read there, is taken as there: only a device seen missing is gone.
static bool still_listed(const UsbDevice *device) {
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
        found = libusb_get_bus_number(list[i]) == bus &&
                libusb_get_device_address(list[i]) == address &&
                (libusb_get_device_descriptor(list[i], &descriptor) != 0 ||
                 descriptor.idVendor == DEVICE_VENDOR_ID);
    }
    libusb_free_device_list(list, 1);
    return found;
}

// Seen missing: no longer listed where it was opened, or its handle answers NO_DEVICE. On Linux
// libusb updates the list from hotplug events, a moment after the removal, so the handle is asked
// too; what it answered is left in `driver_active`.
static bool seen_missing(const UsbDevice *device, int *driver_active) {
    *driver_active = LIBUSB_ERROR_NO_DEVICE;
    if (still_listed(device))
        *driver_active = libusb_kernel_driver_active(device->handle, DEVICE_INTERFACE);
    return *driver_active == LIBUSB_ERROR_NO_DEVICE;
}

// What a failed request tells of the device: nothing, that it was unplugged ("disconnected"), or
// that it is plugged in but of no more use to this run ("lost": reset, or its interface taken).
enum class Absence { none, disconnected, lost };
enum class RunStage { before_shutdown, shutdown };

// Looks for the device after a request failed with `status`. Before the shutdown anything but a
// time-out is looked up in the device list, as Windows fails a removed device's transfers with IO
// or PIPE; NO_DEVICE from a device still listed is "lost", but on Windows, which cannot tell, a
// removal the list has not caught up with. In the shutdown only NO_DEVICE from a device seen
// missing counts: libusb on Windows answers any failed clear-halt with NO_DEVICE.
static Absence look_for_device(const UsbDevice *device, int status, RunStage stage,
                               int *driver_active) {
    *driver_active = 0;
    if (status == 0 || status == LIBUSB_ERROR_TIMEOUT ||
        (stage == RunStage::shutdown && status != LIBUSB_ERROR_NO_DEVICE))
        return Absence::none;
    if (seen_missing(device, driver_active))
        return Absence::disconnected;
    if (stage == RunStage::shutdown || status != LIBUSB_ERROR_NO_DEVICE)
        return Absence::none;
    return *driver_active == LIBUSB_ERROR_NOT_SUPPORTED ? Absence::disconnected : Absence::lost;
}

// The one place that marks the device gone, after a request failed with `status`: from then on it
// is asked nothing but the shutdown, and not looked for again. Returns what was found, none when
// the device is there or was marked gone before.
static Absence mark_if_gone(Session *session, int status, RunStage stage, int *driver_active) {
    *driver_active = 0;
    if (session->gone)
        return Absence::none;
    Absence absence = look_for_device(&session->device, status, stage, driver_active);
    session->gone = absence != Absence::none;
    return absence;
}

// Before the shutdown: a request failed with `status`; a device found gone is said so, once, with
// `when` ("before the capture", ...).
static void check_presence(Session *session, int status, const char *when) {
    int driver_active = 0;
    Absence absence = mark_if_gone(session, status, RunStage::before_shutdown, &driver_active);
    if (absence == Absence::disconnected) {
        char what[96];
        snprintf(what, sizeof(what), "device disconnected %s", when);
        print_usb_error(what, status);
    } else if (absence == Absence::lost) {
        char cause[128] = "it was reset, or another program took it";
        if (driver_active == 1)
            driver_cause(session->device.handle, cause, sizeof(cause));
        print_error("device lost %s: %s (%s); it is still plugged in: %s\n", when,
                    libusb_strerror(status), libusb_error_name(status), cause);
    }
}

// "during the capture, N frames saved", for the line of a device that went away mid-capture.
static void check_presence_in_capture(Session *session, int status) {
    char when[64];
    snprintf(when, sizeof(when), "during the capture, %d frames saved", session->counts.frames);
    check_presence(session, status, session->counts.reads == 1 ? "before the capture" : when);
}

// In the shutdown: a request failed with `status`. A device seen missing is marked gone without a
// word, as the shutdown's own failure line comes first and explains what follows.
static void check_presence_in_shutdown(Session *session, int status) {
    int driver_active = 0;
    mark_if_gone(session, status, RunStage::shutdown, &driver_active);
}

// --- The start-up ---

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

// Why configuration 1 was refused where the system keeps its own: libusb's WinUSB backend sends
// no SET_CONFIGURATION and refuses (NOT_SUPPORTED) any configuration but the one Windows chose when
// it bound WinUSB. False when that is not the cause.
static bool kept_configuration_cause(libusb_device_handle *handle, int status, char *cause,
                                     size_t size) {
#ifdef _WIN32
    int active = 0;
    if (status == LIBUSB_ERROR_NOT_SUPPORTED && libusb_get_configuration(handle, &active) == 0 &&
        active != DEVICE_CONFIGURATION) {
        snprintf(cause, size, "; WinUSB keeps configuration %d, the one Windows chose", active);
        return true;
    }
#else
    (void)handle, (void)status, (void)cause, (void)size;
#endif
    return false;
}

// A setup request of the start-up (a configuration, the claim of the interface) that failed with
// `status`: said, with the cause the system gives, unless the device went away, which its own line
// says.
static void say_setup_failure(Session *session, int status, const char *what, bool configuration) {
    if (status == LIBUSB_ERROR_NO_DEVICE)
        return;
    char cause[128];
    if (!configuration ||
        !kept_configuration_cause(session->device.handle, status, cause, sizeof(cause)))
        refusal_cause(session->device.handle, status, cause, sizeof(cause));
    print_error("%s: %s (%s)%s\n", what, libusb_strerror(status), libusb_error_name(status), cause);
}

struct SetupRequest {
    int(LIBUSB_CALL *request)(libusb_device_handle *handle, int value);
    int value;
    const char *what; // for its failure; nullptr: a failure stays unsaid
    bool configuration;
};

// The device is known to reject configuration 2 at times and still work, so that one stays unsaid.
// (Under WinUSB neither configuration reaches the device: kept_configuration_cause().)
static const SetupRequest SETUP_REQUESTS[] = {
    {libusb_set_configuration, DEVICE_CONFIGURATION_FIRST, nullptr, true},
    {libusb_set_configuration, DEVICE_CONFIGURATION, "cannot set configuration 1", true},
    {libusb_claim_interface, DEVICE_INTERFACE, "cannot claim interface 0", false},
};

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

// Configures the device and takes it through its start-up sequence; a stop request cuts it short
// before any step, a device that went away ends it. Every other failure is reported and the run
// goes on.
static void start_device(Session *session) {
    libusb_device_handle *handle = session->device.handle;
    for (const SetupRequest &setup : SETUP_REQUESTS) {
        if (stopping())
            return;
        int status = setup.request(handle, setup.value);
        if (status == 0 || setup.what == nullptr)
            continue;
        say_setup_failure(session, status, setup.what, setup.configuration);
        check_presence(session, status, "before the capture");
        if (session->gone)
            return;
    }

    for (const StartupCommand &command : STARTUP_SEQUENCE) {
        if (stopping())
            return;
        session->commanded = true;
        int status = sendcmd(handle, command.word, 0, command.length);
        if (status != 0) {
            session->counts.commands_failed++;
            char what[64];
            snprintf(what, sizeof(what), "start-up command %s failed", command.name);
            print_usb_error(what, status);
            check_presence(session, status, "before the capture");
            if (session->gone)
                return;
        }
        if (command.pause_ms > 0)
            pause_unless_stopping(command.pause_ms);
    }
}

// --- The capture ---

// Clears the halt of `endpoint`. A device that held the request (CONTROL_HELD_MS) is marked: each
// further one would cost as long again, with the user waiting.
static int clear_halt(Session *session, unsigned char endpoint) {
    unsigned long long start_ms = clock_ms();
    int status = libusb_clear_halt(session->device.handle, endpoint);
    if (status != 0 && clock_ms() - start_ms >= CONTROL_HELD_MS)
        session->holds_control = true;
    return status;
}

// A read that failed: counted by its error. A halted frame endpoint stays halted until the host
// clears it, so it is cleared before the next read; a device that went away ends the capture, with
// a word on whether any read had come back from it before.
static void note_failed_read(Session *session, int status) {
    if (status == LIBUSB_ERROR_TIMEOUT) {
        session->counts.timed_out++;
        return;
    }
    int kind = status < 0 && -status < READ_ERROR_KINDS ? -status - 1 : READ_ERROR_KINDS - 1;
    session->counts.failed[kind]++;
    if (status == LIBUSB_ERROR_PIPE) {
        int cleared = clear_halt(session, EP_FRAME_IN);
        if (session->holds_control) { // 0x81 stays halted: every later read would stall at once
            check_presence_in_capture(session, status); // unplugged while it held the clear?
            if (!session->gone)
                print_error("cannot clear the halt of endpoint 0x81: %s (%s); the camera holds "
                            "control requests, the capture ends\n",
                            libusb_strerror(cleared), libusb_error_name(cleared));
            return;
        }
    }
    check_presence_in_capture(session, status);
}

// A read that brought no frame: counted, and once per run, when reads have waited for a frame for
// a while, said (a silent camera would otherwise keep the run going for minutes without a word).
// A read waits at most its time-out: beyond it the process was stopped or the machine suspended,
// which is not the camera's silence.
static void note_no_frame(Session *session, int status, unsigned long long waited_ms) {
    session->waited_ms += waited_ms < FRAME_TIMEOUT_MS ? waited_ms : FRAME_TIMEOUT_MS;
    if (status != 0)
        note_failed_read(session, status);
    else
        session->counts.not_frames++;
    if (session->silence_reported || session->waited_ms < NO_FRAME_NOTICE_MS)
        return;
    session->silence_reported = true;
    print_silence_notice();
}

// The FFC due before frame `frame_index` (every FFC_INTERVAL frames, arguments 1, 0, 1, ...), if
// one is. Returns false when a stop request cuts the capture short here: after it the device gets
// no command but the shutdown's, and the frame is not saved without its FFC. The FFC's status, for
// a device that it found gone, is left in `ffc_status`.
static bool send_due_ffc(Session *session, int frame_index, int *ffc_status) {
    *ffc_status = 0;
    if (frame_index == 0 || frame_index % FFC_INTERVAL != 0)
        return true;
    if (stopping())
        return false;
    uint32_t argument = static_cast<uint32_t>(frame_index / FFC_INTERVAL % 2);
    *ffc_status = sendcmd(session->device.handle, CMD_FFC, argument, CMD_LONG);
    if (*ffc_status != 0) {
        session->counts.commands_failed++;
        char what[64];
        snprintf(what, sizeof(what), "FFC(%u) before f%02d failed", argument, frame_index);
        print_usb_error(what, *ffc_status);
    }
    print_progress(&session->counts, "  FFC(%u) at frame %d\n", argument, frame_index);
    pause_unless_stopping(FFC_PAUSE_MS); // the next read waits for it; after a stop none comes
    return true;
}

// Reads the frame stream until MAX_FRAMES frames are saved, MAX_READS reads are made, a stop is
// requested, the device goes away or holds the clear of a stalled read, whichever comes first.
// Returns EXIT_DONE, or EXIT_NOT_SAVED when a frame could not be stored (the loop ends there:
// every later file would fail the same way, and a gap in the series would mislead).
static int capture(Session *session, const OutputDirectory *dir, unsigned char buffer[]) {
    RunCounts *counts = &session->counts;
    bool kept_any = false; // every counter is a frame's: none stands for "nothing kept yet"
    uint32_t last_cnt = 0;
    while (counts->reads < MAX_READS && counts->frames < MAX_FRAMES && !session->gone &&
           !session->holds_control && !stopping()) {
        int received = 0;
        unsigned long long read_start_ms = clock_ms();
        int status = libusb_bulk_transfer(session->device.handle, EP_FRAME_IN, buffer,
                                          READ_BUFFER_SIZE, &received, FRAME_TIMEOUT_MS);
        counts->reads++;
        uint32_t cnt = 0;
        uint8_t type = 0;
        bool frame = status == 0 && frame_test(buffer, received, &cnt, &type);
        if (session->short_frame.index >= 0) // the next read may carry the rest of it
            say_short_frame(&session->short_frame, status == 0 && !frame ? received : -1);
        if (!frame) {
            // Only a read without a frame needs its wait: a frame ends the silence.
            note_no_frame(session, status, clock_ms() - read_start_ms);
            continue;
        }
        session->waited_ms = 0;
        if (kept_any && cnt == last_cnt) {
            counts->repeats++; // the device sent the same frame again
            continue;
        }
        kept_any = true;
        last_cnt = cnt;

        int frame_index = counts->frames;
        int ffc_status = 0;
        if (!send_due_ffc(session, frame_index, &ffc_status))
            break;
        if (save_frame(dir, frame_index, buffer, received) != 0)
            return EXIT_NOT_SAVED;
        note_short_frame(counts, &session->short_frame, frame_index, received);
        print_progress(counts, "saved f%02d cnt=%u type=%u\n", frame_index, cnt, type);
        counts->frames++;
        // A device that the FFC found gone ends the capture after this frame, which came before.
        if (ffc_status != 0)
            check_presence_in_capture(session, ffc_status);
    }
    say_short_frame(&session->short_frame, -1); // no read came after the last frame
    return EXIT_DONE;
}

// --- The shutdown ---

// A failure of the shutdown is said unless the device was said to be gone already, which explains
// it (on Windows a removed device's transfers fail with LIBUSB_ERROR_IO, not NO_DEVICE).
static bool failure_unexplained(const Session *session, int status) {
    return status != 0 && !session->gone;
}

// The shutdown runs in full whatever happened before, a stop request included, once any command
// was sent. A device that was only configured has not begun to stream and holds no command, so it
// needs none. A device that held a clear-halt gets no other, not even for a stalled CMD_END
// (which still goes: it is a bulk transfer).
static void stop_device(Session *session) {
    for (unsigned char endpoint : {EP_COMMAND_OUT, EP_REPLY_IN}) {
        if (session->holds_control)
            break;
        int status = clear_halt(session, endpoint);
        if (failure_unexplained(session, status))
            print_error("shutdown: cannot clear the halt of endpoint 0x%02x: %s (%s)\n", endpoint,
                        libusb_strerror(status), libusb_error_name(status));
        check_presence_in_shutdown(session, status);
    }
    pause_ms(SHUTDOWN_PAUSE_MS);
    unsigned int timeout_ms = stopping() ? STOPPING_COMMAND_TIMEOUT_MS : COMMAND_TIMEOUT_MS;
    int status = sendcmd_timeout(session->device.handle, CMD_END, 0, CMD_SHORT, timeout_ms,
                                 !session->holds_control);
    if (status != 0)
        session->counts.commands_failed++;
    if (failure_unexplained(session, status))
        print_error("shutdown command CMD_END failed: %s (%s) (the camera may still be "
                    "streaming)\n",
                    libusb_strerror(status), libusb_error_name(status));
    check_presence_in_shutdown(session, status);
}

// --- The arguments ---

// What --help says of a directory found when the tool runs.
#ifdef _WIN32
constexpr char USER_DIRECTORY_NOTE[] = "(in your temporary folder).";
#else
constexpr char USER_DIRECTORY_NOTE[] = "(your own, named by your user id).";
#endif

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
           : OUTPUT_DIR[0] == '\0' ? USER_DIRECTORY_NOTE
                                   : "(fixed when the tool is built).");
}

static void print_version() {
    const libusb_version *v = libusb_get_version();
    printf("usb_series %s (libusb %u.%u.%u.%u)\n", USB_SERIES_VERSION, v->major, v->minor, v->micro,
           v->nano);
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
