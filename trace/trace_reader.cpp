// SPDX-License-Identifier: MIT
#include "trace_reader.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <pcap/pcap.h>
#include <pcap/usb.h>

namespace trace {

namespace {

// USBPcap's pseudo-header: a packed little-endian base, then one stage byte for control transfers.
constexpr size_t USBPCAP_BASE = 27;
constexpr uint8_t USBPCAP_CONTROL = 2;
constexpr uint32_t USBD_STATUS_STALL_PID = 0xC0000004;
constexpr uint32_t USBD_STATUS_BABBLE_DETECTED = 0xC000000C;
constexpr uint32_t USBD_STATUS_CANCELED = 0xC0010000;
constexpr uint8_t USB_REQUEST_GET_DESCRIPTOR = 6;

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint64_t le64(const uint8_t *p) {
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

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
    int stage = -1; // USBPcap control stage; -1 elsewhere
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

// usbmon's header (libpcap has put its fields in this machine's byte order).
bool parse_usbmon(const uint8_t *p, size_t caplen, int link, Event &e, std::string &why) {
    const size_t header =
        link == LINK_USB_LINUX ? sizeof(pcap_usb_header) : sizeof(pcap_usb_header_mmapped);
    if (caplen < header) {
        why = "usbmon header cut short (" + std::to_string(caplen) + " of " +
              std::to_string(header) + " bytes)";
        return false;
    }
    pcap_usb_header_mmapped h{};
    memcpy(&h, p, header);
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
    const size_t header_len = le16(p);
    const uint8_t transfer = p[22];
    const size_t needed = transfer == USBPCAP_CONTROL ? USBPCAP_BASE + 1 : USBPCAP_BASE;
    if (header_len < needed || header_len > caplen) {
        why = "USBPcap header length " + std::to_string(header_len) + " outside " +
              std::to_string(needed) + ".." + std::to_string(caplen);
        return false;
    }
    if (transfer > USBPCAP_CONTROL + 1) {
        why = "unknown transfer type " + std::to_string(transfer);
        return false;
    }
    e.key = le64(p + 2);
    e.status = le32(p + 10);
    e.completion = (p[16] & 1) != 0;
    e.bus = le16(p + 17);
    // USBPcap gives the address 16 bits; a USB address has 7.
    const uint16_t address = le16(p + 19);
    if (address > 127) {
        why = "device address " + std::to_string(address) + " is not a USB address";
        return false;
    }
    e.address = static_cast<uint8_t>(address);
    e.endpoint = p[21];
    e.kind = static_cast<Kind>(transfer);
    e.length = le32(p + 23);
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
    bool other_bulk = false;       // bulk on endpoints the camera does not have
};

// What the file holds, collected packet by packet.
class Reader {
  public:
    explicit Reader(int link) : link_(link) {}

    bool add(const pcap_pkthdr &ph, const uint8_t *p, std::string &why) {
        Event e;
        bool ok = link_ == LINK_USBPCAP ? parse_usbpcap(p, ph.caplen, e, why)
                                        : parse_usbmon(p, ph.caplen, link_, e, why);
        if (!ok)
            return false;
        // Unsigned, so a pcapng timestamp far beyond any real one wraps instead of overflowing.
        const uint64_t us =
            static_cast<uint64_t>(ph.ts.tv_sec) * 1000000u + static_cast<uint64_t>(ph.ts.tv_usec);
        if (!started_) {
            started_ = true;
            first_us_ = us;
        }
        const uint64_t at = us > first_us_ ? us - first_us_ : 0;
        bytes_ += e.data_size;
        if (bytes_ > MAX_TRANSFER_BYTES) {
            why = "more than " + std::to_string(MAX_TRANSFER_BYTES >> 20) +
                  " MB of transfers: not the recording of one run";
            return false;
        }
        if (!e.completion) {
            submit(e, at);
            return true;
        }
        auto pending = pending_.find(e.key);
        if (pending == pending_.end()) {
            if (!e.submit_error) {
                unmatched_++; // its submission came before the recording started
                return true;
            }
            Transfer t;
            t.submit_us = at;
            t.kind = e.kind;
            t.endpoint = e.endpoint;
            complete(t, e, at);
            return true;
        }
        Transfer t = std::move(pending->second);
        pending_.erase(pending);
        complete(t, e, at);
        return true;
    }

    bool choose(Trace &out, std::string &why) {
        if (devices_.empty()) {
            // A recording that starts mid-transfer loses a few; one that loses every transfer
            // has its packets out of order (files merged or edited by hand), as usbmon and
            // USBPcap never write them.
            why = unmatched_ == 0 ? "no USB transfers in it"
                                  : "no whole USB transfer in it: " + std::to_string(unmatched_) +
                                        " completions without their submission before them "
                                        "(packets out of time order? reordercap sorts them)";
            return false;
        }
        std::vector<std::pair<uint32_t, Device *>> cameras, candidates;
        std::string others;
        for (auto &[key, d] : devices_) {
            if (d.vendor == CAMERA_VENDOR)
                cameras.push_back({key, &d});
            else if (d.vendor < 0 && d.camera_endpoints && !d.other_bulk)
                candidates.push_back({key, &d});
            else if (d.vendor >= 0 && d.camera_endpoints && others.empty())
                others = hex16(d.vendor) + " at " + where(key);
        }
        if (cameras.empty())
            cameras = candidates;
        if (cameras.size() > 1) {
            why = std::to_string(cameras.size()) + " cameras in it (" + where(cameras[0].first) +
                  ", " + where(cameras[1].first) + "): record one at a time";
            return false;
        }
        if (cameras.empty()) {
            why = others.empty()
                      ? "no camera in it (no device of vendor 0x833c, none using "
                        "bulk endpoints 0x03, 0x81 and 0x82)"
                      : "no camera in it: the device using its endpoints is vendor " + others;
            return false;
        }
        Device &d = *cameras[0].second;
        out.link = link_;
        out.bus = static_cast<uint16_t>(cameras[0].first >> 8);
        out.address = static_cast<uint8_t>(cameras[0].first);
        out.transfers = std::move(d.transfers);
        out.device_descriptor = std::move(d.device_descriptor);
        out.config_descriptor = std::move(d.config_descriptor);
        return true;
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

    void submit(const Event &e, uint64_t at) {
        auto pending = pending_.find(e.key);
        if (pending != pending_.end() && link_ == LINK_USBPCAP && e.kind == Kind::Control) {
            // USBPcap writes a control transfer's OUT data as a packet of its own after the setup.
            pending->second.data.insert(pending->second.data.end(), e.data, e.data + e.data_size);
            return;
        }
        Transfer t;
        t.submit_us = at;
        t.kind = e.kind;
        t.endpoint = e.endpoint;
        t.has_setup = e.has_setup;
        memcpy(t.setup, e.setup, sizeof t.setup);
        t.length = t.requested = e.length;
        if (link_ == LINK_USBPCAP && e.kind == Kind::Control)
            t.length = t.requested = e.has_setup ? le16(e.setup + 6) : 0;
        t.data.assign(e.data, e.data + e.data_size);
        pending_[e.key] = std::move(t); // an id seen again: the kernel reused it
    }

    void complete(Transfer &t, const Event &e, uint64_t at) {
        t.complete_us = std::max(at, t.submit_us);
        t.raw_status = e.status;
        t.status = link_ == LINK_USBPCAP ? usbpcap_status(e.status) : usbmon_status(e.status);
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
        Device &d = devices_[static_cast<uint32_t>(e.bus << 8 | e.address)];
        if (t.kind == Kind::Bulk) {
            uint8_t ep = t.endpoint;
            if (ep == 0x03)
                d.camera_endpoints = true;
            else if (ep != 0x81 && ep != 0x82)
                d.other_bulk = true;
        }
        if (t.kind == Kind::Control && t.has_setup && t.status == Status::Ok && t.in() &&
            t.request() == USB_REQUEST_GET_DESCRIPTOR) {
            if (t.value() == 0x0100 && t.data.size() >= 18) {
                d.vendor = le16(t.data.data() + 8);
                d.device_descriptor.assign(t.data.begin(), t.data.begin() + 18);
            } else if (t.value() == 0x0200 && t.data.size() > d.config_descriptor.size()) {
                d.config_descriptor = t.data;
            }
        }
        d.transfers.push_back(std::move(t));
    }

    int link_;
    bool started_ = false;
    uint64_t first_us_ = 0;
    size_t bytes_ = 0;
    size_t unmatched_ = 0; // completions whose submission the file did not show first
    std::map<uint64_t, Transfer> pending_;
    std::map<uint32_t, Device> devices_; // by bus << 8 | address
};

struct PcapCloser {
    void operator()(pcap_t *p) const { pcap_close(p); }
};

bool read_pcap(pcap_t *raw, const std::string &name, Trace &out, std::string &error) {
    std::unique_ptr<pcap_t, PcapCloser> pcap(raw);
    const int link = pcap_datalink(raw);
    if (link != LINK_USB_LINUX && link != LINK_USB_LINUX_MMAPPED && link != LINK_USBPCAP) {
        const char *link_name = pcap_datalink_val_to_name(link);
        error = name + ": link type " + std::to_string(link) + " (" +
                (link_name ? link_name : "unknown") +
                ") is not a USB recording (189 or 220 from usbmon, 249 from USBPcap)";
        return false;
    }
    Reader reader(link);
    pcap_pkthdr *header = nullptr;
    const u_char *bytes = nullptr;
    for (size_t packet = 1;; packet++) {
        int status = pcap_next_ex(raw, &header, &bytes);
        if (status == PCAP_ERROR_BREAK)
            break;
        std::string why;
        if (status == 1 && reader.add(*header, bytes, why))
            continue;
        if (status != 1)
            why = pcap_geterr(raw);
        error = name + ": packet " + std::to_string(packet) + ": " + why;
        return false;
    }
    std::string why;
    if (!reader.choose(out, why)) {
        error = name + ": " + why;
        return false;
    }
    return true;
}

} // namespace

bool read_file(const std::string &path, Trace &out, std::string &error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (p == nullptr) {
        error = path + ": " + errbuf;
        return false;
    }
    return read_pcap(p, path, out, error);
}

bool read_memory(const uint8_t *data, size_t size, const std::string &name, Trace &out,
                 std::string &error) {
    if (size == 0) {
        error = name + ": empty file";
        return false;
    }
    // libpcap reads from a stdio stream; it closes the stream with the pcap_t.
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr) {
        error = name + ": " + strerror(errno);
        return false;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (p == nullptr) {
        fclose(f);
        error = name + ": " + errbuf;
        return false;
    }
    return read_pcap(p, name, out, error);
}

const char *kind_name(Kind kind) {
    static const char *const names[] = {"isochronous", "interrupt", "control", "bulk"};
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
