// SPDX-License-Identifier: MIT
// Every fixed value of the tool: endpoints, sizes, limits, time-outs and the output directory.
#pragma once

#include <cstdint>

#ifndef USB_SERIES_VERSION
#define USB_SERIES_VERSION "0.0.0"
#endif

constexpr uint16_t DEVICE_VENDOR_ID = 0x833C;
constexpr int DEVICE_CONFIGURATION_FIRST = 2; // the device wants 2 set before 1
constexpr int DEVICE_CONFIGURATION = 1;
constexpr int DEVICE_INTERFACE = 0;

constexpr unsigned char EP_COMMAND_OUT = 0x03; // bulk OUT: command packets
constexpr unsigned char EP_REPLY_IN = 0x82;    // bulk IN: one reply per accepted packet
constexpr unsigned char EP_FRAME_IN = 0x81;    // bulk IN: the frame stream

constexpr int COMMAND_PACKET_SIZE = 8; // word and argument; the 4-byte form sends the word only
constexpr int REPLY_BUFFER_SIZE = 4096;
constexpr unsigned int COMMAND_TIMEOUT_MS = 2000; // packet and reply alike
// CMD_END's packet and reply once a stop was requested: the user waits, and a console close on
// Windows grants about 5 s in all.
constexpr unsigned int STOPPING_COMMAND_TIMEOUT_MS = 500;
// A clear-halt that fails after this long was held by the device, not answered: the kernel gives
// up only at its own time-out (5 s on Linux), and libusb reports that as LIBUSB_ERROR_OTHER there,
// so the time tells, not the status. Such a device gets no further control request in the run.
constexpr unsigned int CONTROL_HELD_MS = 1000;

constexpr uint32_t FRAME_MAGIC = 0x1BB1B11B;
constexpr int FRAME_MIN_READ = 28;      // a shorter read is never a frame
constexpr int FRAME_FILE_SIZE = 38456;  // every frame file has exactly this size
constexpr int READ_BUFFER_SIZE = 70000; // one frame read asks for this much
constexpr unsigned int FRAME_TIMEOUT_MS = 1000;

constexpr int MAX_READS = 500;
constexpr int MAX_FRAMES = 45;
constexpr int FFC_INTERVAL = 10;

constexpr unsigned int STARTUP_PAUSE_MS = 300;  // after the second FFC of the start-up
constexpr unsigned int BEGIN_PAUSE_MS = 500;    // after CMD_BEGIN, before the first read
constexpr unsigned int FFC_PAUSE_MS = 150;      // after each FFC in the capture loop
constexpr unsigned int SHUTDOWN_PAUSE_MS = 100; // between clearing the halts and CMD_END

// Reads that bring no frame for this long make the tool say that the camera sends nothing. Only
// time spent waiting in frame reads counts, each read's at most its time-out: a stopped process or
// a suspended machine is not a silent camera.
constexpr unsigned int NO_FRAME_NOTICE_MS = 5000;
// Failed frame reads are counted by libusb error: LIBUSB_ERROR_IO (-1) to
// LIBUSB_ERROR_NOT_SUPPORTED (-12), and one count for any other.
constexpr int READ_ERROR_KINDS = 13;

// Linux: the udev rule that lets a normal user open the device, and where udev reads rules from.
constexpr char UDEV_RULE_NAME[] = "60-usb-series.rules";
constexpr const char *UDEV_RULE_DIRS[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                          "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};

// The output directory, absolute and normalised: defined in a source that the build generates.
// Empty in a build for many users (the Debian package, the Windows zip): the run then finds its
// directory in the temporary directory of whoever runs it. On Windows that folder is the user's
// own and the directory OUTPUT_SUBDIR in it; on POSIX it is the shared /tmp, and the directory
// "usb_series-UID/series" in it (USER_OUTPUT_PREFIX, the real user id, USER_OUTPUT_LEAF), one per
// user as tmux has /tmp/tmux-UID.
extern const char OUTPUT_DIR[];
constexpr char OUTPUT_SUBDIR[] = "usb_series/series";
constexpr char SHARED_TEMP_DIR[] = "/tmp";
constexpr char USER_OUTPUT_PREFIX[] = "usb_series-";
constexpr char USER_OUTPUT_LEAF[] = "series";
constexpr int USER_OUTPUT_NAME_SIZE = 64; // room for "usb_series-UID/series", any user id
constexpr int PATH_BUFFER_SIZE = 128;     // frame paths, temporary names included, stay below this
constexpr char FRAME_NAME_FORMAT[] = "f%02d.bin";
constexpr char TEMP_NAME_FORMAT[] =
    "f%02d.tmp";                           // as long as the frame name, so one limit covers both
constexpr int FRAME_NAME_SIZE = 24;        // "fNN.bin", "fNN.tmp": room for any int, as GCC checks
constexpr unsigned FRAME_FILE_MODE = 0644; // at most: never writable by others, whatever the umask
constexpr unsigned DIRECTORY_MODE = 0700;  // directories the tool creates on the way
// A symbolic link on the way to the output directory may lead to a longer path than the
// directory's own; links are followed this many times at most.
constexpr int WALK_PATH_SIZE = 1024;
constexpr int MAX_LINKS_FOLLOWED = 16;
static_assert(MAX_FRAMES <= 100, "frame names have two digits");
// Windows: the file in the output directory that the run's lock is taken on. It stays between
// runs; removing it would let two runs lock two different files.
constexpr char LOCK_FILE_NAME[] = "usb_series.lock";
// Windows: room in OutputDirectory for who runs the tool and the private descriptor of what the
// run makes (the platform unit checks that they fit).
constexpr int PRIVATE_WORK_SIZE = 512;
// Windows: a frame file that another program (an indexer, an antivirus) has open for a moment
// cannot be renamed, nor a temporary name made again while its deletion is pending; the rename or
// the creation is tried this often, with this pause between tries.
constexpr int REPLACE_TRIES = 10;
constexpr unsigned int REPLACE_RETRY_PAUSE_MS = 50;

// An unknown option as the user typed it, in UTF-8, in its message: longer ones are cut.
constexpr int ARGUMENT_TEXT_SIZE = 512;

// Exit statuses.
constexpr int EXIT_DONE = 0;      // the device opened and the run went through
constexpr int EXIT_NO_DEVICE = 1; // nothing opened
constexpr int EXIT_NOT_SAVED = 2; // output directory unusable, or a frame could not be saved
constexpr int EXIT_USAGE = 64;    // an unknown option (EX_USAGE): nothing was touched
constexpr int EXIT_SIGNAL = 128;  // plus the signal number: stopped on request
