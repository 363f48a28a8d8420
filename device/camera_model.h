// SPDX-License-Identifier: MIT
// The camera (USB vendor 0x833C) as the tool's tests see it: one model of the device's behaviour
// that two front ends drive. The simulated libusb (sim/) calls it in-process under a simulated
// clock; the emulator (emulator/) calls it from umockdev's ioctl handler while the real libusb
// talks to it.
//
// The model knows the device's side of the wire only: command packets in on 0x03, one reply per
// accepted packet on 0x82, frames on 0x81 once CMD_BEGIN has arrived. It deliberately does not
// include the tool's headers, so a wrong constant in the tool shows up as a failing test instead of
// agreeing with itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace camera {

constexpr uint16_t VENDOR_ID = 0x833C;
constexpr uint8_t EP_COMMAND = 0x03;
constexpr uint8_t EP_REPLY = 0x82;
constexpr uint8_t EP_FRAME = 0x81;
constexpr uint32_t MAGIC = 0x1BB1B11B;
constexpr uint32_t FRAME_SIZE = 38456; // what a real frame read delivers
constexpr uint32_t REPLY_SIZE = 16;    // a reply the device sends after each command packet
constexpr uint8_t OPCODE_BEGIN = 0x73;
constexpr uint8_t OPCODE_END = 0x74;
// How long the Linux kernel waits for the answer to SET_CONFIGURATION or CLEAR_FEATURE that usbfs
// sends for libusb_set_configuration and libusb_clear_halt (USB_CTRL_SET_TIMEOUT), in ms.
constexpr uint32_t CONTROL_TIMEOUT_MS = 5000;

// `name`, an error's name from libusb_error_name(), without its "LIBUSB_ERROR_" prefix: "PIPE" for
// LIBUSB_ERROR_PIPE, as fault tables and the emulator's transcript and options write it.
inline const char *strip_error_prefix(const char *name) {
    return name + sizeof("LIBUSB_ERROR_") - 1;
}

// The libusb error that `name` names without its "LIBUSB_ERROR_" prefix ("PIPE"); 0 when none does.
int error_by_name(const std::string &name);
// The other way: "PIPE" for LIBUSB_ERROR_PIPE ("?" for what is no libusb error).
const char *error_word(int error);

// What the device does with one read of the frame endpoint.
enum class Step : uint8_t {
    Frame,   // a frame with the next counter (or `cnt` when `has_cnt`), `length` bytes delivered
    Repeat,  // the previous frame again, same counter and bytes, `length` bytes delivered
    Junk,    // `length` bytes that do not start with the magic
    Stall,   // the endpoint halts (LIBUSB_ERROR_PIPE), and stays halted until the host clears it
    Silence, // nothing until the host gives up; `length` bytes arrive before the time-out
    Gone,    // the device vanishes: this and every later call fails with LIBUSB_ERROR_NO_DEVICE
    Error,   // the transfer fails with the libusb error `error` (IO, OVERFLOW, ...)
    Raw,     // `length` bytes: `data`, then raw_fill() beyond it; nothing else is implied
    Late,    // not a read of its own: the next step answers `cnt` ms after its read was submitted
    Split,   // a frame with the next counter over two reads: `length` bytes, then the rest of
             // FRAME_SIZE in the next read, whatever the script says there
};

struct StreamStep {
    Step kind = Step::Frame;
    uint32_t length = FRAME_SIZE;
    bool has_cnt = false;
    uint32_t cnt = 0;
    int error = 0;
    std::vector<uint8_t> data; // Raw
};

// What the stream does once the script has run out.
enum class After : uint8_t { Frames, Silence };

// A control request the camera takes but never answers, neither acting on it nor STALLing: the
// host gives up at its time-out (CONTROL_TIMEOUT_MS on Linux), and the request has no effect on
// the camera. The kernel then counts a device whose SET_CONFIGURATION it gave up on as
// unconfigured, until another goes through.
struct HeldControl {
    enum class Request : uint8_t { SetConfiguration, ClearHalt };
    Request request = Request::SetConfiguration;
    uint8_t value = 0; // the configuration or the endpoint address it holds; 0 holds every one
};

// A control request the camera refuses: it answers with a STALL (or the host reports `error`).
struct RefusedControl {
    HeldControl::Request request = HeldControl::Request::ClearHalt;
    uint8_t value = 0; // as HeldControl: 0 refuses every one
    int error = 0;     // what libusb returns for it (LIBUSB_ERROR_PIPE for a STALL)
};

// How deep the sensor's buffer is when frames come on the camera's own clock (frame_period_us):
// one frame. A reader that falls behind finds the newest frame; those it missed are gone, and the
// counters show the gap.
constexpr uint32_t FRAME_BUFFER_DEPTH = 1;

struct DeviceSpec {
    uint16_t vendor = VENDOR_ID;
    uint16_t product = 0x0001;
    uint8_t bus = 1;
    uint8_t address = 2;
    int open_error = 0;          // libusb error that libusb_open returns; 0 opens
    int config2_error = 0;       // libusb error for SET_CONFIGURATION 2; 0 accepts
    bool silent_replies = false; // accepts command packets but never replies on 0x82
    // Command packets (0 = the first the device accepts) whose reply never comes; the others are
    // answered as usual. One lost reply costs a run a single reply time-out instead of one per
    // command.
    std::vector<uint32_t> dropped_replies;
    // Packet transfers on 0x03 that STALL, counted over every transfer the host attempts there (0
    // = the first; a packet sent again after a stall counts anew, and so does one refused because
    // the endpoint is still halted). A stalled packet is not taken: no reply, no effect. 0x03 stays
    // halted, refusing every packet, until the host clears it.
    std::vector<uint32_t> stalled_packets;
    // Replies whose read on 0x82 STALLs, numbered as dropped_replies (by the command packet taken,
    // 0 = the first): the packet WAS taken and acted on, but the read of its reply stalls and the
    // reply is lost. 0x82 stays halted, answering nothing, until the host clears it.
    std::vector<uint32_t> stalled_replies;
    // Driver bound to interface 0 ("usbfs": another program has claimed it): every configuration
    // change and the claim fail with LIBUSB_ERROR_BUSY (usbfs refuses them before anything reaches
    // the device), and every bulk transfer with LIBUSB_ERROR_IO, as usbfs ends it.
    std::string interface_driver;
    // Control requests held until the host gives up (above). Only requests of the program that
    // opened the camera: the kernel's own SET_CONFIGURATION at enumeration is always answered, or
    // no program would ever see the camera.
    std::vector<HeldControl> held_controls;
    // Control requests refused with a status (a recorded STALL, for instance).
    std::vector<RefusedControl> refused_controls;
    // The bytes of each reply on 0x82, by command packet taken (0 = the first); a packet beyond
    // the list, or an empty entry, gets the model's own reply.
    std::vector<std::vector<uint8_t>> replies;
    // 0: a frame is made the moment a read asks for one (the default). Otherwise the sensor makes
    // one every frame_period_us from CMD_BEGIN on, read or not: a read waits for the next frame,
    // and a late reader finds the newest (FRAME_BUFFER_DEPTH), the frames it missed skipped in the
    // stream.
    uint32_t frame_period_us = 0;
    // The packet transfer on 0x03 (counted as stalled_packets: every one the host attempts, 0 =
    // the first) that meets the camera just unplugged; -1 for none. It and every later call fail
    // as for a camera gone, whatever the stream says.
    int64_t vanish_at_packet = -1;
    std::vector<StreamStep> stream; // played in order, one step per frame read, after CMD_BEGIN
    After after = After::Frames;
};

// The stream's vocabulary: one row per word of a stream script. The parser, the formatter, the
// help texts of the front ends and the fuzz input's encoding of a step all read this table, so a
// new kind of step is a row here (and its case in Camera::in()).
struct StepWord {
    enum Value : uint8_t { NoValue, Counter, Bytes, ErrorName };
    enum Length : uint8_t { NoLength, OptionalLength, RequiredLength, ZeroLength };
    const char *word;
    Step kind;
    Value value;   // Counter: "=V" sets `cnt`; Bytes: "=HEX" sets `data`; ErrorName: ":NAME"
    Length length; // ":LEN" sets `length`: optional (default FRAME_SIZE), required, or always 0
    const char *meaning;
};
const std::vector<StepWord> &stream_words();
// The row that writes `step`.
const StepWord &word_of(const StreamStep &step);
// "c=V[:LEN]": how a row is written in a script.
std::string syntax(const StepWord &word);

// Parses a stream script: comma-separated steps (stream_words()) and parenthesised groups of them
// (nested as deep as wanted), each optionally followed by "*N" (repeat N times):
// "(f*6,err:OVERFLOW)*8" is six frames and a failed read, eight times over. Returns false and
// sets `error` on a malformed script.
bool parse_stream(const std::string &script, std::vector<StreamStep> &out, std::string &error);
// Writes `stream` as the script that parses back to it, runs of equal steps as "STEP*N".
std::string format_stream(const std::vector<StreamStep> &stream);
std::string format_step(const StreamStep &step);

// What libusb_set_configuration and libusb_clear_halt return on Linux for a held request: the
// kernel gives up after CONTROL_TIMEOUT_MS with ETIMEDOUT, which libusb reports as
// LIBUSB_ERROR_OTHER (it names only EINVAL, EBUSY, ENOENT and ENODEV there).
int held_control_error();

// Held control requests as the camera options write them: "set-config:2,clear-halt" ("" for none);
// a value of 0 (every one) is left out. parse_held_controls() reads it back.
std::string format_held_controls(const std::vector<HeldControl> &held);
bool parse_held_controls(const std::string &text, std::vector<HeldControl> &out);
// Refused control requests: "clear-halt:0x81=PIPE,set-config:2=PIPE" (REQ[:VALUE]=ERROR).
std::string format_refused_controls(const std::vector<RefusedControl> &refused);
bool parse_refused_controls(const std::string &text, std::vector<RefusedControl> &out);

// The bytes of frame `cnt`: magic, cnt, a sequence word, type (cnt % 4) at offset 12, and a payload
// derived from cnt, so every frame is unique and a file can be checked byte by byte.
void fill_frame(uint32_t cnt, uint8_t *out, size_t length);
uint8_t frame_type(uint32_t cnt);
// Byte `i` of a Raw step beyond its given data: never all zeros, so a stale tail shows.
inline uint8_t raw_fill(size_t i) {
    return static_cast<uint8_t>(0x5B + i * 31);
}

// How a transfer ended, from the device's side.
enum class Result : uint8_t {
    Done,    // completed; `length` bytes moved
    Silence, // the device never answered; `length` bytes arrived before the host gave up
    Stall,   // LIBUSB_ERROR_PIPE
    Gone,    // LIBUSB_ERROR_NO_DEVICE
    Error,   // `error` holds the libusb error
};

struct Transfer {
    Result result = Result::Done;
    size_t length = 0;
    int error = 0;
    // The camera answers this long after the transfer was submitted: the front end completes it
    // then, or, when the host's time-out comes first, ends it as the host does (Silence).
    uint64_t delay_us = 0;
};

// One record of the transcript that every call leaves.
struct Event {
    uint64_t time_us = 0; // front end's clock at the call
    std::string op; // "open", "set_configuration", "claim_interface", "clear_halt", "out", "in"
    uint8_t endpoint = 0;
    int value = 0;                // configuration, interface or requested length
    std::vector<uint8_t> data;    // OUT: the packet bytes
    Result result = Result::Done; // how it ended
    size_t length = 0;            // bytes moved
    uint32_t cnt = 0;             // IN on 0x81 with a frame: its counter
};

class Camera {
  public:
    explicit Camera(DeviceSpec device_spec);

    const DeviceSpec &device_spec() const { return spec_; }
    bool gone() const { return gone_; }
    bool streaming() const { return streaming_; }
    const std::vector<Event> &log() const { return log_; }

    // Control requests: 0 or a negative libusb error code. A request the camera holds
    // (DeviceSpec::held_controls) returns LIBUSB_ERROR_TIMEOUT and is logged with Result::Silence:
    // the front end makes the host wait its time-out, and reports what the host reports then.
    int open(uint64_t now_us);
    void close(uint64_t now_us);
    // `by_enumeration`: the kernel's own request when the device appears, which is never held.
    int set_configuration(uint64_t now_us, int value, bool by_enumeration = false);
    int claim_interface(uint64_t now_us, int number);
    int clear_halt(uint64_t now_us, uint8_t endpoint);
    bool holds(HeldControl::Request request, uint8_t value) const;
    // The driver bound to interface `number`; empty when none (not logged: it asks the host, not
    // the device).
    std::string driver(int number) const;
    bool halted(uint8_t endpoint) const;

    // Bulk transfers. `in` writes at most `max_length` bytes into `buffer`.
    Transfer out(uint64_t now_us, uint8_t endpoint, const uint8_t *data, size_t length);
    Transfer in(uint64_t now_us, uint8_t endpoint, uint8_t *buffer, size_t max_length);

    // Makes the device vanish now (unplugged), whatever the script says.
    void unplug() { gone_ = true; }

  private:
    // Logs a control request with its outcome and hands the status back.
    int record(Event e, int status);
    // Logs a control request left unanswered; LIBUSB_ERROR_TIMEOUT.
    int held(Event e);

    DeviceSpec spec_;
    std::vector<Event> log_;
    bool gone_ = false;
    bool streaming_ = false;
    // The host counts the device unconfigured: a SET_CONFIGURATION it gave up on leaves it so
    // until one goes through. Interface 0 is then missing: the claim and halt clears fail with
    // LIBUSB_ERROR_NOT_FOUND and every transfer with LIBUSB_ERROR_IO, as usbfs refuses them.
    bool unconfigured_ = false;
    std::vector<uint8_t> halted_;       // endpoints that stalled and were not cleared since
    std::vector<bool> pending_replies_; // oldest first; true: its read stalls
    uint32_t packets_ = 0;              // command packets accepted so far
    size_t replies_ = 0;                // replies sent so far
    uint32_t attempts_ = 0;             // packet transfers the host attempted on 0x03
    uint64_t command_transfers_ = 0;    // every transfer on 0x03, for vanish_at_packet
    size_t step_ = 0;
    uint32_t next_cnt_ = 0;
    uint32_t last_cnt_ = 0;
    uint64_t begin_us_ = 0;     // when CMD_BEGIN was taken: the sensor's clock starts
    uint64_t frames_taken_ = 0; // frames of the sensor's clock read or skipped so far
    // A Split frame's bytes from `split_at_` on, which the next frame read gets (0: none left).
    uint32_t split_rest_ = 0;
    uint32_t split_at_ = 0;
    // The next step of the stream: a Late step before it adds its delay to `delay_us`.
    StreamStep next_step(uint64_t &delay_us);
    // With frame_period_us: skips the frames the sensor overwrote, and says how long the read
    // waits for the next one.
    uint64_t sensor_wait(uint64_t now_us);
    int refused(HeldControl::Request request, uint8_t value) const;
};

} // namespace camera
