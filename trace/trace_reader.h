// SPDX-License-Identifier: MIT
// A recording of USB traffic (pcap or pcapng, capture_file.h) as the camera's transfers: Linux
// usbmon (link types 189 and 220) and Windows USBPcap (249). Each transfer is a submission paired
// with its completion, in the order of the completions; what the file says of lengths is checked
// against the bytes it actually holds, so a damaged or hostile file is refused with one line,
// never read beyond its end. Only the camera's transfers are kept as the file streams: another
// device's are counted and let go once it shows it is not the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace trace {

constexpr int LINK_USB_LINUX = 189;
constexpr int LINK_USB_LINUX_MMAPPED = 220;
constexpr int LINK_USBPCAP = 249;
constexpr uint16_t CAMERA_VENDOR = 0x833C;
// A whole run of the tool is about 2 MB; a camera that moved far more is not a recording of one
// run.
constexpr size_t MAX_TRANSFER_BYTES = 256u << 20;
// USBPcap's URB function of a pipe reset: what Windows (WinUSB_ResetPipe, libusb's clear-halt)
// sends for a halt's clear, written as an IRP_INFO packet.
constexpr uint16_t URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;

// As usbmon and USBPcap number them; IrpInfo is USBPcap's 0xFE, a request on a pipe (abort, reset)
// that moves no data.
enum class Kind : uint8_t { Isochronous, Interrupt, Control, Bulk, IrpInfo };
enum class Status : uint8_t { Ok, Stall, Cancelled, Gone, Overflow, Error };

struct Transfer {
    uint64_t submit_us = 0;   // from the first packet of the file
    uint64_t complete_us = 0; // likewise
    Kind kind = Kind::Bulk;
    uint8_t endpoint = 0; // with its direction bit; a control transfer: 0x80 when its data is IN
    bool has_setup = false;
    uint8_t setup[8] = {};
    Status status = Status::Ok;
    int64_t raw_status = 0;    // usbmon: a negative errno; USBPcap: the USBD_STATUS
    uint16_t function = 0;     // USBPcap's URB function, for an IrpInfo
    uint32_t length = 0;       // the bytes the transfer moved (IN: completion; OUT: submission)
    uint32_t requested = 0;    // IN: the bytes the host asked for, when the recording says
    std::vector<uint8_t> data; // those bytes as far as the file holds them (a snapshot may cut)

    bool in() const { return (endpoint & 0x80) != 0; }
    // A control request's fields from its setup packet.
    uint8_t request() const { return setup[1]; }
    uint16_t value() const { return static_cast<uint16_t>(setup[2] | setup[3] << 8); }
    uint16_t index() const { return static_cast<uint16_t>(setup[4] | setup[5] << 8); }
    // Fewer bytes held than moved: the snap length (or a trimmed copy) cut them.
    bool cut() const { return data.size() < length; }
};

// The endpoint whose halt `x` clears: a CLEAR_FEATURE(ENDPOINT_HALT), or on Windows the pipe reset
// WinUSB sends instead; -1 for any other transfer.
int cleared_endpoint(const Transfer &x);

struct Trace {
    int link = 0;         // of the camera's interface
    uint32_t snaplen = 0; // likewise; 0: none
    uint16_t bus = 0;
    uint8_t address = 0;
    // The camera's device descriptor, when the recording saw the host ask for it (18 bytes).
    std::vector<uint8_t> device_descriptor;
    // Its configuration descriptor (the whole set, wTotalLength), when the recording saw it.
    std::vector<uint8_t> config_descriptor;
    std::vector<Transfer> transfers; // the camera's, in the order of their completions
    // The file ends inside this packet (its writer was stopped, the disk filled): what comes
    // before is read, nothing after it is known. 0: the file is whole.
    size_t cut_at_packet = 0;
    // The camera's first and last packets, as Wireshark numbers them.
    size_t first_packet = 0, last_packet = 0;
};

// Reads `path`. On failure returns false and sets `error` to one line: "PATH: what is wrong".
// A file cut short is read up to the cut (Trace::cut_at_packet).
bool read_file(const std::string &path, Trace &out, std::string &error);
// The same for a file held in memory; `name` stands for the file in `error`.
bool read_memory(const uint8_t *data, size_t size, const std::string &name, Trace &out,
                 std::string &error);

// The listing trace_list prints: "# camera: bus B address A link L", then "KIND EP STATUS LENGTH"
// per transfer (KIND: isochronous, interrupt, control, bulk, irp_info).
std::string listing(const Trace &t);
const char *kind_name(Kind kind);
// "ok", "stall", ..., or "error:N" (usbmon: the errno; USBPcap: the USBD_STATUS as 0x%08X).
std::string status_text(const Transfer &t, int link);

} // namespace trace

namespace trace {

// Writes `t`'s transfers as a recording of link type `link` (189, 220 or 249): each transfer a
// submission and its completion, at their times. `keep` bounds the data bytes each packet holds
// (as a snapshot length does): the lengths stay those the transfers moved. The trimmed traces of
// kept regression cases, the tests' traces and the fuzz seeds are written this way.
bool write_file(const std::string &path, const Trace &t, int link, std::string &error,
                size_t keep = SIZE_MAX);
std::vector<uint8_t> encode(const Trace &t, int link, size_t keep = SIZE_MAX);

} // namespace trace
