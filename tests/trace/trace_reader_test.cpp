// SPDX-License-Identifier: MIT
// The trace reader on recordings written through libpcap in each of the three USB link types, and
// on damaged and unrelated files: a refusal is one line naming the file, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "little_endian.h"
#include "trace_reader.h"

namespace {

using trace::Kind;
using trace::Status;
using trace::Trace;
using trace::Transfer;

// Builds a control transfer with a whole setup packet, with wValue, wIndex and wLength each
// little-endian. wLength is the data's size, and the endpoint is the direction bit of
// bmRequestType: 0x80 for an IN request and 0x00 for OUT.
Transfer control(uint64_t at, uint64_t took, uint8_t type, uint8_t request, uint16_t value,
                 uint16_t index, std::vector<uint8_t> data, Status status = Status::Ok,
                 int64_t raw = 0) {
    Transfer t;
    t.kind = Kind::Control;
    t.submit_us = at;
    t.complete_us = at + took;
    t.endpoint = type & 0x80;
    t.has_setup = true;
    const uint16_t w_length = static_cast<uint16_t>(data.size());
    const uint8_t setup[8] = {type,
                              request,
                              static_cast<uint8_t>(value),
                              static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(index),
                              static_cast<uint8_t>(index >> 8),
                              static_cast<uint8_t>(w_length),
                              static_cast<uint8_t>(w_length >> 8)};
    std::copy(setup, setup + 8, t.setup);
    // The moved length and the requested length both equal wLength, so each control transfer built
    // here moves all it asked for.
    t.length = t.requested = w_length;
    t.data = std::move(data);
    t.status = status;
    t.raw_status = raw;
    return t;
}

// Builds a transfer whose kind is left at the Transfer default, which the listing below names
// bulk; callers change kind for interrupt or isochronous transfers.
Transfer bulk(uint64_t at, uint64_t took, uint8_t endpoint, std::vector<uint8_t> data,
              Status status = Status::Ok, int64_t raw = 0) {
    Transfer t;
    t.submit_us = at;
    t.complete_us = at + took;
    t.endpoint = endpoint;
    t.length = static_cast<uint32_t>(data.size());
    // An IN read asks for 65536 bytes and may get fewer; an OUT packet asks for exactly what it
    // sends.
    t.requested = endpoint & 0x80 ? 65536 : t.length;
    t.data = std::move(data);
    t.status = status;
    t.raw_status = raw;
    return t;
}

// A standard 18-byte device descriptor: USB 2.00, class 0xff, bMaxPacketSize0 64, the vendor
// little-endian in bytes 8 and 9, product 0x0001, and one configuration.
std::vector<uint8_t> device_descriptor(uint16_t vendor) {
    return {18,
            1,
            0,
            2,
            0xff,
            0,
            0,
            64,
            static_cast<uint8_t>(vendor),
            static_cast<uint8_t>(vendor >> 8),
            1,
            0,
            0,
            1,
            0,
            0,
            0,
            1};
}

// A short run as the camera sees one: its descriptor asked, configuration, a command and its
// reply, a frame, a stalled clear and a read the host gave up on.
Trace camera_run(uint16_t vendor = 0x833C, uint8_t address = 5) {
    Trace t;
    t.bus = 3;
    t.address = address;
    // A frame of 38456 bytes, each byte the low byte of its index times 7, so that bytes shifted
    // or cut show up in comparisons.
    std::vector<uint8_t> frame(38456);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<uint8_t>(i * 7);
    // The raw statuses are usbmon's negative errno values: -32 reads as stall and -2 as cancelled,
    // as the status cases below check.
    t.transfers = {
        control(0, 120, 0x80, 6, 0x0100, 0, device_descriptor(vendor)),
        control(1000, 90, 0x00, 9, 2, 0, {}),
        bulk(2000, 60, 0x03, std::vector<uint8_t>(16, 0x73)),
        bulk(2100, 400, 0x82, std::vector<uint8_t>(16, 0xA5)),
        bulk(3000, 33000, 0x81, frame),
        control(40000, 5000000, 0x02, 1, 0, 0x81, {}, Status::Stall, -32),
        bulk(5100000, 1000000, 0x81, {}, Status::Cancelled, -2),
    };
    return t;
}

// Reads from memory under the name run.pcap, which every expected error message begins with; ok
// says whether the read succeeded.
Trace read_back(const std::vector<uint8_t> &bytes, std::string &error, bool &ok) {
    Trace t;
    ok = trace::read_memory(bytes.data(), bytes.size(), "run.pcap", t, error);
    return t;
}

// One line per transfer: kind, endpoint, status and data length. A control transfer's endpoint is
// its direction bit, so SET_CONFIGURATION and the clear-halt both show 0x00.
const char *const camera_run_listing = "control 0x80 ok 18\n"
                                       "control 0x00 ok 0\n"
                                       "bulk 0x03 ok 16\n"
                                       "bulk 0x82 ok 16\n"
                                       "bulk 0x81 ok 38456\n"
                                       "control 0x00 stall 0\n"
                                       "bulk 0x81 cancelled 0\n";

// For each USB link type, a camera run written by encode and read back gives the same listing,
// data and times.
TEST(TraceReader, ReadsEachLinkTypeAsWritten) {
    for (int link : {trace::LINK_USB_LINUX, trace::LINK_USB_LINUX_MMAPPED, trace::LINK_USBPCAP}) {
        SCOPED_TRACE(link);
        const Trace run = camera_run();
        std::string error;
        bool ok = false;
        Trace t = read_back(trace::encode(run, link), error, ok);
        ASSERT_TRUE(ok) << error;
        // The header line names the bus, address and link the file was written with.
        EXPECT_EQ(trace::listing(t), "# camera: bus 3 address 5 link " + std::to_string(link) +
                                         "\n" + camera_run_listing);
        ASSERT_EQ(t.transfers.size(), run.transfers.size());
        for (size_t i = 0; i < run.transfers.size(); i++) {
            EXPECT_EQ(t.transfers[i].data, run.transfers[i].data) << i;
            EXPECT_EQ(t.transfers[i].submit_us, run.transfers[i].submit_us) << i;
            EXPECT_EQ(t.transfers[i].complete_us, run.transfers[i].complete_us) << i;
        }
        // index() of the clear-halt is its wIndex, the endpoint it cleared.
        EXPECT_EQ(t.transfers[5].index(), 0x81);
        // The device descriptor is taken from the data of the GET_DESCRIPTOR control.
        EXPECT_EQ(t.device_descriptor, device_descriptor(0x833C));
    }
}

TEST(TraceReader, KeepsTheLengthsWhereTheSnapshotCutTheData) {
    std::string error;
    bool ok = false;
    // A snapshot length of 64 keeps at most 64 bytes per packet: the frame's data is cut to 64,
    // but its length stays the recorded 38456.
    Trace t = read_back(trace::encode(camera_run(), trace::LINK_USB_LINUX_MMAPPED, 64), error, ok);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(t.transfers[4].length, 38456u);
    EXPECT_EQ(t.transfers[4].data.size(), 64u);
}

// USBPcap's isochronous header holds the start frame, the packet count, the error count and a
// descriptor per packet (51 bytes for one, which tshark requires); a pipe reset is an IRP_INFO
// packet of the base header alone. Both written so and read back.
TEST(TraceReader, WritesUsbpcapIsochronousAndPipeResetHeaders) {
    // Two transfers are appended to the camera run, at indices 7 and 8: an isochronous read of 192
    // bytes, and an IRP_INFO pipe reset of endpoint 0x82 with no data.
    Trace run = camera_run();
    Transfer iso = bulk(6200000, 1000, 0x81, std::vector<uint8_t>(192, 0x11));
    iso.kind = Kind::Isochronous;
    Transfer reset;
    reset.kind = Kind::IrpInfo;
    reset.endpoint = 0x82;
    reset.function = trace::URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    reset.submit_us = 6300000;
    reset.complete_us = 6300100;
    run.transfers.push_back(iso);
    run.transfers.push_back(reset);
    const std::vector<uint8_t> bytes = trace::encode(run, trace::LINK_USBPCAP);
    const size_t end = bytes.size();
    // The last four packets: the isochronous submission and completion, the reset's two.
    std::vector<size_t> header_lengths;
    // Walks the pcap records after the 24-byte global header. Each record has a 16-byte header
    // with caplen at offset 8, and its data starts with USBPcap's header length in two bytes.
    for (size_t at = 24; at + 16 <= end;) {
        // Only the low three bytes of caplen are read, which is enough for any packet under 16
        // MiB.
        const size_t caplen = bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16;
        header_lengths.push_back(bytes[at + 16] | bytes[at + 17] << 8);
        at += 16 + caplen;
    }
    ASSERT_GE(header_lengths.size(), 4u);
    // 51 bytes for each isochronous packet, and 27 for each half of the reset, which is the base
    // header alone.
    EXPECT_EQ(std::vector<size_t>(header_lengths.end() - 4, header_lengths.end()),
              (std::vector<size_t>{51, 51, 27, 27}));
    std::string error;
    bool ok = false;
    Trace t = read_back(bytes, error, ok);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(t.transfers.size(), run.transfers.size());
    // The isochronous data survives the round trip, and the reset reads back as clearing endpoint
    // 0x82.
    EXPECT_EQ(t.transfers[7].data, iso.data);
    EXPECT_EQ(trace::cleared_endpoint(t.transfers[8]), 0x82);
    EXPECT_EQ(trace::listing(t).substr(trace::listing(t).rfind("isochronous")),
              "isochronous 0x81 ok 192\nirp_info 0x82 ok 0\n");
}

// Raw statuses on usbmon (220) and USBPcap (249), each with the word the listing gives it. A code
// without a word prints as error: followed by the raw value, in decimal for usbmon and in hex for
// USBPcap.
TEST(TraceReader, StatusesAsTheListingNamesThem) {
    struct Case {
        int link;
        int64_t raw;
        const char *text;
    } cases[] = {
        {220, 0, "ok"},
        {220, -32, "stall"},
        {220, -2, "cancelled"},
        {220, -104, "cancelled"},
        {220, -19, "gone"},
        {220, -108, "gone"},
        {220, -71, "gone"},
        {220, -75, "overflow"},
        {220, -110, "error:-110"},
        {249, 0xC0000004, "stall"},
        {249, 0xC0010000, "cancelled"},
        {249, 0xC000000C, "overflow"},
        {249, 0xC0000030, "error:0xC0000030"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Trace run = camera_run();
        run.link = c.link;
        // The frame read at index 4 carries the raw status under test.
        run.transfers[4].raw_status = c.raw;
        run.transfers[4].status = Status::Error; // the writer keeps the raw status of its own link
        std::string error;
        bool ok = false;
        Trace t = read_back(trace::encode(run, c.link), error, ok);
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(trace::status_text(t.transfers[4], c.link), c.text);
    }
}

// Without the GET_DESCRIPTOR at the start, the reader finds the camera by its endpoints: address 5
// still, the six remaining transfers, and no descriptor.
TEST(TraceReader, RecordingStartedAfterEnumerationFindsTheCameraByItsEndpoints) {
    Trace late = camera_run();
    late.transfers.erase(late.transfers.begin());
    std::string error;
    bool ok = false;
    Trace t = read_back(trace::encode(late, 220), error, ok);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(t.address, 5);
    EXPECT_EQ(t.transfers.size(), 6u);
    EXPECT_TRUE(t.device_descriptor.empty());
}

// Reads four little-endian bytes at an offset.
uint32_t get32(const std::vector<uint8_t> &bytes, size_t at) {
    return little_endian::get32(bytes.data() + at);
}

// The packet records of a pcap file (each its 16-byte header and its data), in the file's order.
std::vector<std::vector<uint8_t>> packet_records(const std::vector<uint8_t> &file) {
    std::vector<std::vector<uint8_t>> records;
    // The pcap global header takes the first 24 bytes, and each record's captured length is at
    // offset 8 of its header. The walk stops when fewer than 16 bytes are left.
    for (size_t at = 24; at + 16 <= file.size();) {
        const size_t end = at + 16 + get32(file, at + 8);
        records.emplace_back(file.begin() + static_cast<long>(at),
                             file.begin() + static_cast<long>(end));
        at = end;
    }
    return records;
}

std::vector<uint8_t> concat_devices(const std::vector<Trace> &devices) {
    // One file of several devices: the packets of each, written with its own address, merged.
    Trace all;
    all.bus = 3;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> packets;
    for (const Trace &d : devices) {
        std::vector<uint8_t> one = trace::encode(d, 220);
        // The 24-byte file header is kept from the first device only; every device is encoded with
        // link 220.
        if (bytes.empty())
            bytes.assign(one.begin(), one.begin() + 24); // the file header
        for (std::vector<uint8_t> &record : packet_records(one)) {
            // A record's time in µs: the seconds at offset 0 times 1000000, plus the microseconds
            // at offset 4.
            const uint64_t us = uint64_t{get32(record, 0)} * 1000000 + get32(record, 4);
            packets.push_back({us, std::move(record)});
        }
    }
    // A stable sort by time keeps each device's packets in their own order and puts an earlier
    // device's packets first when times are equal.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    for (const auto &p : packets)
        bytes.insert(bytes.end(), p.second.begin(), p.second.end());
    return bytes;
}

// Two cameras at once are refused, with both named. A foreign vendor on the camera's endpoints is
// named. A file holding only the hub names what the reader looked for. A camera among other
// devices is read alone.
TEST(TraceReader, RefusesWhatIsNotOneCamera) {
    Trace camera = camera_run();
    Trace second = camera_run(0x833C, 9);
    Trace foreign = camera_run(0x0781, 6);
    Trace hub;
    hub.bus = 3;
    hub.address = 1;
    // The hub's one transfer is an interrupt transfer on 0x81, not a bulk one.
    Transfer status = bulk(0, 10, 0x81, {0x02});
    status.kind = Kind::Interrupt;
    hub.transfers = {status};
    struct Case {
        const char *what;
        std::vector<Trace> devices;
        const char *error;
    } cases[] = {
        {"two cameras",
         {camera, second},
         "run.pcap: 2 cameras in it at once (bus 3 address 5, bus 3 "
         "address 9): record one at a time"},
        {"another vendor",
         {foreign, hub},
         "run.pcap: no camera in it: the device using its "
         "endpoints is vendor 0x0781 at bus 3 address 6"},
        {"no camera",
         {hub},
         "run.pcap: no camera in it (no device of vendor 0x833c, none using "
         "bulk endpoints 0x03, 0x81 and 0x82)"},
        {"camera among others", {foreign, camera, hub}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        bool ok = false;
        Trace t = read_back(concat_devices(c.devices), error, ok);
        // An empty expected error means the read must succeed.
        EXPECT_EQ(ok, c.error[0] == '\0');
        EXPECT_EQ(error, c.error);
        if (ok) {
            EXPECT_EQ(t.address, 5);
            // Only the camera's transfers are kept, not those of the devices around it.
            EXPECT_EQ(t.transfers.size(), camera.transfers.size());
        }
    }
}

// Writes v as four little-endian bytes at an offset.
void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t v) {
    little_endian::put(bytes.data() + at, v, 4);
}

// The packet records of a pcap file in the opposite order: every completion before its submission.
std::vector<uint8_t> packets_reversed(const std::vector<uint8_t> &file) {
    const std::vector<std::vector<uint8_t>> records = packet_records(file);
    // The 24-byte global header is copied unchanged.
    std::vector<uint8_t> out(file.begin(), file.begin() + 24);
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        out.insert(out.end(), r->begin(), r->end());
    return out;
}

// Each damaged or foreign file gives one line that starts with run.pcap. A null expected error
// stands for libpcap's own message, which is checked only by its prefix.
TEST(TraceReader, RefusesDamagedFilesWithOneLineNamingThem) {
    const std::vector<uint8_t> good = trace::encode(camera_run(), 220);
    const size_t first = 24; // the first packet record
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *error;
    };
    std::vector<Case> cases;
    // An empty file, text, a header with no packets, packets reversed so that all 7 completions
    // come before their submissions, and a file cut 100 bytes in, inside the first packet.
    cases.push_back({"empty", {}, "run.pcap: empty file"});
    cases.push_back({"text", std::vector<uint8_t>(40, 'x'), "run.pcap: unknown file format"});
    cases.push_back(
        {"header only", {good.begin(), good.begin() + 24}, "run.pcap: no USB transfers in it"});
    cases.push_back({"packets in reverse", packets_reversed(good),
                     "run.pcap: no whole USB transfer in it: 7 completions without their "
                     "submission before them (packets out of time order: reordercap sorts them)"});
    cases.push_back({"cut in a packet",
                     {good.begin(), good.begin() + 100},
                     "run.pcap: no USB transfers in it (the file ends in packet 1, cut short)"});
    std::vector<uint8_t> ethernet = good;
    // Offset 20 of the global header is the link type, and type 1 is refused as not USB.
    put32(ethernet, 20, 1);
    cases.push_back({"ethernet", ethernet,
                     "run.pcap: link type 1 (EN10MB) is not a USB recording (189 or 220 from "
                     "usbmon, 249 from USBPcap)"});
    // The first packet is cut to 20 bytes of data, with its captured and original lengths (offsets
    // 8 and 12 of the record header) set to 20, short of usbmon's 64-byte header.
    std::vector<uint8_t> short_header(good.begin(), good.begin() + first + 16 + 20);
    put32(short_header, first + 8, 20);
    put32(short_header, first + 12, 20);
    cases.push_back({"usbmon header cut", short_header,
                     "run.pcap: packet 1: usbmon header cut short (20 of 64 bytes)"});
    std::vector<uint8_t> event = good;
    // Offset 8 of the usbmon header is the event type, and 'Z' (90) is none of usbmon's.
    event[first + 16 + 8] = 'Z';
    cases.push_back({"unknown event", event, "run.pcap: packet 1: unknown usbmon event type 90"});
    std::vector<uint8_t> huge = good;
    // libpcap itself refuses a captured length of 0x7fffffff.
    put32(huge, first + 8, 0x7fffffff);
    cases.push_back({"oversized packet", huge, nullptr});
    // A data length far beyond the packet: only the captured bytes are read.
    std::vector<uint8_t> lying = good;
    // Offset 36 of the first usbmon header is its data length. The reader goes by the bytes
    // actually in the packet and succeeds.
    put32(lying, first + 16 + 36, 0x7fffffff);
    cases.push_back({"lying data length", lying, ""});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        bool ok = false;
        read_back(c.bytes, error, ok);
        if (c.error == nullptr) { // libpcap's own words
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.rfind("run.pcap: packet 1: ", 0), 0u) << error;
        } else {
            EXPECT_EQ(ok, c.error[0] == '\0') << error;
            EXPECT_EQ(error, c.error);
        }
        // Whatever the outcome, the error never spans more than one line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// For each link type, every 7th prefix of a file written with a 64-byte snapshot is read, and any
// refusal must still name the file.
TEST(TraceReader, EveryCutOfAFileIsReadOrRefusedWithoutHarm) {
    for (int link : {189, 220, 249}) {
        const std::vector<uint8_t> good = trace::encode(camera_run(), link, 64);
        // The sizes are 1, 8, 15 and so on, up to the whole file less at most 7 bytes.
        for (size_t size = 1; size < good.size(); size += 7) {
            std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(size));
            std::string error;
            bool ok = false;
            read_back(cut, error, ok);
            if (!ok) {
                EXPECT_EQ(error.rfind("run.pcap: ", 0), 0u) << error;
            }
        }
    }
}

TEST(TraceReader, FileThatIsMissingIsNamed) {
    Trace t;
    std::string error;
    EXPECT_FALSE(trace::read_file("/nonexistent/run.pcap", t, error));
    // The path is followed by the system's message for a missing file.
    EXPECT_EQ(error, "/nonexistent/run.pcap: No such file or directory");
}

} // namespace

namespace {

// pcapng, as Wireshark and dumpcap write by default (this file: the kept full run, converted by
// editcap): the same transfers as the pcap it came from.
TEST(TraceReader, ReadsPcapngAsPcap) {
    // The pcapng copy must read as the pcap it was converted from: the same listing, 73 transfers,
    // and the same data and completion times.
    trace::Trace from_pcap, from_pcapng;
    std::string error;
    ASSERT_TRUE(trace::read_file(TRACES_DIR "/full-run.pcap", from_pcap, error)) << error;
    ASSERT_TRUE(trace::read_file(TRACE_TESTS_DIR "/full-run.pcapng", from_pcapng, error)) << error;
    EXPECT_EQ(trace::listing(from_pcapng), trace::listing(from_pcap));
    ASSERT_EQ(from_pcapng.transfers.size(), 73u);
    for (size_t i = 0; i < from_pcap.transfers.size(); i++) {
        EXPECT_EQ(from_pcapng.transfers[i].data, from_pcap.transfers[i].data) << i;
        EXPECT_EQ(from_pcapng.transfers[i].complete_us, from_pcap.transfers[i].complete_us) << i;
    }
}

} // namespace
