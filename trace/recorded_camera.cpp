// SPDX-License-Identifier: MIT
#include "recorded_camera.h"
#include "little_endian.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <libusb.h>

namespace trace {

namespace {

constexpr uint8_t SET_CONFIGURATION = 9;
constexpr uint8_t GET_DESCRIPTOR = 6;
// In a device descriptor, idVendor sits at offset 8 and idProduct at offset 10, so 12 bytes are
// enough to name the device.
constexpr size_t PRODUCT_END = 12;  // idVendor and idProduct end there
constexpr size_t FRAME_HEADER = 16; // magic, counter and its complement: what says a frame's own

// Byte 0 is the opcode (compared with OPCODE_BEGIN by the caller); bytes 1 to 3 must hold this
// fixed pattern for the packet to count as a command the camera took.
bool command_word(const std::vector<uint8_t> &d) {
    return d.size() >= 4 && d[1] == 0xB6 && d[2] == 0xB6 && d[3] == 0x6B;
}

// A control request the camera refused or held, as the model takes it.
void control_outcome(const Transfer &x, camera::DeviceSpec &device) {
    if (x.status == Status::Ok)
        return;
    camera::HeldControl h;
    const int cleared = cleared_endpoint(x);
    // A request type of 0x00 means a standard request from host to device, addressed to the device
    // itself.
    if (x.has_setup && x.setup[0] == 0x00 && x.request() == SET_CONFIGURATION) {
        h.request = camera::HeldControl::Request::SetConfiguration;
        h.value = static_cast<uint8_t>(x.value());
    } else if (cleared >= 0) {
        h.request = camera::HeldControl::Request::ClearHalt;
        h.value = static_cast<uint8_t>(cleared);
    } else {
        return;
    }
    if (h.value == 0)
        return; // 0 stands for every one in the model: never what one request showed
    // A failure other than Cancelled (stall, error) is modelled as a refusal.
    if (x.status == Status::Cancelled) {
        // The host gave up waiting: the camera held it.
        device.held_controls.push_back(h);
        return;
    }
    // libusb on Linux reports a refused configuration or halt clear as LIBUSB_ERROR_OTHER.
    device.refused_controls.push_back({h.request, h.value, LIBUSB_ERROR_OTHER});
}

// How many configurations the host read the descriptors of (0: none).
int configurations_read(const Trace &t) {
    // The descriptor type is in the high byte of wValue (2 means configuration) and the index is
    // in the low byte. The count is the highest index read plus one, so reading only index 1 gives
    // 2.
    int count = 0;
    for (const Transfer &x : t.transfers)
        if (x.kind == Kind::Control && x.has_setup && x.in() && x.request() == GET_DESCRIPTOR &&
            x.status == Status::Ok && (x.value() >> 8) == 2)
            count = std::max(count, (x.value() & 0xFF) + 1);
    return count;
}

// Whether transfer `i` is a halt's clear the tool asked for: a CLEAR_FEATURE, or the pipe reset
// Windows sends for it; a CLEAR_FEATURE made while a reset of the same pipe was under way is that
// reset's own (USBPcap may show both) and not counted again.
int counted_clear(const Trace &t, size_t i) {
    const Transfer &x = t.transfers[i];
    const int ep = cleared_endpoint(x);
    // A transfer that clears nothing gives -1. An IrpInfo reset is counted as it is.
    if (ep < 0 || x.kind != Kind::Control)
        return ep;
    // Looks at most 7 transfers ahead for a reset of the same endpoint submitted no later than
    // this control request.
    for (size_t j = i + 1; j < t.transfers.size() && j < i + 8; j++) {
        const Transfer &r = t.transfers[j];
        if (r.kind == Kind::IrpInfo && cleared_endpoint(r) == ep && r.submit_us <= x.submit_us)
            return -1;
    }
    return ep;
}

// One read of 0x81 as a step of the stream: the model's own frame when the bytes are its frame,
// else the bytes as recorded (the camera's filler beyond what the recording kept).
camera::StreamStep frame_step(const Transfer &x, int link) {
    camera::StreamStep step;
    switch (camera_status(x, link)) {
    case Status::Ok:
        break;
    case Status::Stall:
        step.kind = camera::Step::Stall;
        return step;
    // A cancelled read becomes silence for the requested length.
    case Status::Cancelled:
        step.kind = camera::Step::Silence;
        step.length = x.length;
        return step;
    case Status::Gone:
        step.kind = camera::Step::Gone;
        return step;
    case Status::Overflow:
    case Status::Error:
        step.kind = camera::Step::Error;
        step.error = x.status == Status::Overflow ? LIBUSB_ERROR_OVERFLOW : LIBUSB_ERROR_IO;
        return step;
    }
    step.length = x.length;
    if (x.data.size() >= 16) { // the whole header: magic, counter and its complement
        // The counter sits at offset 4. The model's frame for that counter is built at the kept
        // size and compared byte for byte, so a frame that matches is stored as its counter alone
        // and a frame that differs is stored as raw bytes.
        const uint32_t cnt = little_endian::get32(x.data.data() + 4);
        std::vector<uint8_t> model(x.data.size());
        camera::fill_frame(cnt, model.data(), model.size());
        if (model == x.data) {
            step.has_cnt = true;
            step.cnt = cnt;
            return step;
        }
    }
    step.kind = camera::Step::Raw;
    step.data = x.data;
    return step;
}

} // namespace

Status camera_status(const Transfer &x, int link) {
    // On USBPcap, this raw status marks a device that went away; on other links the parsed status
    // is kept unchanged.
    constexpr int64_t USBD_STATUS_DEVICE_GONE = 0xC0007000;
    return link == LINK_USBPCAP && x.raw_status == USBD_STATUS_DEVICE_GONE ? Status::Gone
                                                                           : x.status;
}

// Returns the first "Device Descriptor:" block, ending at the next configuration or device
// heading, that yields all 14 fields and the camera's vendor. `out` is left untouched when no
// block qualifies.
bool device_descriptor_from_lsusb(const std::string &text, std::vector<uint8_t> &out) {
    // The device descriptor's fields in their order, and their widths.
    static const std::pair<const char *, int> fields[] = {
        {"bLength", 1},         {"bDescriptorType", 1},   {"bcdUSB", 2},
        {"bDeviceClass", 1},    {"bDeviceSubClass", 1},   {"bDeviceProtocol", 1},
        {"bMaxPacketSize0", 1}, {"idVendor", 2},          {"idProduct", 2},
        {"bcdDevice", 2},       {"iManufacturer", 1},     {"iProduct", 1},
        {"iSerial", 1},         {"bNumConfigurations", 1}};
    size_t at = 0;
    while ((at = text.find("Device Descriptor:", at)) != std::string::npos) {
        at += strlen("Device Descriptor:");
        // When neither heading follows, `end` is npos and the block runs to the end of the text.
        const size_t end = std::min(text.find("Configuration Descriptor:", at),
                                    text.find("Device Descriptor:", at));
        std::istringstream block(text.substr(at, end == std::string::npos ? end : end - at));
        // The 18-byte descriptor starts with its length and type already set; the remaining bytes
        // are zero until a field is parsed into them.
        std::vector<uint8_t> d = {18, 1};
        d.resize(18, 0);
        int found = 0;
        std::string line;
        while (std::getline(block, line)) {
            std::istringstream words(line);
            std::string name, value;
            // Only the first two words of a line are used; anything after the value is ignored.
            words >> name >> value;
            size_t offset = 0;
            // `offset` sums the widths of the fields before the match, so idVendor lands at
            // 1+1+2+1+1+1+1 = 8.
            for (const auto &[field, width] : fields) {
                if (name == field && !value.empty()) {
                    // lsusb writes a BCD version as "2.00": the digits are the bytes' nibbles.
                    std::string digits = value;
                    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
                    char *stop = nullptr;
                    // For example, "2.00" becomes the digits "200", read as hex 0x200 and stored
                    // little-endian as 00 02. Other values are read with base 0, which accepts
                    // "0x" hex or decimal.
                    const unsigned long v = value.find('.') != std::string::npos
                                                ? strtoul(digits.c_str(), &stop, 16)
                                                : strtoul(value.c_str(), &stop, 0);
                    // Trailing characters or a value too wide for the field skip that line, and
                    // `found` then falls short.
                    if (*stop != '\0' || v >= (1ul << (8 * width)))
                        break;
                    little_endian::put(d.data() + offset, v, width);
                    found++;
                    break;
                }
                offset += static_cast<size_t>(width);
            }
        }
        const uint16_t vendor = little_endian::get16(d.data() + 8);
        if (found == static_cast<int>(std::size(fields)) && vendor == CAMERA_VENDOR) {
            out = d;
            return true;
        }
    }
    return false;
}

RecordedCamera recorded_camera(const Trace &t, const std::vector<uint8_t> &lsusb_descriptor) {
    RecordedCamera r;
    camera::DeviceSpec &device = r.device_spec;
    device.bus = static_cast<uint8_t>(t.bus);
    device.address = t.address;
    r.descriptors = "model";
    // A device that answers fewer than 18 bytes still names its vendor and product.
    const bool recorded = t.device_descriptor.size() >= PRODUCT_END;
    const std::vector<uint8_t> &d = recorded ? t.device_descriptor : lsusb_descriptor;
    if (d.size() >= PRODUCT_END) {
        device.vendor = little_endian::get16(d.data() + 8);
        device.product = little_endian::get16(d.data() + 10);
        r.descriptors = recorded ? "recorded" : "lsusb";
    }
    // A descriptor without bNumConfigurations: the configurations the host read tell it.
    const int configurations = d.size() >= 18 ? d[17] : configurations_read(t);
    if (configurations > 0) {
        r.configurations = configurations;
        // The kernel refuses a configuration the device does not announce (EINVAL) before
        // anything goes on the wire, and libusb reports that as LIBUSB_ERROR_NOT_FOUND.
        if (configurations < 2)
            device.config2_error = LIBUSB_ERROR_NOT_FOUND;
    }
    device.after = camera::After::Silence; // nothing beyond what was recorded
    // `attempts` counts every bulk packet on the command endpoint; `taken` counts those with
    // status Ok that carry the command pattern; `answered` counts reply reads, each paired in
    // order with a taken command.
    uint32_t attempts = 0, taken = 0, answered = 0;
    bool streaming = false, gone = false;
    for (size_t i = 0; i < t.transfers.size(); i++) {
        const Transfer &x = t.transfers[i];
        if (x.kind == Kind::Control || x.kind == Kind::IrpInfo) {
            // A CLEAR_FEATURE that belongs to a reset already under way is skipped, so each clear
            // is modelled once.
            if (x.kind == Kind::Control && cleared_endpoint(x) >= 0 && counted_clear(t, i) < 0)
                continue;
            control_outcome(x, device);
            continue;
        }
        if (x.kind != Kind::Bulk)
            continue;
        const bool gone_before = gone;
        // Once the device is gone it stays gone for the rest of the trace.
        gone = gone || camera_status(x, t.link) == Status::Gone;
        if (x.endpoint == camera::EP_COMMAND) {
            if (gone && !gone_before)
                device.vanish_at_packet = attempts; // unplugged between two command packets
            if (x.status == Status::Stall)
                device.stalled_packets.push_back(attempts);
            attempts++;
            if (x.status == Status::Ok && command_word(x.data)) {
                taken++;
                if (x.data[0] == camera::OPCODE_BEGIN)
                    streaming = true;
            }
        } else if (x.endpoint == camera::EP_REPLY && answered < taken) {
            if (x.status == Status::Ok) {
                device.replies.resize(answered + 1);
                device.replies[answered] = x.data;
                // The bytes the recording did not keep are zeros; a length no read could ask for
                // (a file that lies) is not trusted with memory.
                device.replies[answered].resize(std::min<size_t>(x.length, REPLY_LENGTH_MAX), 0);
            } else if (x.status == Status::Stall) {
                device.stalled_replies.push_back(answered);
            } else {
                device.dropped_replies.push_back(answered);
            }
            answered++;
        } else if (x.endpoint == camera::EP_FRAME && streaming) {
            const uint64_t took = x.complete_us - x.submit_us;
            if (x.status == Status::Ok && took >= LATE_THRESHOLD_US) {
                camera::StreamStep late;
                late.kind = camera::Step::Late;
                late.has_cnt = true;
                // `cnt` holds the delay in milliseconds, for example 250,000 µs gives 250.
                late.cnt = static_cast<uint32_t>(took / 1000);
                device.stream.push_back(late);
            }
            device.stream.push_back(frame_step(x, t.link));
        }
    }
    if (t.cut_at_packet != 0 && !gone) {
        // Where the recording is cut short the camera is gone: what came after is not known, and
        // a replay ends there instead of waiting out reads nothing answers.
        camera::StreamStep step;
        step.kind = camera::Step::Gone;
        if (streaming)
            device.stream.push_back(step);
        else if (device.vanish_at_packet < 0)
            device.vanish_at_packet = attempts;
    }
    return r;
}

bool interrupted_transfer(const Trace &t, Interruption &out) {
    // The last cancelled frame read is preferred, and otherwise the first cancelled control. `nth`
    // counts from 1 among transfers of the same kind, and 0 means none was found.
    int frame_reads = 0, set_configurations = 0, clear_halts = 0;
    Interruption last_read, first_control;
    for (size_t i = 0; i < t.transfers.size(); i++) {
        const Transfer &x = t.transfers[i];
        const int cleared = counted_clear(t, i);
        const bool cancelled = x.status == Status::Cancelled;
        if (x.kind == Kind::Bulk && x.endpoint == camera::EP_FRAME) {
            frame_reads++;
            if (cancelled)
                last_read = {"bulk_transfer", frame_reads, camera::EP_FRAME};
        } else if (x.kind == Kind::Control && x.has_setup && x.setup[0] == 0x00 &&
                   x.request() == SET_CONFIGURATION) {
            set_configurations++;
            if (cancelled && first_control.nth == 0)
                first_control = {"set_configuration", set_configurations, -1};
        } else if (cleared >= 0) {
            clear_halts++;
            if (cancelled && first_control.nth == 0)
                first_control = {"clear_halt", clear_halts, cleared};
        }
    }
    out = last_read.nth != 0 ? last_read : first_control;
    return out.nth != 0;
}

bool replayable(const Trace &t, std::string &why) {
    bool command = false, read = false;
    std::vector<uint8_t> endpoints;
    std::string cut;
    for (const Transfer &x : t.transfers) {
        if (x.kind != Kind::Control && x.kind != Kind::IrpInfo &&
            std::find(endpoints.begin(), endpoints.end(), x.endpoint) == endpoints.end())
            endpoints.push_back(x.endpoint);
        command = command || (x.kind == Kind::Bulk && x.endpoint == camera::EP_COMMAND);
        read = read || (x.kind == Kind::Bulk && x.endpoint == camera::EP_FRAME);
        // Only the first transfer cut below its need is reported. `x.cut()` selects the transfers
        // whose data was cut short.
        if (!cut.empty() || x.status != Status::Ok || !x.cut())
            continue;
        // What a replay plays or judges must be held whole: descriptors, command packets and
        // replies; of a frame, its header.
        const char *what = nullptr;
        size_t needed = x.length;
        if (x.kind == Kind::Control && x.in() && x.has_setup && x.request() == GET_DESCRIPTOR &&
            x.value() == 0x0100) {
            what = "the camera's device descriptor";
            needed = std::min<size_t>(x.length, 18);
        } else if (x.kind == Kind::Bulk && x.endpoint == camera::EP_COMMAND) {
            what = "a command packet on 0x03";
        } else if (x.kind == Kind::Bulk && x.endpoint == camera::EP_REPLY) {
            what = "a reply on 0x82";
        } else if (x.kind == Kind::Bulk && x.endpoint == camera::EP_FRAME) {
            what = "a frame read on 0x81";
            needed = std::min<size_t>(x.length, FRAME_HEADER);
        }
        // Transfers of any other kind are not judged here.
        if (what != nullptr && x.data.size() < needed)
            cut = std::string(what) + " keeps " + std::to_string(x.data.size()) + " of its " +
                  std::to_string(x.length) + " bytes";
    }
    if (!cut.empty()) {
        why = "cut below what a replay needs by its snap length (" +
              (t.snaplen != 0 ? std::to_string(t.snaplen) + " bytes" : std::string("none")) +
              "): " + cut +
              "; record again with tcpdump -s 0 (Wireshark, USBPcapCMD: no limit set)";
        return false;
    }
    // A trace with neither a command nor a frame read is refused only when it shows some endpoint;
    // a trace of control transfers alone passes.
    if (!command && !read && !endpoints.empty()) {
        std::string list;
        std::sort(endpoints.begin(), endpoints.end());
        for (uint8_t ep : endpoints) {
            char text[8];
            snprintf(text, sizeof text, "0x%02x", ep);
            list += (list.empty() ? "" : ", ") + std::string(text);
        }
        why =
            "the device at bus " + std::to_string(t.bus) + " address " + std::to_string(t.address) +
            " is not the camera: no command on 0x03, no read on 0x81 (its endpoints: " + list + ")";
        return false;
    }
    return true;
}

bool read_recorded_camera(const std::string &path, Trace &t, RecordedCamera &out,
                          std::string &error) {
    if (!read_file(path, t, error))
        return false;
    std::string why;
    if (!replayable(t, why)) {
        error = path + ": " + why;
        return false;
    }
    std::vector<uint8_t> lsusb;
    if (t.device_descriptor.empty()) {
        // NAME.lsusb beside NAME.pcap (a kept case), else the report's own file.
        const size_t slash = path.rfind('/'), dot = path.rfind('.');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string stem =
            dot != std::string::npos && (slash == std::string::npos || dot > slash)
                ? path.substr(0, dot)
                : path;
        for (const std::string &name : {stem + "." + REPORT_LSUSB, dir + REPORT_LSUSB}) {
            std::ifstream in(name);
            const std::string text{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            if (device_descriptor_from_lsusb(text, lsusb))
                break;
        }
    }
    out = recorded_camera(t, lsusb);
    return true;
}

bool read_recorded_camera(const std::string &path, camera::DeviceSpec &device_spec,
                          std::string &error) {
    Trace t;
    RecordedCamera r;
    if (!read_recorded_camera(path, t, r, error))
        return false;
    device_spec = r.device_spec;
    return true;
}

// Matches each file, in order, to a later successful frame read of the same length and bytes. A
// file without a match is reported and does not move `next`, so the following file searches from
// the same read.
std::vector<std::string> frame_differences(const Trace &t, const std::vector<FrameFile> &files) {
    std::vector<const Transfer *> reads;
    for (const Transfer &x : t.transfers)
        if (x.kind == Kind::Bulk && x.endpoint == camera::EP_FRAME && x.status == Status::Ok &&
            x.length > 0)
            reads.push_back(&x);
    std::vector<std::string> differences;
    size_t next = 0;
    for (const FrameFile &file : files) {
        size_t found = next;
        // Only the bytes the recording kept are compared with the start of the file.
        while (found < reads.size() && !(reads[found]->length == file.bytes.size() &&
                                         std::equal(reads[found]->data.begin(),
                                                    reads[found]->data.end(), file.bytes.begin())))
            found++;
        if (found == reads.size()) {
            differences.push_back(file.name + ": no recorded frame read (from read " +
                                  std::to_string(next + 1) + " on) delivered these " +
                                  std::to_string(file.bytes.size()) + " bytes");
            continue;
        }
        next = found + 1;
    }
    return differences;
}

uint32_t checksum(const uint8_t *data, size_t length) {
    // Each byte is XORed into the hash and the result is multiplied by a fixed factor, all with
    // 32-bit wraparound.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; i++)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

std::vector<HostAction> host_actions(const Trace &t) {
    std::vector<HostAction> actions;
    char text[160];
    // Each action is stamped with the time its transfer was submitted; `counted_clear` keeps a
    // clear together with its reset from being listed twice.
    for (size_t i = 0; i < t.transfers.size(); i++) {
        const Transfer &x = t.transfers[i];
        const int cleared = counted_clear(t, i);
        if (x.kind == Kind::Control && x.has_setup && x.setup[0] == 0x00 &&
            x.request() == SET_CONFIGURATION) {
            snprintf(text, sizeof text, "set_configuration %u", x.value());
        } else if (cleared >= 0) {
            snprintf(text, sizeof text, "clear_halt 0x%02x", cleared);
        } else if (x.kind == Kind::Bulk && x.endpoint == camera::EP_COMMAND &&
                   camera_status(x, t.link) !=
                       Status::Gone) { // a packet for a camera already gone never left
            std::string hex;
            for (uint8_t b : x.data) {
                char byte[3];
                snprintf(byte, sizeof byte, "%02x", b);
                hex += byte;
            }
            snprintf(text, sizeof text, "out 0x03 %s", hex.c_str());
        } else if (x.kind == Kind::Bulk && x.endpoint == camera::EP_FRAME &&
                   x.status == Status::Ok && x.length > 0) {
            // A frame is described by its length and by the checksum of the bytes the recording
            // kept.
            snprintf(text, sizeof text, "frame %u %08x", x.length,
                     checksum(x.data.data(), x.data.size()));
        } else {
            continue;
        }
        actions.push_back({x.submit_us, text});
    }
    return actions;
}

} // namespace trace
