// SPDX-License-Identifier: MIT
// Recordings written through libpcap's own dump functions, so their framing is libpcap's.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include "little_endian.h"
#include "trace_reader.h"

namespace trace {

namespace {

constexpr int SNAPSHOT = 262144;
constexpr uint8_t USBPCAP_STAGE_SETUP = 0;
constexpr uint8_t USBPCAP_STAGE_COMPLETE = 3;
constexpr uint8_t USBPCAP_IRP_INFO = 0xFE;
constexpr uint16_t USBPCAP_ISOCH_HEADER = 27 + 12 + 12;

namespace le = little_endian;

// Maps the status to usbmon's negative errno. A usbmon recording keeps its own raw value. A
// USBPcap one is translated from its Status, indexed in enum order, so Stall (1) gives -EPIPE and
// Error (5) gives -EIO.
int64_t usbmon_raw_status(const Transfer &x, int from_link) {
    if (from_link != LINK_USBPCAP)
        return x.raw_status;
    static const int64_t errnos[] = {0, -EPIPE, -ENOENT, -ESHUTDOWN, -EOVERFLOW, -EIO};
    return errnos[static_cast<int>(x.status)];
}

// The reverse of usbmon_raw_status: a USBPcap recording keeps its USBD_STATUS, while a usbmon one
// drops its errno and is rebuilt from Status by enum index, so Stall (1) gives 0xC0000004.
uint32_t usbpcap_raw_status(const Transfer &x, int from_link) {
    if (from_link == LINK_USBPCAP)
        return static_cast<uint32_t>(x.raw_status);
    // USBD_STATUS_DEV_NOT_RESPONDING stands for a device gone and any other failure.
    static const uint32_t statuses[] = {0,          0xC0000004, 0xC0010000,
                                        0xC0000005, 0xC000000C, 0xC0000005};
    return statuses[static_cast<int>(x.status)];
}

// One usbmon event: the 64-byte header (48 of it for link 189), then `data`.
std::vector<uint8_t> usbmon_packet(const Transfer &x, const Trace &t, int link, uint64_t id,
                                   bool completion, size_t keep) {
    // Value-initialised, so every field not set below (interval, start frame, flags, descriptors)
    // is written as zero.
    pcap_usb_header_mmapped h{};
    h.id = id;
    h.event_type = completion ? URB_COMPLETE : URB_SUBMIT;
    h.transfer_type = static_cast<uint8_t>(x.kind);
    h.endpoint_number = x.endpoint;
    h.device_address = t.address;
    h.bus_id = t.bus;
    // Only a submission of a transfer with a setup packet carries one; the flag 0 marks it
    // present, '-' absent.
    h.setup_flag = !completion && x.has_setup ? 0 : '-';
    if (h.setup_flag == 0)
        memcpy(&h.s.setup, x.setup, 8);
    // A submission has no outcome yet, so it carries -EINPROGRESS; only the completion has the
    // transfer's status.
    h.status = completion ? static_cast<int32_t>(usbmon_raw_status(x, t.link)) : -EINPROGRESS;
    // Data travels with the completion of an IN transfer and with the submission of an OUT one.
    const bool carries = completion == x.in();
    // An IN submission states the buffer the host offered, never less than what came back:
    // requested 0 with length 512 gives 512.
    h.urb_len = x.in() && !completion ? std::max(x.requested, x.length) : x.length;
    const size_t n = carries ? std::min(x.data.size(), keep) : 0;
    h.data_len = static_cast<uint32_t>(n);
    // 0 when bytes follow; '=' where data belongs but none is held (zero length or keep 0); '<'
    // where this event carries no data.
    h.data_flag = n > 0 ? '\0' : (carries ? '=' : '<');
    const uint64_t us = completion ? x.complete_us : x.submit_us;
    h.ts_sec = static_cast<int64_t>(us / 1000000);
    h.ts_usec = static_cast<int32_t>(us % 1000000);
    // Link 189's header is the first 48 bytes of the same layout, so copying that prefix of `h`
    // writes it.
    const size_t header = link == LINK_USB_LINUX ? sizeof(pcap_usb_header) : sizeof h;
    std::vector<uint8_t> out(header);
    memcpy(out.data(), &h, header);
    // Only `n` bytes follow, bounded by `keep`, while urb_len still states the full length moved.
    out.insert(out.end(), x.data.begin(), x.data.begin() + static_cast<long>(n));
    return out;
}

// A pipe request that moves no data (USBPcap's IRP_INFO): the base header alone.
std::vector<uint8_t> usbpcap_irp_info(const Transfer &x, const Trace &t, uint64_t id,
                                      bool completion) {
    // The 27-byte base header with a data length of 0; the info byte is 1 on a completion and 0 on
    // a submission.
    std::vector<uint8_t> out;
    le::append(out, 27, 2);
    le::append(out, id, 8);
    le::append(out, completion ? usbpcap_raw_status(x, t.link) : 0, 4);
    le::append(out, x.function, 2);
    le::append(out, completion ? 1 : 0, 1);
    le::append(out, t.bus, 2);
    le::append(out, t.address, 2);
    le::append(out, x.endpoint, 1);
    le::append(out, USBPCAP_IRP_INFO, 1);
    le::append(out, 0, 4);
    return out;
}

std::vector<uint8_t> usbpcap_packet(const Transfer &x, const Trace &t, uint64_t id, bool completion,
                                    size_t keep) {
    if (x.kind == Kind::IrpInfo)
        return usbpcap_irp_info(x, t, id, completion);
    const bool control = x.kind == Kind::Control;
    const bool isochronous = x.kind == Kind::Isochronous;
    std::vector<uint8_t> payload;
    // A control submission holds its setup packet and, when OUT, the data; otherwise data goes
    // with the completion of IN and the submission of OUT.
    if (control && !completion) {
        payload.assign(x.setup, x.setup + 8);
        if (!x.in())
            payload.insert(payload.end(), x.data.begin(),
                           x.data.begin() + static_cast<long>(std::min(x.data.size(), keep)));
    } else if (completion == x.in()) {
        payload.assign(x.data.begin(),
                       x.data.begin() + static_cast<long>(std::min(x.data.size(), keep)));
    }
    std::vector<uint8_t> out;
    // An isochronous transfer's header adds its start frame, packet count, error count and one
    // packet descriptor (offset, length, status) per packet: here one packet, the whole data.
    le::append(out, control ? 28 : isochronous ? USBPCAP_ISOCH_HEADER : 27, 2);
    le::append(out, id, 8);
    le::append(out, completion ? usbpcap_raw_status(x, t.link) : 0, 4);
    // URB_FUNCTION_CONTROL_TRANSFER, _ISOCH_TRANSFER, _BULK_OR_INTERRUPT_TRANSFER
    le::append(out, control ? 0x0008 : isochronous ? 0x000A : 0x0009, 2);
    le::append(out, completion ? 1 : 0, 1);
    le::append(out, t.bus, 2);
    le::append(out, t.address, 2);
    // A control transfer is written on endpoint 0, with only its direction bit set.
    le::append(out, control ? (x.in() ? 0x80 : 0x00) : x.endpoint, 1);
    le::append(out, static_cast<uint8_t>(x.kind), 1);
    // A completion's length is what the transfer moved, even where the snapshot keeps less.
    uint32_t length = static_cast<uint32_t>(payload.size());
    // A bulk IN of 1024 bytes kept to 64 still states 1024 on its completion. A control submission
    // states its payload size: 8 setup bytes plus any OUT data held.
    if (completion ? x.in() : !x.in() && !control) // data that came in, or goes out (not a setup)
        length = x.length;
    le::append(out, length, 4);
    if (control)
        out.push_back(completion ? USBPCAP_STAGE_COMPLETE : USBPCAP_STAGE_SETUP);
    if (isochronous) {
        le::append(out, 0, 4);      // start frame
        le::append(out, 1, 4);      // packets
        le::append(out, 0, 4);      // errors
        le::append(out, 0, 4);      // the packet's offset
        // The single packet descriptor spans the whole stated length.
        le::append(out, length, 4); // its length
        le::append(out, completion ? usbpcap_raw_status(x, t.link) : 0, 4);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

} // namespace

std::vector<uint8_t> encode(const Trace &t, int link, size_t keep) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    if (f == nullptr)
        return {};
    pcap_t *dead =
        pcap_open_dead_with_tstamp_precision(link, SNAPSHOT, PCAP_TSTAMP_PRECISION_MICRO);
    pcap_dumper_t *dump = pcap_dump_fopen(dead, f);
    struct Packet {
        uint64_t us;
        std::vector<uint8_t> bytes;
    };
    std::vector<Packet> packets;
    // The address sits in bits 32 and up; each transfer adds 0x40, so both its events share one id
    // and transfers differ. For address 5, the first id is 0xffff880500000040.
    uint64_t id = 0xffff880000000000ull | static_cast<uint64_t>(t.address) << 32;
    for (const Transfer &x : t.transfers) {
        if (x.kind == Kind::IrpInfo && link != LINK_USBPCAP)
            continue; // Windows' own pipe requests: usbmon has no such packet
        id += 0x40;
        // The submission is pushed before its completion, so the stable sort keeps that order on
        // equal times.
        for (bool completion : {false, true}) {
            std::vector<uint8_t> p = link == LINK_USBPCAP
                                         ? usbpcap_packet(x, t, id, completion, keep)
                                         : usbmon_packet(x, t, link, id, completion, keep);
            packets.push_back({completion ? x.complete_us : x.submit_us, std::move(p)});
        }
    }
    // Submissions at their own times, before the completions that came after them.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet &a, const Packet &b) { return a.us < b.us; });
    // caplen equals len, so the pcap records never look cut; any trimming shows only in the
    // headers' own lengths.
    for (const Packet &p : packets) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(p.us / 1000000);
        h.ts.tv_usec = static_cast<suseconds_t>(p.us % 1000000);
        h.caplen = h.len = static_cast<bpf_u_int32>(p.bytes.size());
        pcap_dump(reinterpret_cast<u_char *>(dump), &h, p.bytes.data());
    }
    pcap_dump_close(dump); // closes f
    pcap_close(dead);
    // open_memstream settles `buffer` and `size` only once the stream is closed, so they are
    // copied after pcap_dump_close.
    std::vector<uint8_t> bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

bool write_file(const std::string &path, const Trace &t, int link, std::string &error,
                size_t keep) {
    std::vector<uint8_t> bytes = encode(t, link, keep);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = path + ": " + strerror(errno);
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and both must succeed; `error` then carries errno's
    // text.
    ok = fclose(f) == 0 && ok;
    if (!ok)
        error = path + ": " + strerror(errno);
    return ok;
}

} // namespace trace
