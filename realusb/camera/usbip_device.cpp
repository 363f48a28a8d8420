// SPDX-License-Identifier: MIT
#include "usbip_device.h"
#include "little_endian.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "urb_status.h"
#include "usb_descriptors.h"

namespace usbip {

namespace {

// At most this many leading bytes of an IN transfer go to the transcript with the newest model
// event. A 3-byte reply passes all 3.
constexpr size_t HEAD_BYTES = 16;             // of each IN transfer, in the transcript
constexpr uint32_t MAX_OUT_LENGTH = 1u << 20; // no request of the tool's comes near it
// transfer() sizes its IN buffer to the request length, so this also bounds that allocation.
constexpr uint32_t MAX_IN_LENGTH = 16u << 20; // the buffer one read may ask the camera to fill
// run() accepts this number_of_packets value, or 0, as a non-isochronous request. Any other packet
// count ends the session as Failed.
constexpr uint32_t NOT_ISOCHRONOUS = 0xFFFFFFFF;

// Standard requests (bmRequestType << 8 | bRequest).
constexpr uint16_t GET_STATUS_DEVICE = 0x8000;
constexpr uint16_t GET_STATUS_INTERFACE = 0x8100;
constexpr uint16_t GET_STATUS_ENDPOINT = 0x8200;
constexpr uint16_t CLEAR_FEATURE_ENDPOINT = 0x0201;
constexpr uint16_t GET_DESCRIPTOR = 0x8006;
constexpr uint16_t GET_CONFIGURATION = 0x8008;
constexpr uint16_t SET_CONFIGURATION = 0x0009;
constexpr uint16_t SET_INTERFACE = 0x010B;
// CLEAR_FEATURE reaches clear_halt only with this wValue. Any other feature falls through to the
// unhandled branch and stalls.
constexpr uint16_t ENDPOINT_HALT = 0;
constexpr uint8_t DESCRIPTOR_DEVICE = 1;
constexpr uint8_t DESCRIPTOR_CONFIGURATION = 2;

// USB/IP header fields are big-endian, so the first byte is the most significant: the bytes 00 00
// 00 03 read as 3.
uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Writes `v` most significant byte first: i=0 takes bits 24–31 and i=3 takes bits 0–7. This
// mirrors get_be32.
void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

namespace le = little_endian;

// Formats an endpoint address as two hex digits, so 0x81 gives "0x81". Eight bytes hold "0x", two
// digits and the terminator for any uint8_t.
std::string endpoint_text(uint8_t endpoint) {
    char text[8];
    snprintf(text, sizeof(text), "0x%02x", endpoint);
    return text;
}

// One CMD_SUBMIT as it came in.
struct Request {
    uint32_t seqnum = 0;
    uint8_t endpoint = 0; // address: number | 0x80 for IN
    uint32_t length = 0;  // transfer_buffer_length
    uint8_t setup[8] = {};
    std::vector<uint8_t> data; // OUT: what followed the header
    // The transcript time when the header was read. control() stamps its lines with it, and
    // unlink() measures "after=" from it.
    uint64_t arrived_us = 0;
};

// A request the camera has not answered: the head of its endpoint's queue once the camera left it
// unanswered (`held`), with the bytes that came before the silence; the ones behind it wait their
// turn.
struct Waiting {
    Request request;
    bool held = false;
    // IN bytes the camera produced before it went silent. unlink() sends them back with
    // -ECONNRESET.
    std::vector<uint8_t> bytes;
};

// Per-connection state: the endpoint queues, the current configuration and whether enumeration has
// happened. It is built and dropped inside serve().
class Device {
  public:
    Device(int fd, camera::Camera &camera, const DeviceConfig &config, Transcript &transcript)
        : fd_(fd), camera_(camera), config_(config), transcript_(transcript) {}

    Served run(int stop_fd);

  private:
    // Eof means the peer closed cleanly between requests. A close in the middle of a request is
    // Failed.
    enum class Read { Ok, Eof, Failed };
    Read read_full(uint8_t *buffer, size_t length, bool at_boundary);
    bool send_all(const std::vector<uint8_t> &bytes);
    // `actual` bytes moved; an IN request's bytes follow from `in_data` (nullptr for OUT).
    bool ret_submit(uint32_t seqnum, int status, size_t actual, const uint8_t *in_data);
    bool ret_unlink(uint32_t seqnum, int status);

    bool submit(Request request);
    bool unlink(uint32_t seqnum, uint32_t target);
    bool control(const Request &request);
    bool control_reply(const Request &request, int status, const std::vector<uint8_t> &data);
    bool hold(const Request &request);
    // Serves the head of `endpoint`'s queue and whatever can follow it.
    bool serve_queue(uint8_t endpoint);
    bool transfer(Waiting &waiting);

    // Stamps the line with the current time. control() writes its lines through transcript_
    // directly so that they carry the request's arrival time instead.
    void line(const std::string &text) { transcript_.line(now(), config_.number, text); }
    void log_model_events(const uint8_t *head, size_t head_length);
    uint64_t now() const { return transcript_.now_us(); }

    const int fd_;
    camera::Camera &camera_;
    const DeviceConfig config_;
    Transcript &transcript_;
    // Endpoint 0's queue holds only control requests put there by hold(), each already marked
    // held.
    std::map<uint8_t, std::deque<Waiting>> queues_; // by endpoint address
    // An index into camera_.log(). Entries before it are already written, so each event goes into
    // the transcript once.
    size_t logged_ = 0;                             // model events already in the transcript
    uint8_t configuration_ = 0;
    // control() passes the negation to set_configuration, so only the first in-range
    // SET_CONFIGURATION is flagged. The flag is set whatever the camera answered.
    bool enumerated_ = false; // the kernel's own SET_CONFIGURATION has come
    // Set when the camera reports Gone. serve_queue stops at it, and run() ends the session as
    // Vanished after the current command.
    bool vanished_ = false;
    // Holds the text of the last failure. run() returns it when a helper reports Failed or false.
    std::string error_;
};

// Loops until `length` bytes have arrived and retries on EINTR. Only header reads pass
// at_boundary, so EOF or ECONNRESET before any header byte counts as a clean close.
Device::Read Device::read_full(uint8_t *buffer, size_t length, bool at_boundary) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd_, buffer + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ECONNRESET && done == 0 && at_boundary)
            return Read::Eof;
        if (n < 0) {
            error_ = std::string("read: ") + strerror(errno);
            return Read::Failed;
        }
        if (n == 0) {
            if (done == 0 && at_boundary)
                return Read::Eof;
            error_ = "the host closed the connection within a request";
            return Read::Failed;
        }
        done += static_cast<size_t>(n);
    }
    return Read::Ok;
}

bool Device::send_all(const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. Short sends
        // continue from where they stopped.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error_ = std::string("send: ") + strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Fields not set here (devid, direction, endpoint and so on) stay zero. A null `in_data` still
// reports `actual` but sends no payload after the header.
bool Device::ret_submit(uint32_t seqnum, int status, size_t actual, const uint8_t *in_data) {
    size_t data_length = in_data != nullptr ? actual : 0;
    std::vector<uint8_t> pdu(HEADER_SIZE + data_length, 0);
    put_be32(&pdu[0], RET_SUBMIT);
    put_be32(&pdu[4], seqnum);
    // Negative statuses go out in two's complement, so -EPIPE (-32) becomes 0xFFFFFFE0.
    put_be32(&pdu[20], static_cast<uint32_t>(status));
    put_be32(&pdu[24], static_cast<uint32_t>(actual));
    if (data_length > 0)
        memcpy(&pdu[HEADER_SIZE], in_data, data_length);
    return send_all(pdu);
}

bool Device::ret_unlink(uint32_t seqnum, int status) {
    std::vector<uint8_t> pdu(HEADER_SIZE, 0);
    put_be32(&pdu[0], RET_UNLINK);
    put_be32(&pdu[4], seqnum);
    // `seqnum` here is the CMD_UNLINK's own sequence number, not the cancelled request's.
    put_be32(&pdu[20], static_cast<uint32_t>(status));
    return send_all(pdu);
}

// Writes every camera event not yet in the transcript. Only the newest gets the data head, so
// earlier events from the same call carry none. control() passes nullptr and 0.
void Device::log_model_events(const uint8_t *head, size_t head_length) {
    const auto &events = camera_.log();
    for (; logged_ < events.size(); logged_++) {
        bool newest = logged_ + 1 == events.size();
        transcript_.event(config_.number, events[logged_], newest ? head : nullptr,
                          newest ? head_length : 0);
    }
}

// Handles one command per pass. Requests are answered synchronously inside submit or unlink, or
// left held. The stop check comes first, so a stop wins when both descriptors are ready.
Served Device::run(int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // With stop_fd at -1, only the socket entry is polled.
        int n = poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {End::Failed, std::string("poll: ") + strerror(errno)};
        if (stop_fd >= 0 && (fds[1].revents & POLLIN))
            return {End::Stopped, {}};
        // Any socket event, including hang-up or error, goes on to the read, which reports it.
        if (fds[0].revents == 0)
            continue;

        uint8_t header[HEADER_SIZE];
        Read read = read_full(header, sizeof(header), true);
        if (read == Read::Eof)
            return {End::Closed, {}};
        if (read == Read::Failed)
            return {End::Failed, error_};
        // Header offsets used: 0 command, 4 seqnum, 12 direction, 16 endpoint number, 24 buffer
        // length, 32 packet count, 40 setup bytes.
        uint32_t command = get_be32(header);
        bool ok = false;
        if (command == CMD_SUBMIT) {
            Request request;
            request.seqnum = get_be32(header + 4);
            uint32_t direction = get_be32(header + 12);
            uint32_t number = get_be32(header + 16);
            request.length = get_be32(header + 24);
            uint32_t packets = get_be32(header + 32);
            memcpy(request.setup, header + 40, sizeof(request.setup));
            request.arrived_us = now();
            // USB endpoint numbers stop at 15, and isochronous transfers are not served, so either
            // ends the session.
            if (number > 15 || direction > DIR_IN || (packets != 0 && packets != NOT_ISOCHRONOUS)) {
                return {End::Failed, "unsupported request (endpoint " + std::to_string(number) +
                                         ", " + std::to_string(packets) + " iso packets)"};
            }
            // IN on endpoint 1 becomes 0x81. Endpoint 0 stays 0 in both directions, so every
            // control request goes to control().
            request.endpoint =
                static_cast<uint8_t>(number | (direction == DIR_IN && number != 0 ? 0x80 : 0));
            uint32_t limit = direction == DIR_OUT ? MAX_OUT_LENGTH : MAX_IN_LENGTH;
            if (request.length > limit)
                return {End::Failed, "request of " + std::to_string(request.length) +
                                         " bytes on endpoint " + endpoint_text(request.endpoint)};
            // The payload read is not at a boundary, so a close partway through it is Failed
            // rather than Closed.
            if (direction == DIR_OUT && request.length > 0) {
                request.data.resize(request.length);
                if (read_full(request.data.data(), request.length, false) != Read::Ok)
                    return {End::Failed, error_};
            }
            ok = submit(std::move(request));
        } else if (command == CMD_UNLINK) {
            // Offset 4 is the unlink's own seqnum and offset 20 is the seqnum of the request to
            // cancel.
            ok = unlink(get_be32(header + 4), get_be32(header + 20));
        } else {
            return {End::Failed, "unknown USB/IP command " + std::to_string(command)};
        }
        if (!ok)
            return {End::Failed, error_};
        if (vanished_)
            return {End::Vanished, {}};
    }
}

bool Device::submit(Request request) {
    if (request.endpoint == 0)
        return control(request);
    uint8_t endpoint = request.endpoint;
    // A queue only stays non-empty when its head is held, since serve_queue drains answered
    // requests at once.
    auto &queue = queues_[endpoint];
    queue.push_back(Waiting{std::move(request), false, {}});
    // Behind a held request, a request waits: the device answers an endpoint's requests in order.
    return queue.size() > 1 || serve_queue(endpoint);
}

// Transfers from the head while each one is answered. It stops at the first held request and
// leaves everything behind it queued.
bool Device::serve_queue(uint8_t endpoint) {
    auto &queue = queues_[endpoint];
    while (!queue.empty() && !vanished_) {
        Waiting &head = queue.front();
        if (head.held)
            return true; // still held
        if (!transfer(head))
            return false;
        // On Gone the head is not held, so it is dropped here and the loop then ends on vanished_.
        if (!head.held)
            queue.pop_front(); // answered (or the camera vanished)
    }
    return true;
}

// Hands one request to the camera model (at the time the device gets to it: a request that waited
// behind a held one comes later than it arrived); leaves it `held` when no answer comes.
bool Device::transfer(Waiting &waiting) {
    // Events are logged before the result is examined, so Gone and unanswered transfers also show
    // in the transcript.
    const Request &request = waiting.request;
    uint8_t endpoint = request.endpoint;
    camera::Transfer t;
    std::vector<uint8_t> bytes;
    // The buffer starts at the requested length and shrinks to what the camera filled. A 512-byte
    // request answered with 13 bytes keeps 13.
    if (endpoint & 0x80) {
        bytes.resize(request.length);
        t = camera_.in(now(), endpoint, bytes.data(), bytes.size());
        bytes.resize(t.length);
    } else {
        t = camera_.out(now(), endpoint, request.data.data(), request.data.size());
    }
    log_model_events(bytes.data(), std::min(bytes.size(), HEAD_BYTES));

    if (t.result == camera::Result::Gone) {
        line("vanished");
        vanished_ = true;
        return true;
    }
    // The partial bytes are kept so that an unlink can return them.
    if (camera::unanswered(t)) {
        waiting.held = true;
        waiting.bytes = std::move(bytes);
        return true;
    }
    int status = camera::urb_status(t); // Gone and the unanswered ones never come here
    // A non-zero status reports no length, so no IN bytes are sent with it.
    size_t actual = status == 0 ? t.length : 0;
    return ret_submit(request.seqnum, status, actual, endpoint & 0x80 ? bytes.data() : nullptr);
}

// Searches every queue, including the held control requests on endpoint 0. A target not found is
// taken as already answered.
bool Device::unlink(uint32_t seqnum, uint32_t target) {
    for (auto &entry : queues_) {
        auto &queue = entry.second;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->request.seqnum != target)
                continue;
            // The entry is moved out and the head position noted before erase() invalidates `it`.
            Waiting waiting = std::move(*it);
            bool head = it == queue.begin();
            queue.erase(it);
            // snprintf truncates the line if it runs past 128 bytes.
            char text[128];
            snprintf(text, sizeof(text), "unlink seq=%u ep=%s after=%s status=ECONNRESET len=%zu",
                     target, endpoint_text(waiting.request.endpoint).c_str(),
                     Transcript::ms_text(now() - waiting.request.arrived_us).c_str(),
                     waiting.bytes.size());
            line(text);
            // What arrived before the host gave up comes back with the cancelled request, as a
            // host controller hands back a cancelled transfer's part.
            if (!waiting.bytes.empty() &&
                !ret_submit(target, -ECONNRESET, waiting.bytes.size(), waiting.bytes.data()))
                return false;
            if (!ret_unlink(seqnum, -ECONNRESET))
                return false;
            // Only removing the head can unblock the requests behind it. On endpoint 0 every entry
            // is held, so serving that queue returns at once.
            return !head || serve_queue(entry.first);
        }
    }
    line("unlink seq=" + std::to_string(target) + " status=0");
    return ret_unlink(seqnum, 0); // answered before the unlink came
}

// A control request the camera does not answer waits on endpoint 0 until the host unlinks it (the
// kernel's time-out), as a held transfer does on its endpoint.
bool Device::hold(const Request &request) {
    // Stores a copy marked held and sends no reply. Only an unlink takes it out.
    queues_[0].push_back(Waiting{request, true, {}});
    return true;
}

bool Device::control_reply(const Request &request, int status, const std::vector<uint8_t> &data) {
    // Replies are cut to the host's buffer: an 18-byte device descriptor asked for with a buffer
    // of 8 returns 8. A stall sends none.
    size_t length = status == 0 ? std::min(data.size(), static_cast<size_t>(request.length)) : 0;
    return ret_submit(request.seqnum, status, length, data.data());
}

bool Device::control(const Request &request) {
    const uint8_t *setup = request.setup;
    // Packs bmRequestType and bRequest: the setup bytes 80 06 give 0x8006, GET_DESCRIPTOR.
    uint16_t kind = static_cast<uint16_t>(setup[0] << 8 | setup[1]);
    // wValue, wIndex and wLength are little-endian in the setup packet.
    uint16_t value = le::get16(setup + 2);
    uint16_t index = le::get16(setup + 4);
    uint16_t length = le::get16(setup + 6);
    uint64_t at = request.arrived_us;
    std::vector<uint8_t> data;
    // Any case that does not set a status answers with a STALL.
    int status = -EPIPE;
    std::string text;

    switch (kind) {
    case GET_DESCRIPTOR: {
        // The high byte is the descriptor type and the low byte the index. Index n maps to
        // configuration n+1, so index 1 gives configuration 2 when there are two.
        uint8_t type = static_cast<uint8_t>(value >> 8), number = static_cast<uint8_t>(value);
        if (type == DESCRIPTOR_DEVICE)
            data = camera::device_descriptor(camera_.device_spec(), config_.configurations);
        else if (type == DESCRIPTOR_CONFIGURATION && number < config_.configurations)
            data = camera::configuration_descriptor(static_cast<uint8_t>(number + 1));
        // Other descriptor types, and indexes past the configuration count, leave `data` empty and
        // stall.
        status = data.empty() ? -EPIPE : 0;
        text = "get_descriptor type=" + std::to_string(type) + " index=" + std::to_string(number) +
               " req=" + std::to_string(length) +
               (status == 0
                    ? " result=done len=" + std::to_string(std::min<size_t>(data.size(), length))
                    : std::string(" result=stall"));
        break;
    }
    case SET_CONFIGURATION: {
        uint8_t configuration = static_cast<uint8_t>(value);
        // Zero unconfigures without asking the camera.
        if (configuration == 0) {
            configuration_ = 0;
            status = 0;
            text = "unconfigure";
        } else if (configuration > config_.configurations) {
            text = "absent_configuration value=" + std::to_string(configuration);
        } else {
            // The model logs it; any refusal it makes is a STALL on the wire.
            int result = camera_.set_configuration(at, configuration, !enumerated_);
            enumerated_ = true;
            log_model_events(nullptr, 0);
            // On a time-out the request is held with no reply and no front-end line.
            if (result == LIBUSB_ERROR_TIMEOUT)
                return hold(request);
            status = result == 0 ? 0 : -EPIPE;
            if (status == 0)
                configuration_ = configuration;
        }
        break;
    }
    case GET_CONFIGURATION:
        // Returns one byte: the last configuration accepted, or 0.
        data = {configuration_};
        status = 0;
        text = "get_configuration value=" + std::to_string(configuration_);
        break;
    case SET_INTERFACE:
        // Only interface 0 with alternate setting 0 is accepted, and only once configured.
        status = configuration_ != 0 && index == 0 && value == 0 ? 0 : -EPIPE;
        text = "set_interface interface=" + std::to_string(index) +
               " alt=" + std::to_string(value) + (status == 0 ? " result=done" : " result=stall");
        break;
    case GET_STATUS_DEVICE:
    case GET_STATUS_INTERFACE:
    case GET_STATUS_ENDPOINT: {
        bool endpoint = kind == GET_STATUS_ENDPOINT;
        // Only the endpoint recipient asks the camera. Device and interface status are always the
        // two bytes 0 0.
        uint8_t halt = endpoint && camera_.halted(static_cast<uint8_t>(index)) ? 1 : 0;
        data = {halt, 0};
        status = 0;
        text = std::string("get_status recipient=") +
               (kind == GET_STATUS_DEVICE ? "device"
                : endpoint                ? "endpoint"
                                          : "interface") +
               " index=" +
               (endpoint ? endpoint_text(static_cast<uint8_t>(index)) : std::to_string(index)) +
               " value=" + std::to_string(halt);
        break;
    }
    case CLEAR_FEATURE_ENDPOINT:
        if (value == ENDPOINT_HALT) {
            int result = camera_.clear_halt(at, static_cast<uint8_t>(index));
            log_model_events(nullptr, 0);
            // This branch sets no text, so only the camera's own events describe a clear-halt.
            if (result == LIBUSB_ERROR_TIMEOUT)
                return hold(request);
            status = result == 0 ? 0 : -EPIPE;
            break;
        }
        [[fallthrough]];
    default: {
        // Sixteen hex digits plus the terminator. Each snprintf writes a NUL that the next pair
        // overwrites.
        char hex[17];
        for (size_t i = 0; i < 8; i++)
            snprintf(hex + 2 * i, 3, "%02x", setup[i]);
        text = std::string("unhandled setup=") + hex;
        break;
    }
    }
    // Only the in-range SET_CONFIGURATION and the clear-halt branches leave text empty; the camera
    // logs those.
    if (!text.empty())
        transcript_.line(at, config_.number, text);
    return control_reply(request, status, data);
}

} // namespace

Served serve(int fd, int stop_fd, camera::Camera &camera, const DeviceConfig &config,
             Transcript &transcript) {
    // The Device lives only for this call, so queues and configuration never carry over to another
    // connection.
    Device device(fd, camera, config, transcript);
    return device.run(stop_fd);
}

const char *end_name(End end) {
    switch (end) {
    case End::Closed:
        return "closed";
    case End::Vanished:
        return "vanished";
    case End::Stopped:
        return "stopped";
    case End::Failed:
        return "failed";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

} // namespace usbip
