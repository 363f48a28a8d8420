// SPDX-License-Identifier: MIT
#include "camera_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <libusb.h>

namespace camera {

namespace {

// The getopt_long values of the long-only camera options count up from OPTION_BASE, so they stay
// clear of short-option characters such as 's' and of a front end's own codes below the base;
// long_options() ties names to them and parse_option() switches on them.
enum {
    OPT_PRODUCT = OPTION_BASE,
    OPT_THEN,
    OPT_REFUSE_CONFIG2,
    OPT_SILENT,
    OPT_DROP,
    OPT_STALL_PACKET,
    OPT_STALL_REPLY,
    OPT_HOLD_CONTROL,
    OPT_REFUSE_CONTROL,
    OPT_FRAME_PERIOD,
    OPT_REPLAY,
    OPT_REPLY,
    OPT_VANISH_AT_PACKET,
};

} // namespace

const char STREAM_OPTIONS_HELP[] =
    "      --product=ID           product id of the cameras (default 0x0001)\n"
    "  -s, --stream=SCRIPT        what each read of 0x81 gets once CMD_BEGIN has come, one\n"
    "                             step per read (default: frames, counters 0, 1, 2, ...)\n"
    "      --then=frames|silence  what the stream does after the script (default frames)\n";

const char FAULT_OPTIONS_HELP[] =
    "      --refuse-config2[=ERR] configuration 2 is rejected: BUSY (default), NOT_FOUND,\n"
    "                             NO_DEVICE or OTHER\n"
    "      --silent-replies       command packets are taken, but no reply ever comes on 0x82\n"
    "      --drop-reply=I[,I]...  the replies to these command packets (0 = the first) never\n"
    "                             come\n"
    "      --stall-packet=I[,I]...  these packet transfers on 0x03 (0 = the first the host\n"
    "                             attempts; a packet sent again counts anew) STALL: not\n"
    "                             taken, and 0x03 stays halted until the host clears it\n"
    "      --stall-reply=I[,I]...  the reply reads to these command packets (0 = the first\n"
    "                             taken) STALL: the packet was taken, the reply is lost, and\n"
    "                             0x82 stays halted until the host clears it\n"
    "      --hold-control=REQ[,REQ]...  these control requests are never answered: the host\n"
    "                             gives up at its time-out (5 s on Linux) and nothing is\n"
    "                             done; REQ is set-config[:VALUE] or clear-halt[:ENDPOINT]\n"
    "                             (every configuration or endpoint when not given)\n"
    "      --refuse-control=REQ=ERR[,REQ=ERR]...  these control requests are refused with\n"
    "                             the libusb error ERR (PIPE: a STALL); REQ as above\n"
    "      --frame-period=MS      the sensor makes a frame every MS ms from CMD_BEGIN on, read\n"
    "                             or not: a read waits for the next one, a late reader finds\n"
    "                             the newest (one frame of buffer; the missed are skipped)\n"
    "      --replay=FILE          the camera a recording shows: a pcap or pcapng of usbmon or\n"
    "                             USBPcap (where this camera reads them), or the camera\n"
    "                             options that trace_compare --camera writes for it, one a\n"
    "                             line\n"
    "      --reply=I:HEX          the reply to command packet I (0 = the first taken) is\n"
    "                             these bytes\n"
    "      --vanish-at-packet=N   the camera is unplugged when packet transfer N on 0x03\n"
    "                             (0 = the first the host attempts) arrives\n";

// Prints one line per stream word: its syntax() and its meaning. Only the word whose value is
// StepWord::ErrorName is followed by the front end's `errors` text, which is split at newlines and
// indented 17 columns so it lines up under the meaning column (2 spaces, a 14-wide field, then a
// space).
void print_script_help(FILE *out, const char *errors) {
    fprintf(out, "Stream script: comma-separated steps, each optionally followed by *N (N times);\n"
                 "(STEPS)*N repeats a group of them, and groups nest:\n");
    for (const StepWord &w : stream_words()) {
        fprintf(out, "  %-14s %s\n", syntax(w).c_str(), w.meaning);
        if (w.value != StepWord::ErrorName)
            continue;
        // Which errors this front end carries, under the meaning, each of its lines indented.
        std::string text = errors;
        // A last line without a newline is still printed, because find() returns npos and the
        // min() clamps it to the size; a trailing newline adds no blank line, since start then
        // equals the size. Example: "IO\nPIPE\n" prints "IO" and then "PIPE".
        for (size_t start = 0; start < text.size();) {
            size_t end = std::min(text.find('\n', start), text.size());
            // "%17s" with an empty string writes 17 spaces, and "%.*s" prints exactly end - start
            // characters, so no substring has to be made.
            fprintf(out, "%17s%.*s\n", "", static_cast<int>(end - start), text.c_str() + start);
            start = end + 1;
        }
    }
    // The cast makes FRAME_SIZE match %u whatever type it has.
    fprintf(out,
            "  LEN is in bytes, %u when not given. Examples: "
            "f*3,r,x:20,stall,quiet,part:1000,f*40,gone\n"
            "  and (f*6,err:IO)*8 (every 7th read fails)\n",
            static_cast<unsigned>(FRAME_SIZE));
}

// Stays null unless a front end sets it; parse_option's --replay then falls back to
// read_options_file.
ReplayReader replay_reader = nullptr;

namespace {

// Appends the bytes of an even-length hex string, two digits at a time, and returns false for an
// empty or odd-length text. Bytes decoded before a bad pair stay in `out`. Example: "0aff" appends
// 0x0a and 0xff; "0g" fails because strtoul stops at 'g', so *end is not the terminator.
bool parse_hex(const std::string &hex, std::vector<uint8_t> &out) {
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string byte = hex.substr(i, 2);
        const unsigned long v = strtoul(byte.c_str(), &end, 16);
        // The isxdigit test on the first digit refuses pairs that strtoul would still read to the
        // end, such as "+f" or " f", since it skips leading blanks and accepts a sign.
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(byte[0])))
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The form parse_list reads back: {1, 5} gives "1,5", and an empty vector gives "".
std::string list_text(const std::vector<uint32_t> &values) {
    std::string text;
    for (uint32_t v : values)
        text += (text.empty() ? "" : ",") + std::to_string(v);
    return text;
}

} // namespace

// Writes one option line per field in the form parse_option takes, so read_options_file can read
// the lines back. --product and --then are always written; every other option only when its field
// is not 0, false, empty or, for vanish_at_packet, negative.
std::vector<std::string> format_options(const DeviceSpec &spec) {
    std::vector<std::string> lines;
    char product[16];
    // Four hex digits after "0x", which parse_number's base-0 strtoll reads back as hex: product 1
    // gives "0x0001".
    snprintf(product, sizeof product, "0x%04x", spec.product);
    lines.push_back(std::string("--product=") + product);
    if (!spec.stream.empty())
        lines.push_back("--stream=" + format_stream(spec.stream));
    lines.push_back(std::string("--then=") + (spec.after == After::Silence ? "silence" : "frames"));
    if (spec.config2_error != 0)
        lines.push_back(std::string("--refuse-config2=") + error_word(spec.config2_error));
    if (spec.silent_replies)
        lines.push_back("--silent-replies");
    // The three list options are written the same way; the table holds pointers so the vectors are
    // not copied.
    const std::pair<const char *, const std::vector<uint32_t> *> lists[] = {
        {"--drop-reply=", &spec.dropped_replies},
        {"--stall-packet=", &spec.stalled_packets},
        {"--stall-reply=", &spec.stalled_replies},
    };
    for (const auto &[option, values] : lists)
        if (!values->empty())
            lines.push_back(option + list_text(*values));
    if (!spec.held_controls.empty())
        lines.push_back("--hold-control=" + format_held_controls(spec.held_controls));
    if (!spec.refused_controls.empty())
        lines.push_back("--refuse-control=" + format_refused_controls(spec.refused_controls));
    if (spec.vanish_at_packet >= 0)
        lines.push_back("--vanish-at-packet=" + std::to_string(spec.vanish_at_packet));
    // The field is in microseconds but the option is in milliseconds; parse_option multiplies by
    // 1000, so 40000 µs writes "--frame-period=40" and reads back as 40000.
    if (spec.frame_period_us != 0)
        lines.push_back("--frame-period=" + std::to_string(spec.frame_period_us / 1000));
    // Replies are indexed by command packet. The gaps that resize leaves are empty and are
    // skipped, since parse_hex would refuse an empty value. Example: replies {{}, {0x01, 0xab}}
    // writes only "--reply=1:01ab".
    for (size_t i = 0; i < spec.replies.size(); i++)
        if (!spec.replies[i].empty()) {
            std::string hex;
            for (uint8_t b : spec.replies[i]) {
                char byte[3];
                snprintf(byte, sizeof byte, "%02x", b);
                hex += byte;
            }
            lines.push_back("--reply=" + std::to_string(i) + ":" + hex);
        }
    return lines;
}

// Reads the whole file, refuses it if it holds any control byte other than newline and tab, and
// then applies each line as a long option through parse_option, starting from a default
// DeviceSpec. Blank lines and lines that start with '#' are skipped. The 'e' in the mode is
// glibc's close-on-exec flag.
bool read_options_file(const std::string &path, DeviceSpec &device_spec, std::string &error) {
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        error = path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    // A carriage return is a control byte too, so a file with CRLF line ends is refused here as
    // binary.
    if (std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t';
        })) {
        error = path +
                ": not camera options but binary (a recording? this camera takes what "
                "'trace_compare --camera " +
                path + "' writes)";
        return false;
    }
    // The spec is reset only once the file has been read and has passed the check, so a failure up
    // to this point leaves the caller's spec untouched. A bad line later on leaves it partly
    // filled.
    device_spec = DeviceSpec{};
    size_t line_number = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        line_number++;
        if (line.empty() || line[0] == '#')
            continue;
        // equals is the line's size when there is no '='. The name is the text between "--" and
        // the '=' or the end, and a line that does not start with "--" gets an empty name, which
        // matches no option. Example: "--stall-packet=0,3" gives the name "stall-packet" and the
        // value "0,3".
        const size_t equals = std::min(line.find('='), line.size());
        const std::string name = line.compare(0, 2, "--") == 0 ? line.substr(2, equals - 2) : "";
        const auto &options = long_options();
        auto o = std::find_if(options.begin(), options.end(),
                              [&](const option &x) { return name == x.name; });
        std::string why;
        const bool has_value = equals < line.size();
        // --replay is refused inside a file, so a file cannot name another file or itself. A line
        // without '=' passes nullptr, so a required value comes out empty and is usually Bad. The
        // argument kinds in long_options() are not checked here: "--silent-replies=x" is accepted
        // and its value ignored.
        if (o == options.end() || o->val == OPT_REPLAY ||
            parse_option(o->val, has_value ? line.c_str() + equals + 1 : nullptr, device_spec,
                         why) != Parsed::Ok) {
            // The message names the file, the 1-based line number and the line, then
            // parse_option's reason when it gave one.
            error = path;
            error += ": line " + std::to_string(line_number) + ": '" + line;
            error += "' is not a camera option";
            if (!why.empty())
                error += ": " + why;
            return false;
        }
    }
    return true;
}

// A function-local static is built once, on the first call, and C++11 makes that initialisation
// thread-safe. The table has no zero terminator; parse_front_end_options appends one.
const std::vector<option> &long_options() {
    static const std::vector<option> options = {
        {"product", required_argument, nullptr, OPT_PRODUCT},
        {"stream", required_argument, nullptr, 's'},
        {"then", required_argument, nullptr, OPT_THEN},
        {"refuse-config2", optional_argument, nullptr, OPT_REFUSE_CONFIG2},
        {"silent-replies", no_argument, nullptr, OPT_SILENT},
        {"drop-reply", required_argument, nullptr, OPT_DROP},
        {"stall-packet", required_argument, nullptr, OPT_STALL_PACKET},
        {"stall-reply", required_argument, nullptr, OPT_STALL_REPLY},
        {"hold-control", required_argument, nullptr, OPT_HOLD_CONTROL},
        {"refuse-control", required_argument, nullptr, OPT_REFUSE_CONTROL},
        {"frame-period", required_argument, nullptr, OPT_FRAME_PERIOD},
        {"replay", required_argument, nullptr, OPT_REPLAY},
        {"reply", required_argument, nullptr, OPT_REPLY},
        {"vanish-at-packet", required_argument, nullptr, OPT_VANISH_AT_PACKET},
    };
    return options;
}

// A null `arg` becomes empty text, which parse_number refuses (end == text). Codes this function
// does not know return NotMine. Some cases assign to `device_spec` before `ok` is known, so a Bad
// result may already have changed the spec.
Parsed parse_option(int code, const char *arg, DeviceSpec &device_spec, std::string &error) {
    std::string text = arg != nullptr ? arg : "";
    long long number = 0;
    bool ok = true;
    switch (code) {
    case OPT_PRODUCT:
        // Base 0: "0x0002" and "2" both give 2, and "010" is read as octal 8.
        ok = parse_number(text.c_str(), 0, 0xFFFF, number);
        device_spec.product = static_cast<uint16_t>(number);
        break;
    case 's':
        ok = parse_stream(text, device_spec.stream, error);
        break;
    case OPT_THEN:
        // Any other word is Bad, although `after` has already been set to Frames.
        ok = text == "frames" || text == "silence";
        device_spec.after = text == "silence" ? After::Silence : After::Frames;
        break;
    case OPT_REFUSE_CONFIG2:
        // Without a value it is BUSY. A name outside these four gives 0 from error_named, and `ok`
        // turns that 0 into Bad; libusb's error codes are negative, so none of them is 0.
        device_spec.config2_error =
            arg == nullptr ? LIBUSB_ERROR_BUSY
                           : error_named(text, {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NOT_FOUND,
                                                LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OTHER});
        ok = device_spec.config2_error != 0;
        break;
    case OPT_SILENT:
        device_spec.silent_replies = true;
        break;
    case OPT_DROP:
        // The lists append, so repeating an option adds to the indices already given, and
        // duplicates are kept.
        ok = parse_list(text, device_spec.dropped_replies);
        break;
    case OPT_STALL_PACKET:
        ok = parse_list(text, device_spec.stalled_packets);
        break;
    case OPT_STALL_REPLY:
        ok = parse_list(text, device_spec.stalled_replies);
        break;
    case OPT_HOLD_CONTROL:
        ok = parse_held_controls(text, device_spec.held_controls);
        break;
    case OPT_REFUSE_CONTROL:
        ok = parse_refused_controls(text, device_spec.refused_controls);
        break;
    case OPT_VANISH_AT_PACKET:
        // format_options writes this field only when it is not negative.
        ok = parse_number(text.c_str(), 0, 1000000, number);
        device_spec.vanish_at_packet = number;
        break;
    case OPT_FRAME_PERIOD:
        // 1 to 60000 ms, stored in µs: 60000 * 1000 = 60,000,000, which fits in uint32_t.
        ok = parse_number(text.c_str(), 1, 60000, number);
        device_spec.frame_period_us = static_cast<uint32_t>(number) * 1000;
        break;
    case OPT_REPLAY:
        // Both readers have the same signature. read_options_file starts from a default
        // DeviceSpec, so with it the options given before --replay are discarded and those after
        // it apply on top.
        ok = (replay_reader != nullptr ? replay_reader : read_options_file)(text, device_spec,
                                                                            error);
        break;
    case OPT_REPLY: {
        // "I:HEX": the index comes before the first colon and the bytes after it. Example:
        // "2:0102" sets replies[2] = {0x01, 0x02} and grows replies to three entries, the first
        // two empty. A later --reply with the same index replaces the bytes.
        const size_t colon = text.find(':');
        std::vector<uint8_t> bytes;
        ok = colon != std::string::npos &&
             parse_number(text.substr(0, colon).c_str(), 0, 1000000, number) &&
             parse_hex(text.substr(colon + 1), bytes);
        if (ok) {
            const size_t index = static_cast<size_t>(number);
            // max() keeps a vector that is already longer from shrinking.
            device_spec.replies.resize(std::max(device_spec.replies.size(), index + 1));
            device_spec.replies[index] = bytes;
        }
        break;
    }
    default:
        return Parsed::NotMine;
    }
    return ok ? Parsed::Ok : Parsed::Bad;
}

namespace {

// "PROGRAM: bad value for --NAME: 'VALUE'", then ": WHY" unless `why` is empty; the name is found
// in `longs`, which ends with a zero entry.
void report_bad_value(const char *program, const option *longs, int code, const char *value,
                      const std::string &why) {
    // Falls back to "?" when `code` is not in the table.
    const char *name = "?";
    for (const option *o = longs; o->name != nullptr; o++)
        if (o->val == code)
            name = o->name;
    fprintf(stderr, "%s: bad value for --%s: '%s'%s%s\n", program, name,
            value != nullptr ? value : "", why.empty() ? "" : ": ", why.c_str());
}

} // namespace

// Builds one option table: the front end's longs, then --help, then the camera's, then the zero
// terminator that getopt_long needs. Each option goes first to front_end.take, and only a NotMine
// result goes on to parse_option. The loop stops at the first help request or error.
int parse_front_end_options(int argc, char *argv[], const FrontEnd &front_end,
                            DeviceSpec &device_spec) {
    std::vector<option> longs = front_end.longs;
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.insert(longs.end(), long_options().begin(), long_options().end());
    longs.push_back({nullptr, 0, nullptr, 0});
    // The leading '+' stops parsing at the first operand. The order is the front end's short
    // options, then the camera's "s:", then "h".
    const std::string shorts = std::string("+") + front_end.shorts + SHORT_OPTIONS + "h";
    int code;
    // getopt_long returns '?' for an unknown option or a missing argument. parse_option does not
    // know '?', so unless take claims it, it ends as NotMine and "try --help".
    while ((code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (code == 'h') {
            front_end.print_usage();
            return 0;
        }
        std::string error;
        Parsed parsed = front_end.take(code, optarg);
        if (parsed == Parsed::NotMine)
            parsed = parse_option(code, optarg, device_spec, error);
        if (parsed == Parsed::Bad) {
            // longs.data() ends with the zero entry, as report_bad_value's loop requires.
            report_bad_value(front_end.program, longs.data(), code, optarg, error);
            return 1;
        }
        if (parsed == Parsed::NotMine) {
            fprintf(stderr, "%s: try --help\n", front_end.program);
            return 1;
        }
    }
    // -1 tells the caller to go on; optind names the first operand.
    return -1;
}

// errno is cleared because strtoll sets it only on overflow. end != text refuses empty text, and
// *end == '\0' refuses trailing characters. Example: "0x10" gives 16 and passes, while "12x"
// fails. A value out of range is still stored in `value`.
bool parse_number(const char *text, long long low, long long high, long long &value) {
    char *end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// The loop runs while start <= size, so an empty field is parsed and refused: "" fails, and so
// does "1,2," at its trailing empty field. Values appended before a bad field stay in `values`.
bool parse_list(const std::string &text, std::vector<uint32_t> &values) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find(',', start), text.size());
        long long value = 0;
        if (!parse_number(text.substr(start, end - start).c_str(), 0, 1000000, value))
            return false;
        values.push_back(static_cast<uint32_t>(value));
        start = end + 1;
    }
    return true;
}

// 0 means "not allowed" here; no libusb error is 0, since LIBUSB_SUCCESS is 0.
int error_named(const std::string &name, std::initializer_list<int> allowed) {
    int error = error_by_name(name);
    return std::find(allowed.begin(), allowed.end(), error) != allowed.end() ? error : 0;
}

} // namespace camera
