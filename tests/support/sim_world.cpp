// SPDX-License-Identifier: MIT
#include "sim_world.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <sstream>

#include <libusb.h>

#include "file_size_limit.h"
#include "promised.h"

namespace sim_world {

namespace {

// Code tables: an input byte picks an entry modulo the table's size.
const int kErrors[] = {0,
                       LIBUSB_ERROR_TIMEOUT,
                       LIBUSB_ERROR_PIPE,
                       LIBUSB_ERROR_NO_DEVICE,
                       LIBUSB_ERROR_IO,
                       LIBUSB_ERROR_OVERFLOW,
                       LIBUSB_ERROR_ACCESS,
                       LIBUSB_ERROR_BUSY,
                       LIBUSB_ERROR_NOT_FOUND,
                       LIBUSB_ERROR_OTHER,
                       LIBUSB_ERROR_INTERRUPTED,
                       LIBUSB_ERROR_NO_MEM,
                       LIBUSB_ERROR_NOT_SUPPORTED,
                       LIBUSB_ERROR_INVALID_PARAM};
// The order of every table here is part of the encoded format: reordering one changes what
// existing inputs decode to.
const char *const kFunctions[] = {"init",          "get_device_list",   "get_device_descriptor",
                                  "open",          "set_configuration", "claim_interface",
                                  "bulk_transfer", "clear_halt"};
// -1 stands for no endpoint, so the call matches on any endpoint.
const int kEndpoints[] = {-1, camera::EP_COMMAND, camera::EP_REPLY, camera::EP_FRAME};
// What a held control request holds: a byte's low bit picks the request, the rest the value.
const uint8_t kHeldConfigurations[] = {0, 1, 2};
const uint8_t kHeldEndpoints[] = {0, camera::EP_COMMAND, camera::EP_REPLY, camera::EP_FRAME};
// Where a stop request may come: any call, or a pause.
const char *const kStopPoints[] = {"init",          "get_device_list",   "get_device_descriptor",
                                   "open",          "set_configuration", "claim_interface",
                                   "bulk_transfer", "clear_halt",        "nanosleep"};
#ifdef _WIN32
// The same input byte picks a different signal on each platform, since the tables differ in
// length.
const int kStopSignals[] = {SIGINT, SIGBREAK}; // Ctrl-C and Ctrl-Break, through the console
#else
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif
// Read lengths around every threshold the tool has; anything else is spelled out.
constexpr uint32_t kFileSize = promised::FRAME_FILE_SIZE;
// Lengths are chosen by a selector byte. A selector below the table size picks an entry, so 3
// gives 27. Any other selector reads three more bytes modulo kMaxLength + 1, so 200 then 88 13 00
// gives 5000.
const uint32_t kLengths[] = {kFileSize,     0,     1,    27, 28, 29, 100, kFileSize - 1,
                             kFileSize + 1, 70000, 70001};
constexpr uint32_t kMaxLength = 100000;
// Call positions decode to 1..kMaxNth.
constexpr int kMaxNth = 1024;
constexpr size_t kMaxSteps = 600; // more than the 500 reads a run makes
// A byte-valued step carries 0..kMaxHeader bytes.
constexpr size_t kMaxHeader = 32;

// Bits of the flag byte that starts each device.
enum Flag : uint8_t { kOther = 1, kSilentReplies = 2, kAfterSilence = 4 };
// The first byte: the device count in its low two bits, then whether the disk fills and whether a
// stop request comes.
constexpr uint8_t kDiskFull = 4;
constexpr uint8_t kStop = 8;
// A limit below this would cut the captured standard output too, not only frame files.
constexpr uint32_t kMinLimit = 4096;
// The decoded limit lies in [kMinLimit, kFrameFileSize), so a full frame file never fits under it.
constexpr uint32_t kFrameFileSize = promised::FRAME_FILE_SIZE;
// The disk fills before frame read 1..kMaxDiskRead.
constexpr int kMaxDiskRead = 512;
template <typename T, size_t N> constexpr size_t size_of(const T (&)[N]) {
    return N;
}

// Position of `value` in `table`; N when it is not there.
template <typename T, size_t N, typename V> uint8_t index_in(const T (&table)[N], const V &value) {
    // The result is narrowed to uint8_t, so N itself must stay below 256 to mark "not found".
    return static_cast<uint8_t>(std::find(table, table + N, value) - table);
}

// A cursor that never fails: past the end every read yields zeros, so every byte string decodes to
// something.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    // Bytes 34 12 read with u(2) give 0x1234. With one byte left, the missing high byte is 0.
    uint32_t u(int bytes) { // little-endian; zeros once the input has run out
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++)
            v |= static_cast<uint32_t>(at_ < size_ ? data_[at_++] : 0) << (8 * i);
        return v;
    }
    uint8_t u8() { return static_cast<uint8_t>(u(1)); }
    // Taking the byte modulo N lets any byte pick an entry, while the index the Writer wrote comes
    // back unchanged.
    template <typename T, size_t N> T pick(const T (&table)[N]) { return table[u8() % N]; }
    uint32_t length() {
        uint8_t sel = u8();
        return sel < size_of(kLengths) ? kLengths[sel] : u(3) % (kMaxLength + 1);
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

// Writes what Reader reads, field for field. encode() and decode() must keep the same order.
class Writer {
  public:
    // Only the low `bytes` bytes of v are kept: u(0x12345, 2) writes 45 23.
    void u(uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u8(uint32_t v) { u(v, 1); }
    // A value found in kLengths is written as its index. Any other value is written as 0xFF, which
    // is past the table, then three bytes. Values up to kMaxLength survive decoding's modulo.
    void length(uint32_t v) {
        uint8_t sel = index_in(kLengths, v);
        u8(sel < size_of(kLengths) ? sel : 0xFF);
        if (sel == size_of(kLengths))
            u(v, 3);
    }
    // Moves the bytes out, so the writer cannot be reused for a second encoding.
    Bytes take() { return std::move(out_); }

  private:
    Bytes out_;
};

// Success prints as "OK". Any other code prints as its libusb name after
// camera::strip_error_prefix.
const char *error_text(int error) {
    return error == 0 ? "OK" : camera::strip_error_prefix(libusb_error_name(error));
}

// Zero-padded lowercase hex: hex(0x81, 2) is "81", and hex(0x1d6b, 4) is "1d6b".
std::string hex(unsigned v, int digits) {
    char s[16];
    snprintf(s, sizeof(s), "%0*x", digits, v);
    return s;
}

// where("bulk_transfer", 0x81, 3) is "bulk_transfer@81#3". An endpoint of -1 leaves out the "@81"
// part.
std::string where(const std::string &fn, int endpoint, int nth) {
    return fn + (endpoint >= 0 ? "@" + hex(static_cast<unsigned>(endpoint), 2) : "") + "#" +
           std::to_string(nth);
}

// A step is the row of its word in the camera's vocabulary, then the value and the length that
// row takes: a new word needs nothing here.
void encode_step(Writer &w, const camera::StreamStep &step) {
    // word_of() returns a reference into stream_words(), so the word's distance from the start of
    // that vector is its row, which decode_step() indexes back.
    const camera::StepWord &word = camera::word_of(step);
    w.u8(static_cast<uint32_t>(&word - camera::stream_words().data()));
    switch (word.value) {
    case camera::StepWord::Counter:
        w.u(step.cnt, 4);
        break;
    case camera::StepWord::Bytes:
        // The count takes one byte, and decode_step() takes it modulo kMaxHeader + 1.
        w.u8(static_cast<uint32_t>(step.data.size()));
        for (uint8_t b : step.data)
            w.u8(b);
        break;
    case camera::StepWord::ErrorName:
        // decode_step() adds the 1 back, so kErrors[0] is never written and never read.
        w.u8(index_in(kErrors, step.error) - 1u); // never 0: see decode_step()
        break;
    case camera::StepWord::NoValue:
        break;
    }
    // Steps with ZeroLength or NoLength write no length, and decode_step() reads none, keeping
    // both sides in step.
    if (word.length == camera::StepWord::OptionalLength ||
        word.length == camera::StepWord::RequiredLength)
        w.length(step.length);
}

camera::StreamStep decode_step(Reader &r) {
    const auto &words = camera::stream_words();
    // The row is taken modulo the vocabulary's size, so any byte names some word.
    const camera::StepWord &word = words[r.u8() % words.size()];
    camera::StreamStep step;
    step.kind = word.kind;
    switch (word.value) {
    case camera::StepWord::Counter:
        step.has_cnt = true;
        step.cnt = r.u(4);
        break;
    case camera::StepWord::Bytes:
        step.data.resize(r.u8() % (kMaxHeader + 1));
        for (uint8_t &b : step.data)
            b = r.u8();
        break;
    case camera::StepWord::ErrorName:
        // Never 0, which no script can write: an err step always fails the read.
        step.error = kErrors[1 + r.u8() % (size_of(kErrors) - 1)];
        break;
    case camera::StepWord::NoValue:
        break;
    }
    // A ZeroLength word consumes no input yet still gets a length of 0.
    if (word.length == camera::StepWord::ZeroLength)
        step.length = 0;
    else if (word.length != camera::StepWord::NoLength)
        step.length = r.length();
    return step;
}

} // namespace

const std::vector<int> &libusb_errors() {
    // kErrors without its leading 0, so every entry is a failure code.
    static const std::vector<int> errors(kErrors + 1, kErrors + size_of(kErrors));
    return errors;
}

// The limit lives in this function-local static from apply() to end_run(). The callback planted by
// apply() holds a raw pointer to it, which stays valid only until end_run() resets it.
std::unique_ptr<FileSizeLimit> &disk_limit() {
    static std::unique_ptr<FileSizeLimit> limit;
    return limit;
}

void apply(const Scenario &s) {
    // A limit left from the previous scenario is lifted before the simulation is reset.
    end_run();
    sim::reset();
    if (s.disk.frame_read > 0) {
#ifdef SIGXFSZ
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
        // test process.
        signal(SIGXFSZ, SIG_IGN); // the limit may bite before the tool ignores the signal
#endif
        disk_limit() = std::make_unique<FileSizeLimit>();
        FileSizeLimit *limit = disk_limit().get();
        rlim_t bytes = s.disk.limit;
        // Arms the limit right before the nth bulk transfer on the frame endpoint, not at apply()
        // time, so earlier frame files are written in full.
        sim::on_call(
            "bulk_transfer", s.disk.frame_read, [limit, bytes] { limit->arm(bytes); },
            camera::EP_FRAME);
    }
    // Devices are added in list order, so index i here is the index that Vanish::device names.
    for (size_t i = 0; i < s.devices.size(); i++) {
        if (s.devices[i].camera)
            sim::add_camera(s.devices[i].device_spec);
        else
            sim::add_other(s.devices[i].other);
    }
    for (const sim::Fault &f : s.faults)
        sim::inject(f);
    // signal 0 means no stop request is planted.
    if (s.stop.signal != 0)
        sim::raise_signal(s.stop.fn, s.stop.nth, s.stop.signal, s.stop.endpoint);
    for (const Vanish &v : s.vanish) {
        int device = v.device;
        sim::on_call(
            v.fn, v.nth,
            [device] {
                // A device is unplugged only when sim::camera_at() gives a camera for that index.
                // Other devices and indices past the list are left alone.
                if (camera::Camera *cam = sim::camera_at(device))
                    cam->unplug();
            },
            v.endpoint);
    }
}

void end_run() {
    disk_limit().reset();
}

std::string describe(const Scenario &s) {
    std::ostringstream o;
    o << "devices:";
    for (const Device &d : s.devices) {
        if (!d.camera) {
            o << " other(" << hex(d.other.vendor, 4) << ":" << hex(d.other.product, 4) << ")";
            continue;
        }
        const camera::DeviceSpec &c = d.device_spec;
        o << " camera(" << hex(c.product, 4) << " open " << error_text(c.open_error) << " config2 "
          << error_text(c.config2_error) << (c.silent_replies ? " silent" : "");
        for (uint32_t p : c.dropped_replies)
            o << " drop" << p;
        for (uint32_t p : c.stalled_packets)
            o << " stall-packet" << p;
        for (uint32_t p : c.stalled_replies)
            o << " stall-reply" << p;
        if (!c.held_controls.empty())
            o << " hold " << camera::format_held_controls(c.held_controls);
        o << " stream " << (c.stream.empty() ? "-" : camera::format_stream(c.stream))
          << (c.after == camera::After::Frames ? " then frames" : " then silence") << ")";
    }
    o << "; faults:";
    for (const sim::Fault &f : s.faults)
        o << " " << where(f.fn, f.endpoint, f.nth) << " "
          << (f.fn == "get_device_list" && f.error >= 0 ? "count " + std::to_string(f.error)
                                                        : error_text(f.error))
          << " moved " << f.transferred << (f.reaches_device ? " reached" : "");
    o << "; vanish:";
    for (const Vanish &v : s.vanish)
        o << " #" << v.device << " before " << where(v.fn, v.endpoint, v.nth);
    if (s.disk.frame_read > 0)
        o << "; disk full (" << s.disk.limit << " bytes a file) before "
          << where("bulk_transfer", camera::EP_FRAME, s.disk.frame_read);
    if (s.stop.signal != 0)
        o << "; signal " << s.stop.signal << " before "
          << where(s.stop.fn, s.stop.endpoint, s.stop.nth);
    return o.str();
}

int format_of(const uint8_t *data, size_t size) {
    // Inputs shorter than two bytes, or starting with any other byte, report -1.
    return size >= 2 && data[0] == FORMAT_MARK ? data[1] : -1;
}

std::string format_refusal(int format) {
    return (format < 0 ? std::string("written before inputs carried a format number")
                       : "in format " + std::to_string(format)) +
           ", but this build reads format " + std::to_string(FORMAT) +
           ": rewrite the corpus with scripts/fuzz --reseed";
}

Bytes encode(const Scenario &s) {
    Writer w;
    w.u8(FORMAT_MARK);
    w.u8(FORMAT);
    // Writing (n + 3) % 4 lets decode's ((b & 3) + 1) % 4 give n back. One device writes 0, three
    // write 2, none writes 3. This holds for 0..3 devices.
    w.u8(static_cast<uint32_t>(s.devices.size() + 3) % 4 | (s.disk.frame_read > 0 ? kDiskFull : 0) |
         (s.stop.signal != 0 ? kStop : 0));
    if (s.disk.frame_read > 0) {
        // The nth value is stored minus one, because decode() adds 1. The limit is stored as its
        // distance above kMinLimit.
        w.u(static_cast<uint32_t>(s.disk.frame_read - 1), 2);
        w.u(s.disk.limit - kMinLimit, 2);
    }
    if (s.stop.signal != 0) {
        w.u8(index_in(kStopSignals, s.stop.signal));
        w.u8(index_in(kStopPoints, s.stop.fn));
        w.u8(index_in(kEndpoints, s.stop.endpoint));
        w.u(static_cast<uint32_t>(s.stop.nth - 1), 2);
    }
    for (const Device &d : s.devices) {
        const camera::DeviceSpec &c = d.device_spec;
        // For another vendor's device the spec flags are written from its unused spec, and
        // decode() then replaces that spec with a default.
        w.u8((d.camera ? 0 : kOther) | (c.silent_replies ? kSilentReplies : 0) |
             (c.after == camera::After::Silence ? kAfterSilence : 0));
        if (!d.camera) {
            w.u(d.other.vendor, 2);
            w.u(d.other.product, 2);
            continue;
        }
        w.u(c.product, 2);
        w.u8(index_in(kErrors, c.open_error));
        w.u8(index_in(kErrors, c.config2_error));
        // One byte counts the four lists, two bits each: inputs written before the stalls and the
        // held requests existed decode as they did.
        w.u8(static_cast<uint32_t>(c.dropped_replies.size() | c.stalled_packets.size() << 2 |
                                   c.stalled_replies.size() << 4 | c.held_controls.size() << 6));
        // Each entry is stored as one byte, so a position above 255 keeps only its low byte.
        for (const auto *list : {&c.dropped_replies, &c.stalled_packets, &c.stalled_replies})
            for (uint32_t p : *list)
                w.u8(p);
        for (const camera::HeldControl &h : c.held_controls) {
            bool halt = h.request == camera::HeldControl::Request::ClearHalt;
            // The low bit is the request kind and the rest is the table index. A ClearHalt of
            // EP_REPLY, at index 2, is (2 << 1) | 1 = 5.
            w.u8(static_cast<uint32_t>(halt) |
                 static_cast<uint32_t>(halt ? index_in(kHeldEndpoints, h.value)
                                            : index_in(kHeldConfigurations, h.value))
                     << 1);
        }
    }
    // decode() takes this count modulo 8.
    w.u8(static_cast<uint32_t>(s.faults.size()));
    for (const sim::Fault &f : s.faults) {
        w.u8(index_in(kFunctions, f.fn));
        w.u8(index_in(kEndpoints, f.endpoint));
        w.u(static_cast<uint32_t>(f.nth - 1), 2);
        // A count rides as error index 0 ("OK") with the count in the four-byte field. decode()
        // then reads it back as the count instead of a transferred length.
        bool count = f.fn == "get_device_list" && f.error >= 0;
        w.u8(count ? 0 : index_in(kErrors, f.error));
        w.u(static_cast<uint32_t>(count ? f.error : f.transferred), 4);
        w.u8(f.reaches_device ? 1 : 0);
    }
    w.u8(static_cast<uint32_t>(s.vanish.size()));
    for (const Vanish &v : s.vanish) {
        // decode() takes the device index modulo 4.
        w.u8(static_cast<uint32_t>(v.device));
        w.u8(index_in(kFunctions, v.fn));
        w.u8(index_in(kEndpoints, v.endpoint));
        w.u(static_cast<uint32_t>(v.nth - 1), 2);
    }
    // The stream of the first camera: the rest of the input.
    for (const Device &d : s.devices)
        if (d.camera) {
            // Only the first camera's stream is written. As the tail of the input, it runs until
            // the bytes end, with no count.
            for (const camera::StreamStep &step : d.device_spec.stream)
                encode_step(w, step);
            break;
        }
    return w.take();
}

Scenario decode(const uint8_t *data, size_t size) {
    // Skips up to two header bytes without checking them. format_of() is the place to refuse other
    // formats.
    size_t header = std::min<size_t>(size, 2);
    Reader r(data + header, size - header);
    Scenario s;
    uint8_t first = r.u8();
    // A first byte of 0 gives one device; see encode() for how counts map.
    s.devices.resize(((first & 3) + 1) % 4);
    if ((first & kDiskFull) != 0) {
        s.disk.frame_read = 1 + static_cast<int>(r.u(2) % kMaxDiskRead);
        s.disk.limit = kMinLimit + r.u(2) % (kFrameFileSize - kMinLimit);
    }
    if ((first & kStop) != 0) {
        s.stop.signal = r.pick(kStopSignals);
        s.stop.fn = r.pick(kStopPoints);
        s.stop.endpoint = r.pick(kEndpoints);
        s.stop.nth = 1 + static_cast<int>(r.u(2) % kMaxNth);
    }
    for (size_t i = 0; i < s.devices.size(); i++) {
        Device &d = s.devices[i];
        uint8_t flags = r.u8();
        d.camera = (flags & kOther) == 0;
        d.device_spec.silent_replies = (flags & kSilentReplies) != 0;
        d.device_spec.after =
            (flags & kAfterSilence) != 0 ? camera::After::Silence : camera::After::Frames;
        // Addresses run from 2 upward by position in the list, for cameras and other devices
        // alike.
        d.device_spec.address = static_cast<uint8_t>(2 + i);
        d.other.address = static_cast<uint8_t>(2 + i);
        if (!d.camera) {
            // The flags just read are dropped for another vendor's device, so its spec is the
            // default whatever they said.
            d.device_spec = camera::DeviceSpec{};
            d.other.vendor = static_cast<uint16_t>(r.u(2));
            d.other.product = static_cast<uint16_t>(r.u(2));
            continue;
        }
        d.device_spec.product = static_cast<uint16_t>(r.u(2));
        d.device_spec.open_error = r.pick(kErrors);
        d.device_spec.config2_error = r.pick(kErrors);
        uint8_t lists = r.u8();
        d.device_spec.dropped_replies.resize(lists & 3);
        d.device_spec.stalled_packets.resize(lists >> 2 & 3);
        d.device_spec.stalled_replies.resize(lists >> 4 & 3);
        for (auto *list : {&d.device_spec.dropped_replies, &d.device_spec.stalled_packets,
                           &d.device_spec.stalled_replies})
            for (uint32_t &p : *list)
                p = r.u8();
        d.device_spec.held_controls.resize(lists >> 6 & 3);
        for (camera::HeldControl &h : d.device_spec.held_controls) {
            uint8_t held = r.u8();
            bool halt = (held & 1) != 0;
            h.request = halt ? camera::HeldControl::Request::ClearHalt
                             : camera::HeldControl::Request::SetConfiguration;
            h.value = halt ? kHeldEndpoints[(held >> 1) % size_of(kHeldEndpoints)]
                           : kHeldConfigurations[(held >> 1) % size_of(kHeldConfigurations)];
        }
    }
    // Faults decode as 0..7.
    s.faults.resize(r.u8() % 8);
    for (sim::Fault &f : s.faults) {
        f.fn = r.pick(kFunctions);
        f.endpoint = r.pick(kEndpoints);
        f.nth = 1 + static_cast<int>(r.u(2) % kMaxNth);
        f.error = r.pick(kErrors);
        uint32_t moved = r.u(4);
        // With no error picked, a get_device_list fault becomes a count 0..7 of listed devices.
        if (f.fn == "get_device_list" && f.error == 0)
            f.error = static_cast<int>(moved % 8); // a count: the list cut short
        else
            f.transferred = static_cast<int>(moved % (kMaxLength + 1));
        f.reaches_device = (r.u8() & 1) != 0;
    }
    // Vanishings decode as 0..3, each naming device 0..3, whether or not that many devices exist.
    s.vanish.resize(r.u8() % 4);
    for (Vanish &v : s.vanish) {
        v.device = r.u8() % 4;
        v.fn = r.pick(kFunctions);
        v.endpoint = r.pick(kEndpoints);
        v.nth = 1 + static_cast<int>(r.u(2) % kMaxNth);
    }
    for (Device &d : s.devices)
        if (d.camera) {
            // Steps are read until the input runs out or kMaxSteps is reached. Later cameras keep
            // an empty stream.
            while (r.more() && d.device_spec.stream.size() < kMaxSteps)
                d.device_spec.stream.push_back(decode_step(r));
            break;
        }
    return s;
}

} // namespace sim_world
