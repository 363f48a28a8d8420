// SPDX-License-Identifier: MIT
#include "camera_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <libusb.h>

namespace camera {

namespace {

// Writes v least significant byte first: 0x01020304 becomes 04 03 02 01 at p[0..3].
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// strtoull with base 0 takes decimal, "0x" hex and leading-zero octal; the whole text must be
// consumed and fit in 32 bits. "0x10" gives 16, while "12a" fails because parsing stops at 'a'.
// Empty text fails before strtoull is reached, and value is only written on success.
bool parse_number(const std::string &text, uint32_t &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Names are libusb's error codes without their prefix. The table is read both ways, by error_name
// and error_by_name. No entry is 0, so error_by_name can use 0 to mean an unknown name.
constexpr std::pair<const char *, int> error_names[] = {
    {"IO", LIBUSB_ERROR_IO},
    {"INVALID_PARAM", LIBUSB_ERROR_INVALID_PARAM},
    {"ACCESS", LIBUSB_ERROR_ACCESS},
    {"NO_DEVICE", LIBUSB_ERROR_NO_DEVICE},
    {"NOT_FOUND", LIBUSB_ERROR_NOT_FOUND},
    {"BUSY", LIBUSB_ERROR_BUSY},
    {"TIMEOUT", LIBUSB_ERROR_TIMEOUT},
    {"OVERFLOW", LIBUSB_ERROR_OVERFLOW},
    {"PIPE", LIBUSB_ERROR_PIPE},
    {"INTERRUPTED", LIBUSB_ERROR_INTERRUPTED},
    {"NO_MEM", LIBUSB_ERROR_NO_MEM},
    {"NOT_SUPPORTED", LIBUSB_ERROR_NOT_SUPPORTED},
    {"OTHER", LIBUSB_ERROR_OTHER},
};

// Linear search over the table. A code not listed gives "?", which error_by_name does not accept
// back.
const char *error_name(int error) {
    for (const auto &entry : error_names)
        if (error == entry.second)
            return entry.first;
    return "?";
}

// Decodes pairs of hex digits, so "0aff" gives {0x0a, 0xff}. An odd length fails, and an empty
// string gives an empty vector and true. out is cleared first, so after a failure it holds the
// bytes decoded before the bad pair.
bool parse_bytes(const std::string &hex, std::vector<uint8_t> &out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint32_t byte = 0;
        if (!isxdigit(static_cast<unsigned char>(hex[i])) ||
            !isxdigit(static_cast<unsigned char>(hex[i + 1])) ||
            !parse_number("0x" + hex.substr(i, 2), byte))
            return false;
        out.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// One step's text ("f:100", "c=7", "stall") into a StreamStep, as its row in stream_words() says.
bool parse_step(const std::string &text, StreamStep &step, std::string &error) {
    // The word ends at the first ':' or '=', or at the end. For "c=7:100" the word is "c" and rest
    // is "=7:100".
    size_t word_end = std::min(text.find_first_of(":="), text.size());
    const std::string word = text.substr(0, word_end);
    const auto &words = stream_words();
    auto row =
        std::find_if(words.begin(), words.end(), [&](const StepWord &w) { return word == w.word; });
    if (row == words.end()) {
        error = "unknown step '" + text + "'";
        return false;
    }
    // Reset so that no field of a step parsed earlier into the same object survives.
    step = StreamStep{};
    step.kind = row->kind;
    std::string rest = text.substr(word_end);
    if (row->value != StepWord::NoValue) {
        // Error names follow ':' ("err:PIPE"); counters and bytes follow '=' ("c=7", "raw=0aff").
        char sep = row->value == StepWord::ErrorName ? ':' : '=';
        if (rest.empty() || rest[0] != sep) {
            error = "'" + text + "' needs its value: " + syntax(*row);
            return false;
        }
        // An error name runs to the end; a counter or bytes end where ":LEN" starts.
        size_t value_end =
            row->value == StepWord::ErrorName ? rest.size() : std::min(rest.find(':'), rest.size());
        // The separator is dropped from the value. For rest "=7:100", value_end is 2, value is "7"
        // and rest becomes ":100".
        std::string value = rest.substr(1, value_end - 1);
        rest = rest.substr(value_end);
        bool ok = true;
        if (row->value == StepWord::Counter) {
            step.has_cnt = true;
            ok = parse_number(value, step.cnt);
        } else if (row->value == StepWord::Bytes) {
            ok = parse_bytes(value, step.data);
        } else {
            // error_by_name returns 0 for a name it does not know, and 0 is no libusb error.
            step.error = error_by_name(value);
            if (step.error == 0) {
                error = "unknown libusb error '" + value + "'";
                return false;
            }
        }
        if (!ok) {
            error = "bad value in '" + text + "'";
            return false;
        }
    }
    // A ZeroLength row ("quiet") always has length 0; a ":LEN" written after it is refused below.
    if (row->length == StepWord::ZeroLength)
        step.length = 0;
    if (row->length == StepWord::RequiredLength && rest.empty()) {
        error = "'" + text + "' needs its length: " + syntax(*row);
        return false;
    }
    if (rest.empty())
        return true;
    // Anything left must be ":LEN", and only on a row that takes a length; "stall:5" is refused
    // here.
    if (rest[0] != ':' || row->length == StepWord::NoLength ||
        row->length == StepWord::ZeroLength) {
        error = "unknown step '" + text + "'";
        return false;
    }
    // "f:100" gives a frame cut to 100 bytes. A "part" without its length was already refused
    // above.
    if (!parse_number(rest.substr(1), step.length)) {
        error = "bad number in '" + text + "'";
        return false;
    }
    return true;
}

// Linear membership test, used for the spec's lists of transfer and reply indices.
bool listed(const std::vector<uint32_t> &list, uint32_t index) {
    return std::find(list.begin(), list.end(), index) != list.end();
}

// Only the time and the operation are set; the result, endpoint, value and data are filled in by
// the caller.
Event event(uint64_t now_us, const char *op) {
    Event e;
    e.time_us = now_us;
    e.op = op;
    return e;
}

} // namespace

const char *error_word(int error) {
    return error_name(error);
}

// Inverse of error_name: "PIPE" gives LIBUSB_ERROR_PIPE, and any unknown name gives 0.
int error_by_name(const std::string &name) {
    for (const auto &entry : error_names)
        if (name == entry.first)
            return entry.second;
    return 0;
}

// The table is built once, on the first call. parse_step looks rows up by word, while word_of and
// format_step look them up by kind.
const std::vector<StepWord> &stream_words() {
    // Rows of one kind are tried in order by word_of(): "c" before "f", "quiet" before "part".
    static const std::vector<StepWord> words = {
        {"c", Step::Frame, StepWord::Counter, StepWord::OptionalLength, "frame with counter V"},
        {"f", Step::Frame, StepWord::NoValue, StepWord::OptionalLength,
         "frame, next counter (LEN bytes: cut to the read)"},
        {"r", Step::Repeat, StepWord::NoValue, StepWord::OptionalLength,
         "the previous frame again"},
        {"x", Step::Junk, StepWord::NoValue, StepWord::OptionalLength, "bytes without the magic"},
        {"stall", Step::Stall, StepWord::NoValue, StepWord::NoLength,
         "endpoint halt (LIBUSB_ERROR_PIPE), kept until the host clears it"},
        {"quiet", Step::Silence, StepWord::NoValue, StepWord::ZeroLength,
         "nothing: the read times out"},
        {"part", Step::Silence, StepWord::NoValue, StepWord::RequiredLength,
         "LEN bytes, then the read times out"},
        {"gone", Step::Gone, StepWord::NoValue, StepWord::NoLength,
         "the camera vanishes: this and every later call fails with NO_DEVICE"},
        {"err", Step::Error, StepWord::ErrorName, StepWord::NoLength, "the read fails"},
        {"raw", Step::Raw, StepWord::Bytes, StepWord::OptionalLength,
         "these bytes, then filler that is never all zeros"},
        // New words go at the end: the fuzz inputs encode a step as the index of its row.
        {"late", Step::Late, StepWord::Counter, StepWord::NoLength,
         "the next step answers V ms after its read"},
        {"split", Step::Split, StepWord::NoValue, StepWord::RequiredLength,
         "frame, next counter, over two reads: LEN bytes, then the rest in the next read"},
    };
    return words;
}

// Picks the first row whose kind matches, whose counter use equals has_cnt and, for a ZeroLength
// row, whose step has length 0. A Silence step of length 0 thus formats as "quiet" and any other
// as "part", and a frame with has_cnt formats as "c".
const StepWord &word_of(const StreamStep &step) {
    for (const StepWord &w : stream_words())
        if (w.kind == step.kind && (w.value == StepWord::Counter) == step.has_cnt &&
            (w.length != StepWord::ZeroLength || step.length == 0))
            return w;
    // Falling through returns the last row of the table.
    return stream_words().back(); // unreachable while every kind has a row
}

// Both arrays are indexed by the enum values of w.value and w.length, so their order has to follow
// those enums. The "c" row gives "c=V[:LEN]" and "part" gives "part:LEN".
std::string syntax(const StepWord &w) {
    static const char *const values[] = {"", "=V", "=HEX", ":NAME"};
    static const char *const lengths[] = {"", "[:LEN]", ":LEN", ""};
    return std::string(w.word) + values[w.value] + lengths[w.length];
}

// Inverse of parse_step. An optional length equal to FRAME_SIZE is left out, so a whole frame
// prints as plain "f". Bytes are written as two lowercase hex digits each.
std::string format_step(const StreamStep &step) {
    const StepWord &w = word_of(step);
    std::string text = w.word;
    if (w.value == StepWord::Counter) {
        text += "=" + std::to_string(step.cnt);
    } else if (w.value == StepWord::Bytes) {
        text += "=";
        for (uint8_t b : step.data) {
            static const char digits[] = "0123456789abcdef";
            text += digits[b >> 4];
            text += digits[b & 15];
        }
    } else if (w.value == StepWord::ErrorName) {
        text += std::string(":") + error_name(step.error);
    }
    if (w.length == StepWord::RequiredLength ||
        (w.length == StepWord::OptionalLength && step.length != FRAME_SIZE))
        text += ":" + std::to_string(step.length);
    return text;
}

// Run-length encodes the stream: neighbouring steps with the same text are merged into "step*n",
// so f, r, r, r gives "f,r*3". Groups are never produced, and an empty stream gives an empty
// script.
std::string format_stream(const std::vector<StreamStep> &stream) {
    std::string script;
    for (size_t i = 0; i < stream.size();) {
        std::string step = format_step(stream[i]);
        size_t n = 1;
        while (i + n < stream.size() && format_step(stream[i + n]) == step)
            n++;
        script += (script.empty() ? "" : ",") + step + (n > 1 ? "*" + std::to_string(n) : "");
        i += n;
    }
    return script;
}

namespace {

constexpr uint32_t MAX_REPEAT = 100000;     // the N of one "*N"
constexpr size_t MAX_GROUP_STEPS = 1000000; // the steps one group may make, repeats included
constexpr int MAX_NESTING = 16;             // groups within groups: each level is a call deeper

// Splits `script` at its commas outside parentheses. False, with the error, when its parentheses
// do not pair or nest deeper than MAX_NESTING.
bool split_items(const std::string &script, std::vector<std::string> &items, std::string &error) {
    // depth counts the open parentheses, and only commas at depth 0 separate items. The loop also
    // runs at i == size so that the last item, even an empty one, is pushed. For example,
    // "f,(r,x)*2" splits into "f" and "(r,x)*2".
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= script.size(); i++) {
        if (i == script.size() || (script[i] == ',' && depth == 0)) {
            items.push_back(script.substr(start, i - start));
            start = i + 1;
        } else if (script[i] == '(') {
            if (++depth > MAX_NESTING) {
                error = "'" + script + "' nests groups deeper than " + std::to_string(MAX_NESTING);
                return false;
            }
        } else if (script[i] == ')' && --depth < 0) {
            error = "unmatched ')' in '" + script + "'";
            return false;
        }
    }
    if (depth != 0) {
        error = "unclosed '(' in '" + script + "'";
        return false;
    }
    return true;
}

// Declared ahead of its definition because parse_item and parse_items call each other.
bool parse_items(const std::string &script, std::vector<StreamStep> &out, std::string &error);

// One item of a script: a step or a parenthesised group of items, either repeated by "*N". A group
// recurses through parse_items, at most MAX_NESTING calls deep (split_items refuses deeper).
// NOLINTNEXTLINE(misc-no-recursion)
bool parse_item(std::string item, std::vector<StreamStep> &out, std::string &error) {
    // A group's count follows its closing parenthesis; a step's follows its first star.
    size_t close = item[0] == '(' ? item.rfind(')') : std::string::npos;
    // In a group, the star is searched for from the closing parenthesis on, so that stars inside
    // the group are not taken. For "(f,r*2)*3", close is 6 and star is 7.
    size_t star = item.find('*', close == std::string::npos ? 0 : close);
    // Text after a group other than "*N" is refused, as in "(f)x". A bare "(f)" is accepted with a
    // count of 1.
    if (close != std::string::npos && close + 1 != item.size() && star != close + 1) {
        error = "only *N may follow the group in '" + item + "'";
        return false;
    }
    // Without a star the count stays 1. "*0" passes the check below and adds no steps at all.
    uint32_t times = 1;
    if (star != std::string::npos) {
        // Counts above MAX_REPEAT fail here, before anything is appended to out.
        if (!parse_number(item.substr(star + 1), times) || times > MAX_REPEAT) {
            error = "bad repeat count in '" + item + "'";
            return false;
        }
    }
    // A plain step is parsed once from the text before its star and appended times times.
    if (close == std::string::npos) {
        StreamStep step;
        if (!parse_step(item.substr(0, star), step, error))
            return false;
        out.insert(out.end(), times, step);
        return true;
    }
    // The group's content, without its outer parentheses, is parsed recursively into a vector of
    // its own so that it can be repeated whole.
    std::vector<StreamStep> group;
    if (!parse_items(item.substr(1, close - 1), group, error))
        return false;
    if (group.empty()) {
        error = "empty group in '" + item + "'";
        return false;
    }
    // The limit applies to each group's expansion, not to the whole script: 20 steps repeated
    // 100000 times would make 2,000,000 and are refused.
    if (group.size() * times > MAX_GROUP_STEPS) {
        error = "'" + item + "' makes more than " + std::to_string(MAX_GROUP_STEPS) + " steps";
        return false;
    }
    for (uint32_t i = 0; i < times; i++)
        out.insert(out.end(), group.begin(), group.end());
    return true;
}

// NOLINTNEXTLINE(misc-no-recursion): bounded as parse_item says
bool parse_items(const std::string &script, std::vector<StreamStep> &out, std::string &error) {
    // An empty item is allowed only in last place. "f," gives one step, "f,,r" fails, and an empty
    // script gives an empty stream with no error.
    std::vector<std::string> items;
    if (!split_items(script, items, error))
        return false;
    for (size_t i = 0; i < items.size(); i++) {
        if (items[i].empty()) {
            if (i + 1 == items.size()) // a comma may end the script
                break;
            error = "empty step";
            return false;
        }
        if (!parse_item(items[i], out, error))
            return false;
    }
    return true;
}

} // namespace

// out is cleared first. After a failure it holds the steps parsed before the error, and error says
// why.
bool parse_stream(const std::string &script, std::vector<StreamStep> &out, std::string &error) {
    out.clear();
    return parse_items(script, out, error);
}

// The type cycles 0, 1, 2, 3 with the counter: cnt 6 gives type 2.
uint8_t frame_type(uint32_t cnt) {
    return static_cast<uint8_t>(cnt % 4);
}

// Output depends only on cnt and length, so the same counter always yields the same bytes.
// Camera::in relies on this to rebuild the rest of a split frame. A length under 16 truncates the
// header.
void fill_frame(uint32_t cnt, uint8_t *out, size_t length) {
    // The header first, then a payload that no other counter produces (xorshift seeded by cnt).
    uint8_t header[16] = {};
    put_le32(header, MAGIC);
    put_le32(header + 4, cnt);
    put_le32(header + 8, ~cnt);
    header[12] = frame_type(cnt);
    memcpy(out, header, length < sizeof(header) ? length : sizeof(header));
    // Four bytes per step: whole runs (and the fuzzer) generate megabytes of frames.
    uint32_t x = cnt * 2654435761u + 0x9E3779B9u;
    // Four payload bytes per xorshift step; the last group is cut short when length - 16 is not a
    // multiple of 4.
    for (size_t i = sizeof(header); i < length; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (size_t k = 0; k < 4 && i + k < length; k++)
            out[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
}

namespace {

// One table maps between the text words and the request kinds, used in both directions.
constexpr std::pair<const char *, HeldControl::Request> held_words[] = {
    {"set-config", HeldControl::Request::SetConfiguration},
    {"clear-halt", HeldControl::Request::ClearHalt},
};

} // namespace

// Each entry is written as its held-control text, "=" and the error name, for example
// "clear-halt:0x02=PIPE", with entries joined by commas.
std::string format_refused_controls(const std::vector<RefusedControl> &refused) {
    std::string text;
    for (const RefusedControl &r : refused) {
        HeldControl h;
        h.request = r.request;
        h.value = r.value;
        text += (text.empty() ? "" : ",") + format_held_controls({h}) + "=" + error_name(r.error);
    }
    return text;
}

// Inverse of format_refused_controls. Every item needs "=" and exactly one control before it. An
// empty text fails because its single empty item has no '='. Entries are appended without clearing
// out, so a failure can leave earlier ones in it.
bool parse_refused_controls(const std::string &text, std::vector<RefusedControl> &out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        const size_t equals = item.find('=');
        std::vector<HeldControl> request;
        if (equals == std::string::npos || !parse_held_controls(item.substr(0, equals), request) ||
            request.size() != 1)
            return false;
        RefusedControl r;
        r.request = request[0].request;
        r.value = request[0].value;
        r.error = error_by_name(item.substr(equals + 1));
        if (r.error == 0)
            return false;
        out.push_back(r);
        start = end + 1;
    }
    return true;
}

int held_control_error() {
    return LIBUSB_ERROR_OTHER;
}

// A value of 0 is left out: it means any value, as holds and refused test. Clear-halt values are
// written as two-digit hex, set-config values as decimal, so {SetConfiguration 2, ClearHalt 0}
// gives "set-config:2,clear-halt".
std::string format_held_controls(const std::vector<HeldControl> &held) {
    std::string text;
    for (const HeldControl &h : held) {
        for (const auto &word : held_words)
            if (word.second == h.request)
                text += std::string(text.empty() ? "" : ",") + word.first;
        if (h.value != 0) {
            char value[8];
            snprintf(value, sizeof(value),
                     h.request == HeldControl::Request::ClearHalt ? ":0x%02x" : ":%u", h.value);
            text += value;
        }
    }
    return text;
}

// The word must match in full, not as a prefix. A value, when written, must be 1 to 255; without
// one the entry stores 0, which matches every value. Empty text fails, and entries are appended
// without clearing out.
bool parse_held_controls(const std::string &text, std::vector<HeldControl> &out) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        const size_t colon = std::min(item.find(':'), item.size());
        HeldControl h;
        auto word = std::find_if(std::begin(held_words), std::end(held_words), [&](const auto &w) {
            return item.compare(0, colon, w.first) == 0 && strlen(w.first) == colon;
        });
        uint32_t value = 0;
        if (word == std::end(held_words) ||
            (colon < item.size() &&
             (!parse_number(item.substr(colon + 1), value) || value == 0 || value > 0xFF)))
            return false;
        h.request = word->second;
        h.value = static_cast<uint8_t>(value);
        out.push_back(h);
        start = end + 1;
    }
    return true;
}

Camera::Camera(DeviceSpec device_spec) : spec_(std::move(device_spec)) {}

// Logs Done for status 0 and Error otherwise, then returns status unchanged so that callers can
// return record(...) directly.
int Camera::record(Event e, int status) {
    e.result = status == 0 ? Result::Done : Result::Error;
    log_.push_back(std::move(e));
    return status;
}

// A held control is logged as Silence and the caller sees a time-out, as when the device never
// answers.
int Camera::held(Event e) {
    e.result = Result::Silence;
    log_.push_back(std::move(e));
    return LIBUSB_ERROR_TIMEOUT;
}

// The first matching entry wins, and an entry with value 0 matches every value. Returns 0 when
// nothing matches.
int Camera::refused(HeldControl::Request request, uint8_t value) const {
    for (const RefusedControl &r : spec_.refused_controls)
        if (r.request == request && (r.value == 0 || r.value == value))
            return r.error;
    return 0;
}

bool Camera::holds(HeldControl::Request request, uint8_t value) const {
    return std::any_of(spec_.held_controls.begin(), spec_.held_controls.end(),
                       [&](const HeldControl &h) {
                           return h.request == request && (h.value == 0 || h.value == value);
                       });
}

// Fails with NO_DEVICE once the camera is gone; otherwise returns the spec's open_error, where 0
// opens.
int Camera::open(uint64_t now_us) {
    Event e = event(now_us, "open");
    int status = gone_ ? LIBUSB_ERROR_NO_DEVICE : spec_.open_error;
    e.value = status;
    return record(std::move(e), status);
}

void Camera::close(uint64_t now_us) {
    log_.push_back(event(now_us, "close"));
}

// The checks run in order: gone, another driver holding the interface, then an invalid value. Only
// a request that passes all of them reaches the device, and only then can it be held, fail with
// config2_error, be refused, or reconfigure the camera.
int Camera::set_configuration(uint64_t now_us, int value, bool by_enumeration) {
    int status = 0;
    bool reaches_device = false;
    if (gone_)
        status = LIBUSB_ERROR_NO_DEVICE;
    else if (!spec_.interface_driver.empty())
        status = LIBUSB_ERROR_BUSY; // usbfs changes no configuration while another holds a claim
    else if (value != 1 && value != 2)
        status = LIBUSB_ERROR_NOT_FOUND;
    else
        reaches_device = true;
    Event e = event(now_us, "set_configuration");
    e.value = value;
    // Enumeration's own set_configuration is never held. A held one leaves the camera
    // unconfigured, so claim_interface and every transfer fail until a later set_configuration
    // succeeds.
    if (reaches_device && !by_enumeration &&
        holds(HeldControl::Request::SetConfiguration, static_cast<uint8_t>(value))) {
        unconfigured_ = true;
        return held(std::move(e));
    }
    if (reaches_device && value == 2)
        status = spec_.config2_error;
    if (reaches_device && status == 0)
        status = refused(HeldControl::Request::SetConfiguration, static_cast<uint8_t>(value));
    if (reaches_device && status == 0)
        unconfigured_ = false;
    return record(std::move(e), status);
}

// Only interface 0 exists. It cannot be claimed while unconfigured (NOT_FOUND) or while another
// driver holds it (BUSY).
int Camera::claim_interface(uint64_t now_us, int number) {
    int status = gone_ ? LIBUSB_ERROR_NO_DEVICE : (number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND);
    if (status == 0 && unconfigured_)
        status = LIBUSB_ERROR_NOT_FOUND;
    if (status == 0 && !spec_.interface_driver.empty())
        status = LIBUSB_ERROR_BUSY;
    Event e = event(now_us, "claim_interface");
    e.value = number;
    return record(std::move(e), status);
}

int Camera::clear_halt(uint64_t now_us, uint8_t endpoint) {
    // Gone is checked before unconfigured, so a vanished camera reports NO_DEVICE either way.
    int status = gone_ ? LIBUSB_ERROR_NO_DEVICE : unconfigured_ ? LIBUSB_ERROR_NOT_FOUND : 0;
    Event e = event(now_us, "clear_halt");
    e.endpoint = endpoint;
    if (status == 0 && holds(HeldControl::Request::ClearHalt, endpoint))
        return held(std::move(e)); // the endpoint stays as it was
    if (status == 0 && (status = refused(HeldControl::Request::ClearHalt, endpoint)) != 0)
        return record(std::move(e), status); // the endpoint stays as it was
    // The remove-erase drops every copy of the endpoint, since halted_ can list the same one more
    // than once.
    if (status == 0)
        halted_.erase(std::remove(halted_.begin(), halted_.end(), endpoint), halted_.end());
    return record(std::move(e), status);
}

std::string Camera::driver(int number) const {
    return number == 0 ? spec_.interface_driver : std::string();
}

bool Camera::halted(uint8_t endpoint) const {
    return std::find(halted_.begin(), halted_.end(), endpoint) != halted_.end();
}

Transfer Camera::out(uint64_t now_us, uint8_t endpoint, const uint8_t *data, size_t length) {
    Event e = event(now_us, "out");
    e.endpoint = endpoint;
    e.value = static_cast<int>(length);
    e.data.assign(data, data + length);
    Transfer t;
    // vanish_at_packet counts command-endpoint transfers from 0, so 0 makes the camera vanish on
    // the first one. The counter only advances while vanish_at_packet is not negative, because of
    // the short-circuit.
    if (endpoint == EP_COMMAND && spec_.vanish_at_packet >= 0 &&
        command_transfers_++ == static_cast<uint64_t>(spec_.vanish_at_packet))
        gone_ = true; // unplugged just as this packet goes out
    if (gone_) {
        t.result = Result::Gone;
    } else if (!spec_.interface_driver.empty() || unconfigured_) {
        t.result = Result::Error; // the interface is another's, or there is none
        t.error = LIBUSB_ERROR_IO;
    } else if (endpoint != EP_COMMAND || halted(endpoint)) {
        t.result = Result::Stall;
        attempts_ += endpoint == EP_COMMAND ? 1 : 0;
    } else if (listed(spec_.stalled_packets, attempts_++)) {
        t.result = Result::Stall; // refused: the device never saw it as a command
        halted_.push_back(endpoint);
    } else {
        t.length = length;
        // Every packet whose first bytes look like a command word gets one reply.
        if (length >= 4 && data[1] == 0xB6 && data[2] == 0xB6 && data[3] == 0x6B) {
            if (listed(spec_.stalled_replies, packets_))
                pending_replies_.push_back(true);
            else if (!spec_.silent_replies && !listed(spec_.dropped_replies, packets_))
                pending_replies_.push_back(false);
            packets_++;
            // begin_us_ is set only when streaming starts, so a repeated begin does not restart
            // the sensor's clock used by sensor_wait.
            if (data[0] == OPCODE_BEGIN && !streaming_)
                begin_us_ = now_us;
            if (data[0] == OPCODE_BEGIN)
                streaming_ = true;
            else if (data[0] == OPCODE_END)
                streaming_ = false;
        }
    }
    e.result = t.result;
    e.length = t.length;
    log_.push_back(std::move(e));
    return t;
}

Transfer Camera::in(uint64_t now_us, uint8_t endpoint, uint8_t *buffer, size_t max_length) {
    Event e = event(now_us, "in");
    e.endpoint = endpoint;
    e.value = static_cast<int>(max_length);
    Transfer t;
    if (gone_) {
        t.result = Result::Gone;
    } else if (!spec_.interface_driver.empty() || unconfigured_) {
        t.result = Result::Error;
        t.error = LIBUSB_ERROR_IO;
    } else if (halted(endpoint)) {
        t.result = Result::Stall; // nothing moves until the host clears the halt
    } else if (endpoint == EP_REPLY) {
        // Replies are consumed in the order their packets arrived. A reply flagged to stall halts
        // the reply endpoint and moves no data.
        if (!pending_replies_.empty() && pending_replies_.front()) {
            pending_replies_.erase(pending_replies_.begin());
            t.result = Result::Stall;
            halted_.push_back(endpoint);
        } else if (!pending_replies_.empty()) {
            pending_replies_.erase(pending_replies_.begin());
            // The default reply is two fixed bytes padded with zeros to REPLY_SIZE. A non-empty
            // spec_.replies[n] replaces the nth reply given; replies_ counts replies, not packets.
            std::vector<uint8_t> reply = {0x5A, 0xA5};
            reply.resize(REPLY_SIZE);
            if (replies_ < spec_.replies.size() && !spec_.replies[replies_].empty())
                reply = spec_.replies[replies_];
            replies_++;
            // Cut to the host's buffer; the part that does not fit is lost.
            t.length = std::min(max_length, reply.size());
            memcpy(buffer, reply.data(), t.length);
        } else {
            t.result = Result::Silence;
        }
    } else if (endpoint == EP_FRAME && streaming_ && split_rest_ > 0) {
        // The rest of a split frame is ready at once: it was made with the first part.
        std::vector<uint8_t> frame(FRAME_SIZE);
        // fill_frame is deterministic, so the same frame is rebuilt and copied from split_at_. A
        // buffer shorter than the rest drops the remainder, since split_rest_ is then cleared.
        fill_frame(last_cnt_, frame.data(), frame.size());
        t.length = std::min<size_t>(split_rest_, max_length);
        memcpy(buffer, frame.data() + split_at_, t.length);
        split_rest_ = 0;
    } else if (endpoint == EP_FRAME && streaming_) {
        // The delay is the sensor's wait plus any Late steps that next_step adds before the step
        // it returns.
        t.delay_us = sensor_wait(now_us);
        StreamStep step = next_step(t.delay_us);
        // Bytes the device would send are cut to what the host asked for, as on the bus.
        size_t length = step.length < max_length ? step.length : max_length;
        switch (step.kind) {
        case Step::Frame:
            // An explicit counter restarts the sequence, so "c=7,f" sends 7 and then 8.
            last_cnt_ = step.has_cnt ? step.cnt : next_cnt_;
            next_cnt_ = last_cnt_ + 1;
            fill_frame(last_cnt_, buffer, length);
            e.cnt = last_cnt_;
            t.length = length;
            break;
        case Step::Repeat:
            // A repeat reuses the last counter and leaves next_cnt_ as it was.
            fill_frame(last_cnt_, buffer, length);
            e.cnt = last_cnt_;
            t.length = length;
            break;
        case Step::Junk:
            for (size_t i = 0; i < length; i++)
                buffer[i] = static_cast<uint8_t>(0xA0 + i);
            t.length = length;
            break;
        case Step::Raw:
            // The step's bytes come first, then raw_fill for every position past them, up to
            // length.
            for (size_t i = 0; i < length; i++)
                buffer[i] = i < step.data.size() ? step.data[i] : raw_fill(i);
            t.length = length;
            break;
        case Step::Stall:
            t.result = Result::Stall;
            halted_.push_back(endpoint);
            break;
        case Step::Silence:
            // Part of a frame arrives, then nothing: the host's time-out ends the transfer.
            fill_frame(next_cnt_, buffer, length);
            t.result = Result::Silence;
            t.length = length;
            break;
        case Step::Gone:
            gone_ = true;
            t.result = Result::Gone;
            break;
        case Step::Error:
            t.result = Result::Error;
            t.error = step.error;
            if (step.error == LIBUSB_ERROR_PIPE)
                halted_.push_back(endpoint); // a stall by another name
            break;
        case Step::Split:
            // "split:1000" sends the first 1000 bytes now, with split_at_ 1000 and split_rest_
            // FRAME_SIZE - 1000 left for the next read.
            last_cnt_ = next_cnt_++;
            length = std::min<size_t>(length, FRAME_SIZE);
            fill_frame(last_cnt_, buffer, length);
            split_at_ = static_cast<uint32_t>(length);
            split_rest_ = FRAME_SIZE - split_at_;
            e.cnt = last_cnt_;
            t.length = length;
            break;
        case Step::Late: // next_step() never hands one back
            break;
        }
    } else {
        t.result = Result::Silence; // nothing streams before CMD_BEGIN, nothing else talks
    }
    e.result = t.result;
    e.length = t.length;
    log_.push_back(std::move(e));
    return t;
}

StreamStep Camera::next_step(uint64_t &delay_us) {
    StreamStep step;
    // Every Late step before the next real step adds its cnt in milliseconds: "late=5,f" delays
    // the frame by 5000 us.
    while (step_ < spec_.stream.size() && spec_.stream[step_].kind == Step::Late)
        delay_us += static_cast<uint64_t>(spec_.stream[step_++].cnt) * 1000;
    if (step_ < spec_.stream.size())
        step = spec_.stream[step_++];
    else if (spec_.after == After::Silence)
        step.kind = Step::Silence, step.length = 0;
    return step;
}

uint64_t Camera::sensor_wait(uint64_t now_us) {
    const uint64_t period = spec_.frame_period_us;
    // A period of 0 means frames are always ready, and no steps are ever skipped.
    if (period == 0)
        return 0;
    // made is the number of frames completed since streaming began; a read at or before begin_us_
    // counts none.
    const uint64_t made = now_us > begin_us_ ? (now_us - begin_us_) / period : 0;
    // Frames overwritten in the sensor's buffer before this read: their steps are skipped, as
    // long as they are frames (a stall or the camera vanishing still happens).
    while (made > frames_taken_ + FRAME_BUFFER_DEPTH && step_ < spec_.stream.size()) {
        const Step kind = spec_.stream[step_].kind;
        if (kind != Step::Frame && kind != Step::Repeat && kind != Step::Junk &&
            kind != Step::Raw && kind != Step::Late && kind != Step::Split)
            break;
        // Skipped frames still advance the counter, so the next frame sent shows how many were
        // lost.
        if (kind == Step::Frame || kind == Step::Split)
            next_cnt_ = (spec_.stream[step_].has_cnt ? spec_.stream[step_].cnt : next_cnt_) + 1;
        // Late steps take no frame from the sensor, so they are skipped without counting one.
        frames_taken_ += kind == Step::Late ? 0 : 1;
        step_++;
    }
    // Catches up even when the loop stopped at a step that is not a frame or at the end of the
    // stream.
    frames_taken_ =
        std::max(frames_taken_, made > FRAME_BUFFER_DEPTH ? made - FRAME_BUFFER_DEPTH : 0);
    // With a period of 1000 us, begin_us_ at 0 and frames_taken_ at 2, a read at 2500 gives made 2
    // and ready 3000, so it waits 500 us and frames_taken_ becomes 3.
    const uint64_t ready = begin_us_ + (frames_taken_ + 1) * period;
    frames_taken_++;
    // A read that comes after its frame was ready does not wait.
    return ready > now_us ? ready - now_us : 0;
}

} // namespace camera
