// SPDX-License-Identifier: MIT
#include "trace_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include "capture_file.h"
#include "little_endian.h"

namespace trace {

namespace {

// USBPcap's pseudo-header: a packed little-endian base, then one stage byte for control transfers.
constexpr size_t USBPCAP_BASE = 27;
constexpr uint8_t USBPCAP_CONTROL = 2;
constexpr uint8_t USBPCAP_IRP_INFO = 0xFE, USBPCAP_UNKNOWN = 0xFF;
constexpr uint32_t USBD_STATUS_STALL_PID = 0xC0000004;
constexpr uint32_t USBD_STATUS_BABBLE_DETECTED = 0xC000000C;
constexpr uint32_t USBD_STATUS_CANCELED = 0xC0010000;
constexpr uint8_t USB_REQUEST_GET_DESCRIPTOR = 6;

namespace le = little_endian;

// One packet as the link type's pseudo-header describes it, its lengths already bounded by the
// bytes captured.
struct Event {
    uint64_t key = 0; // pairs a submission with its completion: usbmon's id, USBPcap's irpId
    bool completion = false;
    bool submit_error = false; // usbmon 'E': the submission failed, no completion follows
    Kind kind = Kind::Bulk;
    uint8_t endpoint = 0;
    uint16_t bus = 0;
    uint8_t address = 0;
    int64_t status = 0;
    uint32_t length = 0; // usbmon urb_len; USBPcap dataLength
    bool has_setup = false;
    uint8_t setup[8] = {};
    int stage = -1;        // USBPcap control stage; -1 elsewhere
    uint16_t function = 0; // USBPcap's URB function
    bool usbpcap = false;
    bool unknown = false; // USBPcap's UNKNOWN: a URB function it writes without decoding it
    size_t interface = 0; // of a pcapng
    size_t packet = 0;
    const uint8_t *data = nullptr;
    size_t data_size = 0; // captured bytes of the data
};

Status usbmon_status(int64_t s) {
    switch (s) {
    case 0:
        return Status::Ok;
    case -EPIPE:
        return Status::Stall;
    case -ENOENT:
    case -ECONNRESET:
        return Status::Cancelled;
    case -ENODEV:
    case -ESHUTDOWN:
    case -EPROTO:
        return Status::Gone;
    case -EOVERFLOW:
        return Status::Overflow;
    default:
        return Status::Error;
    }
}

Status usbpcap_status(int64_t s) {
    switch (static_cast<uint32_t>(s)) {
    case 0:
        return Status::Ok;
    case USBD_STATUS_STALL_PID:
        return Status::Stall;
    case USBD_STATUS_CANCELED:
        return Status::Cancelled;
    case USBD_STATUS_BABBLE_DETECTED:
        return Status::Overflow;
    default:
        return Status::Error;
    }
}

// usbmon's header, in the byte order of the machine that recorded it (`swapped`: not this one's).
bool parse_usbmon(const uint8_t *p, size_t caplen, int link, bool swapped, Event &e,
                  std::string &why) {
    const size_t header =
        link == LINK_USB_LINUX ? sizeof(pcap_usb_header) : sizeof(pcap_usb_header_mmapped);
    if (caplen < header) {
        why = "usbmon header cut short (" + std::to_string(caplen) + " of " +
              std::to_string(header) + " bytes)";
        return false;
    }
    pcap_usb_header_mmapped h{};
    memcpy(&h, p, header);
    if (swapped) {
        h.id = bswap64(h.id);
        h.bus_id = bswap16(h.bus_id);
        h.status = static_cast<int32_t>(bswap32(static_cast<uint32_t>(h.status)));
        h.urb_len = bswap32(h.urb_len);
        h.data_len = bswap32(h.data_len);
        h.ndesc = bswap32(h.ndesc);
    }
    if (h.event_type != URB_SUBMIT && h.event_type != URB_COMPLETE && h.event_type != URB_ERROR) {
        why = "unknown usbmon event type " + std::to_string(static_cast<unsigned>(h.event_type));
        return false;
    }
    if (h.transfer_type > URB_BULK) {
        why = "unknown transfer type " + std::to_string(h.transfer_type);
        return false;
    }
    e.key = h.id;
    e.completion = h.event_type != URB_SUBMIT;
    e.submit_error = h.event_type == URB_ERROR;
    e.kind = static_cast<Kind>(h.transfer_type);
    e.endpoint = h.endpoint_number;
    e.bus = h.bus_id;
    e.address = h.device_address;
    e.status = h.status;
    e.length = h.urb_len;
    if (h.event_type == URB_SUBMIT && h.transfer_type == URB_CONTROL && h.setup_flag == 0) {
        e.has_setup = true;
        memcpy(e.setup, &h.s.setup, sizeof e.setup);
    }
    size_t offset = header;
    // The memory-mapped form puts an isochronous transfer's packet descriptors before its data.
    if (link == LINK_USB_LINUX_MMAPPED && h.transfer_type == URB_ISOCHRONOUS)
        offset += std::min<uint64_t>(h.ndesc, caplen) * sizeof(usb_isodesc);
    if (h.data_flag == 0 && offset < caplen) {
        e.data = p + offset;
        e.data_size = std::min<size_t>(h.data_len, caplen - offset);
    }
    return true;
}

bool parse_usbpcap(const uint8_t *p, size_t caplen, Event &e, std::string &why) {
    if (caplen < USBPCAP_BASE) {
        why = "USBPcap header cut short (" + std::to_string(caplen) + " of 27 bytes)";
        return false;
    }
    const size_t header_len = le::get16(p);
    const uint8_t transfer = p[22];
    const size_t needed = transfer == USBPCAP_CONTROL ? USBPCAP_BASE + 1 : USBPCAP_BASE;
    if (header_len < needed || header_len > caplen) {
        why = "USBPcap header length " + std::to_string(header_len) + " outside " +
              std::to_string(needed) + ".." + std::to_string(caplen);
        return false;
    }
    if (transfer > USBPCAP_CONTROL + 1 && transfer != USBPCAP_IRP_INFO &&
        transfer != USBPCAP_UNKNOWN) {
        why = "unknown transfer type " + std::to_string(transfer);
        return false;
    }
    e.usbpcap = true;
    e.key = le::get64(p + 2);
    e.status = le::get32(p + 10);
    e.function = le::get16(p + 14);
    e.completion = (p[16] & 1) != 0;
    e.bus = le::get16(p + 17);
    // USBPcap gives the address 16 bits; a USB address has 7.
    const uint16_t address = le::get16(p + 19);
    if (address > 127) {
        why = "device address " + std::to_string(address) + " is not a USB address";
        return false;
    }
    e.address = static_cast<uint8_t>(address);
    e.endpoint = p[21];
    e.unknown = transfer == USBPCAP_UNKNOWN;
    e.kind = transfer == USBPCAP_IRP_INFO ? Kind::IrpInfo : static_cast<Kind>(transfer & 3);
    e.length = le::get32(p + 23);
    if (transfer == USBPCAP_CONTROL)
        e.stage = p[27];
    e.data = p + header_len;
    e.data_size = std::min<size_t>(e.length, caplen - header_len);
    if (e.kind == Kind::Control && !e.completion && e.stage == 0 && e.data_size >= 8) {
        e.has_setup = true;
        memcpy(e.setup, e.data, 8);
        e.data += 8;
        e.data_size -= 8;
    }
    return true;
}

struct Device {
    std::vector<Transfer> transfers;
    int vendor = -1; // from a device descriptor answer
    std::vector<uint8_t> device_descriptor, config_descriptor;
    bool camera_endpoints = false; // bulk 0x03 used
    bool other_endpoints = false;  // bulk, interrupt or isochronous on endpoints the camera lacks
    bool commanded = false;        // the tool's own traffic: bulk 0x03 out, or 0x81 read
    bool let_go = false;           // shown not to be the camera: its transfers are not kept
    bool enumerated = false;       // the recording saw it at address 0 first
    size_t bytes = 0;              // of the transfers kept
    size_t first_packet = 0, last_packet = 0;
    uint64_t first_us = 0, last_us = 0;
    size_t interface = 0; // of a pcapng: the one its transfers came through

    // A device that is not the camera: another vendor's, or an unknown one's on other endpoints
    // (it is then no candidate either; a device of the camera's vendor is always kept).
    bool not_the_camera() const {
        return (vendor >= 0 && vendor != CAMERA_VENDOR) || (vendor < 0 && other_endpoints);
    }
};

constexpr uint8_t USB_REQUEST_SET_ADDRESS = 5;
constexpr uint8_t DEVICE_DESCRIPTOR_SIZE = 18;
constexpr size_t VENDOR_OFFSET = 8;

// What the file holds, collected packet by packet.
class Reader {
  public:
    bool add(const Packet &packet, const Interface &interface, std::string &why) {
        Event e;
        const uint8_t *p = packet.data;
        bool ok = interface.link == LINK_USBPCAP
                      ? parse_usbpcap(p, packet.caplen, e, why)
                      : parse_usbmon(p, packet.caplen, interface.link, interface.swapped, e, why);
        if (!ok)
            return false;
        if (e.unknown)
            return true; // a URB function USBPcap does not decode, on completion only: no transfer
        e.interface = packet.interface;
        e.packet = packet.number;
        if (!started_) {
            started_ = true;
            first_us_ = packet.us;
        } else if (packet.us < last_us_) {
            backwards_++;
        }
        last_us_ = packet.us;
        const uint64_t at = packet.us > first_us_ ? packet.us - first_us_ : 0;
        if (!e.completion) {
            submit(e, at);
            if (pending_bytes_ > MAX_TRANSFER_BYTES) {
                why = "more than " + std::to_string(MAX_TRANSFER_BYTES >> 20) +
                      " MB of transfers submitted and not completed: not the recording of one run";
                return false;
            }
            return true;
        }
        auto pending = pending_.find({e.interface, e.key});
        if (pending == pending_.end()) {
            if (!e.submit_error) {
                unmatched_++; // its submission came before the recording started
                return true;
            }
            Transfer t;
            t.submit_us = at;
            t.kind = e.kind;
            t.endpoint = e.endpoint;
            return complete(t, e, at, e.packet, why);
        }
        pending_bytes_ -= pending->second.transfer.data.size();
        Transfer t = std::move(pending->second.transfer);
        const size_t submitted = pending->second.packet;
        pending_.erase(pending);
        return complete(t, e, at, submitted, why);
    }

    bool choose(Trace &out, std::string &why) {
        if (devices_.empty()) {
            // A recording that starts mid-transfer loses a few; one that loses every transfer
            // has only completions, or its packets out of order (files merged or edited by
            // hand), as usbmon and USBPcap never write them.
            why = unmatched_ == 0 ? "no USB transfers in it"
                                  : "no whole USB transfer in it: " + std::to_string(unmatched_) +
                                        " completions without their submission before them" +
                                        (backwards_ > 0 ? " (packets out of time order: "
                                                          "reordercap sorts them)"
                                                        : "");
            return false;
        }
        std::vector<std::pair<uint32_t, Device *>> cameras, candidates;
        std::string others;
        for (auto &[key, d] : devices_) {
            if (d.vendor == CAMERA_VENDOR)
                cameras.push_back({key, &d});
            else if (d.vendor < 0 && d.camera_endpoints && !d.other_endpoints)
                candidates.push_back({key, &d});
            else if (d.vendor >= 0 && d.camera_endpoints && others.empty())
                others = hex16(d.vendor) + " at " + where(key);
        }
        if (cameras.empty())
            cameras = candidates;
        if (cameras.size() > 1 && !one_run(cameras, why))
            return false;
        if (cameras.empty()) {
            why = others.empty()
                      ? "no camera in it (no device of vendor 0x833c, none using "
                        "bulk endpoints 0x03, 0x81 and 0x82)"
                      : "no camera in it: the device using its endpoints is vendor " + others;
            return false;
        }
        Device &d = *cameras[0].second;
        if (d.let_go) {
            why = "the device of vendor 0x833c at " + where(cameras[0].first) +
                  " is not the camera: it uses endpoints the camera does not have";
            return false;
        }
        out.bus = static_cast<uint16_t>(cameras[0].first >> 8);
        out.address = static_cast<uint8_t>(cameras[0].first);
        out.transfers = std::move(d.transfers);
        out.device_descriptor = std::move(d.device_descriptor);
        out.config_descriptor = std::move(d.config_descriptor);
        out.first_packet = d.first_packet;
        out.last_packet = d.last_packet;
        return true;
    }

    // The interface the camera's transfers came through.
    size_t camera_interface(const Trace &t) const {
        auto d = devices_.find(static_cast<uint32_t>(t.bus << 8 | t.address));
        return d == devices_.end() ? 0 : d->second.interface;
    }

  private:
    static std::string hex16(int v) {
        char text[8];
        snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(v));
        return text;
    }
    static std::string where(uint32_t key) {
        return "bus " + std::to_string(key >> 8) + " address " + std::to_string(key & 0xFF);
    }

    // Several devices of the camera's: one at a time (a camera plugged in again, which takes a
    // new address) is one run when the tool spoke to one of them only; two at once never.
    bool one_run(std::vector<std::pair<uint32_t, Device *>> &cameras, std::string &why) {
        std::sort(cameras.begin(), cameras.end(), [](const auto &a, const auto &b) {
            return a.second->first_packet < b.second->first_packet;
        });
        for (size_t i = 1; i < cameras.size(); i++) {
            const Device &before = *cameras[i - 1].second, &after = *cameras[i].second;
            // One came after the other only when the recording saw the later one enumerated
            // (at address 0) after the earlier one's last transfer.
            if (!after.enumerated || after.first_us < before.last_us) {
                why = std::to_string(cameras.size()) + " cameras in it at once (" +
                      where(cameras[i - 1].first) + ", " + where(cameras[i].first) +
                      "): record one at a time";
                return false;
            }
        }
        std::vector<std::pair<uint32_t, Device *>> runs;
        for (const auto &c : cameras)
            if (c.second->commanded)
                runs.push_back(c);
        if (runs.size() == 1) {
            cameras = runs;
            return true;
        }
        if (runs.empty()) {
            cameras.erase(cameras.begin(), cameras.end() - 1); // the camera there at the end
            return true;
        }
        why = "the camera was plugged in " + std::to_string(cameras.size()) +
              " times and the tool ran on " + std::to_string(runs.size()) + " of them (";
        for (size_t i = 0; i < runs.size(); i++)
            why += (i ? "; " : "") + where(runs[i].first) + ": packets " +
                   std::to_string(runs[i].second->first_packet) + "-" +
                   std::to_string(runs[i].second->last_packet);
        why += "): cut one run out, as in editcap -r FILE RUN.pcap " +
               std::to_string(runs[0].second->first_packet) + "-" +
               std::to_string(runs[0].second->last_packet);
        return false;
    }

    Device &device(uint16_t bus, uint8_t address, size_t interface) {
        const uint32_t key = static_cast<uint32_t>(bus << 8 | address);
        auto found = devices_.find(key);
        if (found != devices_.end())
            return found->second;
        Device &d = devices_[key];
        // What went to address 0 on this bus was this device's enumeration, before the host gave
        // it its address.
        auto early = address0_.find(bus);
        if (early != address0_.end()) {
            d = std::move(early->second);
            d.enumerated = true;
            address0_.erase(early);
        }
        d.interface = interface;
        return d;
    }

    void submit(const Event &e, uint64_t at) {
        auto pending = pending_.find({e.interface, e.key});
        if (pending != pending_.end() && e.usbpcap && e.kind == Kind::Control) {
            // USBPcap writes a control transfer's OUT data as a packet of its own after the setup.
            Transfer &t = pending->second.transfer;
            if (!pending->second.let_go) {
                t.data.insert(t.data.end(), e.data, e.data + e.data_size);
                pending_bytes_ += e.data_size;
            }
            return;
        }
        Pending p;
        Transfer &t = p.transfer;
        t.submit_us = at;
        t.kind = e.kind;
        t.endpoint = e.endpoint;
        t.function = e.function;
        t.has_setup = e.has_setup;
        memcpy(t.setup, e.setup, sizeof t.setup);
        t.length = t.requested = e.length;
        if (e.usbpcap && e.kind == Kind::Control)
            t.length = t.requested = e.has_setup ? le::get16(e.setup + 6) : 0;
        p.packet = e.packet;
        // The data of a device shown not to be the camera is not kept.
        auto d = e.address != 0 ? devices_.find(static_cast<uint32_t>(e.bus << 8 | e.address))
                                : devices_.end();
        p.let_go = d != devices_.end() && d->second.let_go;
        if (!p.let_go)
            t.data.assign(e.data, e.data + e.data_size);
        pending_bytes_ += t.data.size();
        if (pending != pending_.end()) // an id seen again: the kernel reused it
            pending_bytes_ -= pending->second.transfer.data.size();
        pending_[{e.interface, e.key}] = std::move(p);
    }

    bool complete(Transfer &t, const Event &e, uint64_t at, size_t submitted, std::string &why) {
        t.complete_us = std::max(at, t.submit_us);
        t.raw_status = e.status;
        t.status = e.usbpcap ? usbpcap_status(e.status) : usbmon_status(e.status);
        if (t.kind == Kind::Control)
            t.endpoint = t.has_setup && (t.setup[0] & 0x80) ? 0x80 : 0x00;
        if (t.in()) {
            t.length = e.length;
            t.data.assign(e.data, e.data + e.data_size);
        } else if (t.data.size() > t.length) {
            t.data.resize(t.length);
        }
        if (t.in() && t.length < t.data.size())
            t.data.resize(t.length);
        // Address 0 is a device being enumerated: the next one to appear on its bus, or the one
        // SET_ADDRESS names.
        Device &d = e.address == 0 ? address0_[e.bus] : device(e.bus, e.address, e.interface);
        if (d.first_packet == 0) {
            d.first_packet = submitted;
            d.first_us = t.submit_us;
        }
        d.last_packet = e.packet;
        d.last_us = at;
        if (e.address == 0 && t.kind == Kind::Control && t.has_setup && t.setup[0] == 0x00 &&
            t.request() == USB_REQUEST_SET_ADDRESS && t.status == Status::Ok && t.value() != 0 &&
            t.value() < 128) {
            const uint8_t address = static_cast<uint8_t>(t.value());
            d.transfers.push_back(std::move(t));
            if (devices_.count(static_cast<uint32_t>(e.bus << 8 | address)) == 0)
                device(e.bus, address, e.interface);
            return true;
        }
        if (t.kind != Kind::Control && t.kind != Kind::IrpInfo) {
            const uint8_t ep = t.endpoint;
            if (t.kind == Kind::Bulk && ep == 0x03) {
                d.camera_endpoints = true;
                d.commanded = true;
            } else if (t.kind == Kind::Bulk && ep == 0x81) {
                d.commanded = true;
            } else if (t.kind != Kind::Bulk || ep != 0x82) {
                d.other_endpoints = true;
            }
        }
        if (t.kind == Kind::Control && t.has_setup && t.status == Status::Ok && t.in() &&
            t.request() == USB_REQUEST_GET_DESCRIPTOR) {
            // Any answer holding the vendor's two bytes names it; some devices send fewer than
            // 18 bytes, and a snap length may keep fewer.
            if (t.value() == 0x0100 && t.data.size() >= VENDOR_OFFSET + 2 &&
                t.data.size() >= d.device_descriptor.size()) {
                d.vendor = le::get16(t.data.data() + VENDOR_OFFSET);
                d.device_descriptor.assign(
                    t.data.data(),
                    t.data.data() + std::min<size_t>(t.data.size(), DEVICE_DESCRIPTOR_SIZE));
            } else if (t.value() == 0x0200 && t.data.size() > d.config_descriptor.size()) {
                d.config_descriptor = t.data;
            }
        }
        if (d.let_go)
            return true;
        if (d.not_the_camera() && e.address != 0) {
            // Its transfers are let go as the file streams: memory and the cap are the camera's.
            d.let_go = true;
            d.transfers = {};
            d.bytes = 0;
            return true;
        }
        d.bytes += t.data.size();
        if (d.bytes > MAX_TRANSFER_BYTES) {
            why = "more than " + std::to_string(MAX_TRANSFER_BYTES >> 20) +
                  " MB of the camera's transfers: not the recording of one run";
            return false;
        }
        d.transfers.push_back(std::move(t));
        return true;
    }

    struct Pending {
        Transfer transfer;
        size_t packet = 0;
        bool let_go = false;
    };
    struct KeyHash {
        size_t operator()(const std::pair<size_t, uint64_t> &k) const {
            return std::hash<uint64_t>()(k.second ^ (uint64_t{k.first} << 56));
        }
    };

    bool started_ = false;
    uint64_t first_us_ = 0, last_us_ = 0;
    size_t unmatched_ = 0;     // completions whose submission the file did not show first
    size_t backwards_ = 0;     // packets whose time stamp is before the one before them
    size_t pending_bytes_ = 0; // the data of the submissions waiting for their completion
    std::unordered_map<std::pair<size_t, uint64_t>, Pending, KeyHash> pending_;
    std::map<uint32_t, Device> devices_;  // by bus << 8 | address
    std::map<uint16_t, Device> address0_; // by bus: a device not yet given its address
};

bool usb_link(int link) {
    return link == LINK_USB_LINUX || link == LINK_USB_LINUX_MMAPPED || link == LINK_USBPCAP;
}

// False, with `error`, when there are interfaces and none of them is USB's.
bool has_usb_interface(const std::vector<Interface> &interfaces, const std::string &name,
                       std::string &error) {
    if (interfaces.empty() || std::any_of(interfaces.begin(), interfaces.end(),
                                          [](const Interface &i) { return usb_link(i.link); }))
        return true;
    const int link = interfaces[0].link;
    const char *link_name = pcap_datalink_val_to_name(link);
    error = name + ": link type " + std::to_string(link) + " (" +
            (link_name ? link_name : "unknown") +
            ") is not a USB recording (189 or 220 from usbmon, 249 from USBPcap)";
    return false;
}

bool read_capture(CaptureFile &file, const std::string &name, Trace &out, std::string &error) {
    std::string why;
    if (!file.open(why)) {
        error = name + ": " + why;
        return false;
    }
    // A pcap's one interface is known from its header: another link type is refused before its
    // packets are read.
    if (!has_usb_interface(file.interfaces(), name, error))
        return false;
    Reader reader;
    Packet packet;
    for (;;) {
        const CaptureFile::Next next = file.next(packet, why);
        if (next == CaptureFile::Next::End)
            break;
        if (next == CaptureFile::Next::Cut) {
            out.cut_at_packet = packet.number;
            break;
        }
        if (next == CaptureFile::Next::Damaged) {
            error.assign(name).append(": ").append(why);
            return false;
        }
        const Interface &i = file.interfaces()[packet.interface];
        if (!usb_link(i.link))
            continue; // another interface of a pcapng: Ethernet, another bus's kind
        if (!reader.add(packet, i, why)) {
            error.assign(name).append(": packet ").append(std::to_string(packet.number));
            error.append(": ").append(why);
            return false;
        }
    }
    if (!has_usb_interface(file.interfaces(), name, error))
        return false;
    if (!reader.choose(out, why)) {
        error = name + ": " + why;
        if (out.cut_at_packet != 0)
            error += " (" + std::string("the file ends in packet ") +
                     std::to_string(out.cut_at_packet) + ", cut short)";
        return false;
    }
    const Interface &i = file.interfaces()[reader.camera_interface(out)];
    out.link = i.link;
    out.snaplen = i.snaplen;
    return true;
}

} // namespace

bool read_file(const std::string &path, Trace &out, std::string &error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": " + strerror(errno);
        return false;
    }
    setvbuf(f, nullptr, _IOFBF, 1 << 20);
    CaptureFile file(f);
    return read_capture(file, path, out, error);
}

bool read_memory(const uint8_t *data, size_t size, const std::string &name, Trace &out,
                 std::string &error) {
    if (size == 0) {
        error = name + ": empty file";
        return false;
    }
    CaptureFile file(data, size);
    return read_capture(file, name, out, error);
}

int cleared_endpoint(const Transfer &x) {
    constexpr uint8_t CLEAR_FEATURE = 1;
    if (x.kind == Kind::Control && x.has_setup && x.setup[0] == 0x02 &&
        x.request() == CLEAR_FEATURE && x.value() == 0)
        return x.index() & 0xFF;
    if (x.kind == Kind::IrpInfo && x.function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
        return x.endpoint;
    return -1;
}

const char *kind_name(Kind kind) {
    static const char *const names[] = {"isochronous", "interrupt", "control", "bulk", "irp_info"};
    return names[static_cast<int>(kind)];
}

std::string status_text(const Transfer &t, int link) {
    static const char *const names[] = {"ok", "stall", "cancelled", "gone", "overflow"};
    if (t.status != Status::Error)
        return names[static_cast<int>(t.status)];
    char text[32];
    if (link == LINK_USBPCAP)
        snprintf(text, sizeof text, "error:0x%08X", static_cast<unsigned>(t.raw_status));
    else
        snprintf(text, sizeof text, "error:%" PRId64, t.raw_status);
    return text;
}

std::string listing(const Trace &t) {
    std::string text = "# camera: bus " + std::to_string(t.bus) + " address " +
                       std::to_string(t.address) + " link " + std::to_string(t.link) + "\n";
    for (const Transfer &x : t.transfers) {
        char line[96];
        snprintf(line, sizeof line, "%s 0x%02x %s %u\n", kind_name(x.kind), x.endpoint,
                 status_text(x, t.link).c_str(), x.length);
        text += line;
    }
    return text;
}

} // namespace trace
