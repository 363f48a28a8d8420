// SPDX-License-Identifier: MIT
// The options that describe one camera, shared by every front end that serves the camera model
// (the umockdev emulator, the USB/IP camera), so that each stand-in takes the same words: parsed
// with getopt_long straight into a DeviceSpec, with the help lines that explain them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <getopt.h>

#include "camera_model.h"

namespace camera {

// getopt_long values of the long-only camera options start here; a front end keeps its own below.
constexpr int OPTION_BASE = 0x1000;
// The camera options that have a short form, for the front end's getopt_long option string.
constexpr char SHORT_OPTIONS[] = "s:";

// The camera's long options, without the terminating zero entry.
const std::vector<option> &long_options();

// What --replay=FILE does: makes `device_spec` the camera a recording shows. A front end that
// links the trace reader sets it before parsing its options; without it --replay reads the
// camera's options from FILE (read_options_file()).
using ReplayReader = bool (*)(const std::string &path, DeviceSpec &device_spec, std::string &error);
extern ReplayReader replay_reader;

// A camera as the options that make it, one a line ("--stream=...": what --replay reads from a
// text file, so that a recording's camera reaches a camera that reads no recordings).
std::vector<std::string> format_options(const DeviceSpec &device_spec);
// Reads such a file into `device_spec` (from the defaults); on failure, `error` names the file and
// the line.
bool read_options_file(const std::string &path, DeviceSpec &device_spec, std::string &error);

enum class Parsed { NotMine, Ok, Bad };
// Applies the option that getopt_long returned as `code`, with `arg` (nullptr when it has none),
// to `device_spec`. On Bad, `error` may say more than "bad value".
Parsed parse_option(int code, const char *arg, DeviceSpec &device_spec, std::string &error);

// Help, in the layout of the front ends' usage texts: the options for what the camera streams
// (--product, --stream, --then) and for how it misbehaves (--refuse-config2, --silent-replies,
// --drop-reply), one block of lines each.
extern const char STREAM_OPTIONS_HELP[];
extern const char FAULT_OPTIONS_HELP[];
// The stream script's steps, one line for each of camera::stream_words(). `errors` follows the line
// of err:NAME: which libusb errors reach the host through this front end (each line indented).
void print_script_help(FILE *out, const char *errors);

// A front end's own options, beside the camera's.
struct FrontEnd {
    const char *program;       // for its messages: "PROGRAM: try --help", ...
    std::vector<option> longs; // its long options, without --help and the terminating zero entry
    const char *shorts;        // its short options, in getopt's notation
    // Takes one of its options (`arg`: nullptr when it has none): Ok, Bad for a bad value, NotMine
    // for an option of the camera's.
    std::function<Parsed(int code, const char *arg)> take;
    void (*print_usage)(); // for --help (-h)
};

// The option loop of a front end: its own options and the camera's (into `device_spec`), in
// POSIX order (the first operand ends them, optind names it), and --help. An option that is
// neither, or a bad value, is said on standard error ("PROGRAM: try --help", "PROGRAM: bad value
// for --NAME: 'VALUE'"). Returns 0 after the help, 1 for such a failure, -1 to go on.
int parse_front_end_options(int argc, char *argv[], const FrontEnd &front_end,
                            DeviceSpec &device_spec);

// Values of options, for the front ends' own options too.
// An integer (decimal, 0x hex or 0 octal) within [low, high], the whole text.
bool parse_number(const char *text, long long low, long long high, long long &value);
// "I[,I]...": integers from 0 to 1000000, appended to `values`.
bool parse_list(const std::string &text, std::vector<uint32_t> &values);
// The libusb error that `name` ("BUSY", without "LIBUSB_ERROR_") names, when it is one of
// `allowed`; 0 otherwise.
int error_named(const std::string &name, std::initializer_list<int> allowed);

} // namespace camera
