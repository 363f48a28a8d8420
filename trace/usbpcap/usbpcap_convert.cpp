// SPDX-License-Identifier: MIT
// Rewrites a Linux usbmon recording (link type 189 or 220, as tcpdump or Wireshark write it) as
// the file USBPcap would have written on Windows for the same transfers (link type 249), so that
// the Windows format can be read back and replayed without a Windows machine. Each event keeps its
// time stamp; the URB id becomes the IRP id.
//
// USBPcap's pseudo-header is packed and little-endian: headerLen (2), irpId (8), status (4, a
// USBD_STATUS), function (2, the URB function), info (1, bit 0 set on the way up: a completion),
// bus (2), device (2), endpoint (1, with its direction bit), transfer (1: 0 isochronous,
// 1 interrupt, 2 control, 3 bulk), dataLength (4, the bytes after the pseudo-header); a control
// transfer adds its stage (1: 0 setup, 1 data, 2 status, 3 complete).
//
// Control transfers are written as URB_FUNCTION_CONTROL_TRANSFER with their setup packet, the way
// USBPcap shows a transfer WinUSB sends: a setup stage on the way down (the setup packet, then any
// OUT data) and a complete stage on the way up (any IN data). Two requests go otherwise under
// WinUSB, as libusb's WinUSB backend makes them:
//   SET_CONFIGURATION    never on the wire: the backend completes one to the active configuration
//                        at once and refuses any other (WinUSB keeps the configuration Windows
//                        chose when it bound the driver); each is left out.
//   CLEAR_FEATURE(ENDPOINT_HALT)
//                        libusb_clear_halt is WinUsb_ResetPipe: the URB function
//                        SYNC_RESET_PIPE_AND_CLEAR_STALL, which USBPcap writes as an IRP_INFO
//                        packet (transfer 0xFE) on the way down and one on the way up, each the
//                        27-byte base alone with the pipe's endpoint and no data; the hub driver
//                        below USBPcap sends the CLEAR_FEATURE itself, which USBPcap does not see.
#include "usbpcap_convert.h"
#include "little_endian.h"

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace usbpcap {

// A completion's usbmon status (a negative errno) as the USBD_STATUS Windows reports for the same
// outcome. Values: USBD_STATUS_* of Microsoft's usb.h (Windows Driver Kit, "USBD_STATUS" in the
// USB client driver reference).
//   0                                  -> 0x00000000 USBD_STATUS_SUCCESS
//   -32 EPIPE (a STALL handshake)      -> 0xC0000004 USBD_STATUS_STALL_PID
//   -2 ENOENT, -104 ECONNRESET
//       (unlinked: the host gave up)   -> 0xC0010000 USBD_STATUS_CANCELED
//   -19 ENODEV, -108 ESHUTDOWN
//       (the device or its port gone)  -> 0xC0007000 USBD_STATUS_DEVICE_GONE
//   -71 EPROTO (transaction error)     -> 0xC0000011 USBD_STATUS_XACT_ERROR
//   -75 EOVERFLOW (the device sent
//       more than the buffer held)     -> 0xC000000C USBD_STATUS_BUFFER_OVERRUN
//   -110 ETIMEDOUT                     -> 0xC0006000 USBD_STATUS_TIMEOUT
//   -121 EREMOTEIO (short packet
//       refused)                       -> 0x80000900 USBD_STATUS_ERROR_SHORT_TRANSFER
//   any other                          -> 0xC0008000 USBD_STATUS_STATUS_NOT_MAPPED
uint32_t usbd_status(int32_t linux_status) {
    switch (linux_status) {
    case 0:
        return 0x00000000;
    case -EPIPE:
        return 0xC0000004;
    case -ENOENT:
    case -ECONNRESET:
        return 0xC0010000;
    case -ENODEV:
    case -ESHUTDOWN:
        return 0xC0007000;
    case -EPROTO:
        return 0xC0000011;
    case -EOVERFLOW:
        return 0xC000000C;
    case -ETIMEDOUT:
        return 0xC0006000;
    case -EREMOTEIO:
        return 0x80000900;
    default:
        return 0xC0008000;
    }
}

namespace {

constexpr int LINKTYPE_USBPCAP = 249; // not every libpcap names DLT_USBPCAP
constexpr size_t USBPCAP_BASE = 27;   // the pseudo-header without the control stage
constexpr uint16_t URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr uint8_t USBPCAP_IRP_INFO = 0xFE;
constexpr uint8_t SET_CONFIGURATION = 9, CLEAR_FEATURE = 1, ENDPOINT_HALT = 0;
constexpr uint8_t TO_DEVICE = 0x00, TO_ENDPOINT = 0x02; // bmRequestType, host to device, standard
constexpr uint8_t STAGE_SETUP = 0;
constexpr uint8_t STAGE_COMPLETE = 3;
constexpr uint8_t USBMON_CONTROL = 2;
constexpr uint8_t USBMON_ISOCHRONOUS = 0;
constexpr size_t SETUP_SIZE = 8;
static_assert(sizeof(pcap_usb_header) == 48 && sizeof(pcap_usb_header_mmapped) == 64,
              "usbmon's headers as the kernel writes them");

namespace le = little_endian;

// One USBPcap packet: the pseudo-header (with STAGE for control), then PAYLOAD of which CAPTURED
// bytes are present (a snapshot length may have cut the rest).
void write_packet(pcap_dumper_t *out, const pcap_pkthdr &when, const pcap_usb_header &u,
                  bool completion, int stage, uint32_t payload, const uint8_t *data,
                  uint32_t captured) {
    const bool control = u.transfer_type == USBMON_CONTROL;
    const size_t header_len = USBPCAP_BASE + (control ? 1 : 0);
    std::vector<uint8_t> packet(header_len + captured);
    uint8_t *p = packet.data();
    le::put(p, header_len, 2);
    le::put(p + 2, u.id, 8);
    le::put(p + 10, completion ? usbd_status(u.status) : 0, 4);
    le::put(p + 14,
            control ? URB_FUNCTION_CONTROL_TRANSFER : URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 2);
    p[16] = completion ? 1 : 0;
    le::put(p + 17, u.bus_id, 2);
    le::put(p + 19, u.device_address, 2);
    p[21] = u.endpoint_number;
    p[22] = u.transfer_type; // usbmon numbers the types as USBPcap does
    le::put(p + 23, payload, 4);
    if (control)
        p[27] = static_cast<uint8_t>(stage);
    if (captured)
        memcpy(p + header_len, data, captured);
    pcap_pkthdr h = when;
    h.caplen = static_cast<bpf_u_int32>(packet.size());
    h.len = static_cast<bpf_u_int32>(header_len + payload);
    pcap_dump(reinterpret_cast<u_char *>(out), &h, p);
}

// WinUsb_ResetPipe on ENDPOINT as USBPcap writes it: an IRP_INFO packet, the base header alone.
void write_reset_pipe(pcap_dumper_t *out, const pcap_pkthdr &when, const pcap_usb_header &u,
                      bool completion, uint8_t endpoint) {
    uint8_t p[USBPCAP_BASE] = {};
    le::put(p, USBPCAP_BASE, 2);
    le::put(p + 2, u.id, 8);
    le::put(p + 10, completion ? usbd_status(u.status) : 0, 4);
    le::put(p + 14, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 2);
    p[16] = completion ? 1 : 0;
    le::put(p + 17, u.bus_id, 2);
    le::put(p + 19, u.device_address, 2);
    p[21] = endpoint;
    p[22] = USBPCAP_IRP_INFO;
    le::put(p + 23, 0, 4);
    pcap_pkthdr h = when;
    h.caplen = h.len = USBPCAP_BASE;
    pcap_dump(reinterpret_cast<u_char *>(out), &h, p);
}

// The requests WinUSB makes otherwise, by their usbmon id until they complete: the endpoint whose
// pipe a clear-halt resets, or -1 for a SET_CONFIGURATION left out.
using Rewritten = std::unordered_map<uint64_t, int>;

// Converts one usbmon event.
void convert(pcap_dumper_t *out, const pcap_pkthdr &h, const uint8_t *bytes, size_t header_size,
             Rewritten &rewritten, Counts &counts) {
    pcap_usb_header u; // the first 48 bytes; the mmapped header only adds to them
    memcpy(&u, bytes, sizeof u);
    if (u.event_type == 'E') {
        counts.submit_errors++;
        return;
    }
    if (u.transfer_type == USBMON_ISOCHRONOUS) {
        counts.isochronous++;
        return;
    }
    const bool completion = u.event_type == 'C';
    const bool in = u.endpoint_number & 0x80;
    if (!completion)
        rewritten.erase(u.id); // the kernel reuses an id once its URB is done, even one not seen
    if (u.transfer_type == USBMON_CONTROL && !completion && u.setup_flag == 0) {
        const uint8_t *setup = bytes + offsetof(pcap_usb_header, setup); // little-endian, as sent
        const uint8_t type = setup[0], request = setup[1];
        const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
        if (type == TO_DEVICE && request == SET_CONFIGURATION) {
            rewritten[u.id] = -1;
            counts.set_configurations++;
            return;
        }
        if (type == TO_ENDPOINT && request == CLEAR_FEATURE && value == ENDPOINT_HALT) {
            const uint8_t endpoint = setup[4];
            rewritten[u.id] = endpoint;
            write_reset_pipe(out, h, u, false, endpoint);
            counts.written++;
            return;
        }
    }
    if (completion) {
        auto found = rewritten.find(u.id);
        if (found != rewritten.end()) {
            const int endpoint = found->second;
            rewritten.erase(found);
            if (endpoint >= 0) {
                write_reset_pipe(out, h, u, true, static_cast<uint8_t>(endpoint));
                counts.written++;
            }
            return;
        }
    }
    const uint8_t *data = bytes + header_size;
    const uint32_t captured = static_cast<uint32_t>(
        std::min<size_t>(u.data_flag == 0 ? u.data_len : 0, h.caplen - header_size));
    if (completion && usbd_status(u.status) == 0xC0008000)
        counts.unmapped++;
    if (u.transfer_type == USBMON_CONTROL && !completion) {
        // The setup packet, then the OUT data the submission carries.
        std::vector<uint8_t> setup_and_data(SETUP_SIZE + captured);
        if (u.setup_flag == 0) // the setup packet as it went on the wire, little-endian
            memcpy(setup_and_data.data(), bytes + offsetof(pcap_usb_header, setup), SETUP_SIZE);
        if (captured)
            memcpy(setup_and_data.data() + SETUP_SIZE, data, captured);
        const uint32_t out_len = in ? 0 : u.urb_len;
        write_packet(out, h, u, false, STAGE_SETUP, SETUP_SIZE + out_len, setup_and_data.data(),
                     SETUP_SIZE + captured);
    } else if (u.transfer_type == USBMON_CONTROL) {
        write_packet(out, h, u, true, STAGE_COMPLETE, in ? u.urb_len : 0, data, in ? captured : 0);
    } else {
        // Bulk and interrupt: the data travels with the submission when OUT, with the completion
        // when IN.
        const bool carries = completion == in;
        write_packet(out, h, u, completion, -1, carries ? u.urb_len : 0, data,
                     carries ? captured : 0);
    }
    counts.written++;
}

} // namespace

bool convert_file(const char *in_name, const char *out_name, Counts &counts, std::string &error) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *in = pcap_open_offline(in_name, errbuf);
    if (!in) {
        error = std::string("cannot read ") + in_name + ": " + errbuf;
        return false;
    }
    const int link = pcap_datalink(in);
    size_t header_size = 0;
    if (link == DLT_USB_LINUX)
        header_size = sizeof(pcap_usb_header);
    else if (link == DLT_USB_LINUX_MMAPPED)
        header_size = sizeof(pcap_usb_header_mmapped);
    else {
        error = std::string(in_name) + ": link type " + std::to_string(link) +
                " is not a usbmon recording (189 or 220)";
        pcap_close(in);
        return false;
    }
    pcap_t *dead = pcap_open_dead(LINKTYPE_USBPCAP, pcap_snapshot(in) + 64);
    pcap_dumper_t *out = dead ? pcap_dump_open(dead, out_name) : nullptr;
    if (!out) {
        error = std::string("cannot write ") + out_name + ": " +
                (dead ? pcap_geterr(dead) : "out of memory");
        if (dead)
            pcap_close(dead);
        pcap_close(in);
        return false;
    }
    pcap_pkthdr *h = nullptr;
    const u_char *bytes = nullptr;
    int got;
    Rewritten rewritten;
    while ((got = pcap_next_ex(in, &h, &bytes)) == 1) {
        if (h->caplen < header_size) {
            counts.cut_short++;
            continue;
        }
        convert(out, *h, bytes, header_size, rewritten, counts);
    }
    bool ok = got == PCAP_ERROR_BREAK;
    if (!ok)
        error = std::string("cannot read ") + in_name + ": " + pcap_geterr(in);
    if (pcap_dump_flush(out) != 0 || ferror(pcap_dump_file(out))) {
        if (ok)
            error = std::string("cannot write ") + out_name + ": " + strerror(errno);
        ok = false;
    }
    pcap_dump_close(out);
    pcap_close(dead);
    pcap_close(in);
    if (!ok)
        remove(out_name); // nothing half-written left behind
    return ok;
}

} // namespace usbpcap
