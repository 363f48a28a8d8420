// SPDX-License-Identifier: MIT
// The usbmon to USBPcap converter: the status table, and the packets it writes for a small
// recording made here (control IN and OUT, bulk OUT and IN, a cut-short IN, a failed submission,
// an isochronous event, SET_CONFIGURATION and a halt's clear as WinUSB makes them), field by field
// as USBPcap lays them out; other files refused.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "little_endian.h"
#include "usbpcap_convert.h"

namespace {

// Pairs a negative errno status as usbmon reports it with the 32-bit USBD status the converter
// must write in its place.
struct StatusCase {
    int32_t linux_status;
    uint32_t usbd;
};

// Several errno values share one USBD status: -ENOENT and -ECONNRESET give the same value, as do
// -ENODEV and -ESHUTDOWN, while 0 stays 0.
TEST(UsbpcapConvert, StatusTable) {
    const StatusCase cases[] = {
        {0, 0x00000000},           {-EPIPE, 0xC0000004},     {-ENOENT, 0xC0010000},
        {-ECONNRESET, 0xC0010000}, {-ENODEV, 0xC0007000},    {-ESHUTDOWN, 0xC0007000},
        {-EPROTO, 0xC0000011},     {-EOVERFLOW, 0xC000000C}, {-ETIMEDOUT, 0xC0006000},
        {-EREMOTEIO, 0x80000900},  {-EIO, 0xC0008000},
    };
    for (const StatusCase &c : cases)
        EXPECT_EQ(usbpcap::usbd_status(c.linux_status), c.usbd) << "status " << c.linux_status;
}

std::string temp_file(const char *name) {
    // The name is appended directly to gtest's TempDir, which ends with a separator, and the
    // prefix keeps these files apart from other tests' files.
    return testing::TempDir() + "usbpcap_convert_test_" + name;
}

// One usbmon event (link type 220) with DATA, of which CAPTURED bytes are present.
struct Event {
    // 'S' for a submission, 'C' for a completion, 'E' for a submission error, as usbmon marks
    // them.
    char type;
    // usbmon's transfer type: 0 isochronous, 2 control, 3 bulk in the recordings below.
    uint8_t transfer;
    // Endpoint number with 0x80 set for IN.
    uint8_t endpoint;
    int32_t status;
    uint32_t urb_len;
    std::vector<uint8_t> setup; // empty: none
    std::vector<uint8_t> data;
    uint32_t data_len; // what usbmon says is present (may exceed what the snapshot kept)
    uint64_t id = 0;   // 0: a new id for a submission, the last one's for a completion
};

void write_usbmon(const std::string &name, const std::vector<Event> &events) {
    // A dead handle with link type 220 lets libpcap write a usbmon file without a device; 262144
    // is only the snapshot length recorded in its header.
    pcap_t *dead = pcap_open_dead(DLT_USB_LINUX_MMAPPED, 262144);
    pcap_dumper_t *out = pcap_dump_open(dead, name.c_str());
    ASSERT_NE(out, nullptr);
    uint64_t id = 0xffff888000001000;
    int n = 0;
    for (const Event &e : events) {
        pcap_usb_header_mmapped u{};
        // The counter starts at the base and is bumped before use, so the first submission gets
        // base+1 and its completion reuses base+1. 'E' also takes a new id, so in
        // WritesUsbpcapLayout the error event gets base+9 and the isochronous submission base+10.
        u.id = e.id != 0 ? e.id : e.type == 'S' || e.type == 'E' ? ++id : id;
        u.event_type = static_cast<uint8_t>(e.type);
        u.transfer_type = e.transfer;
        u.endpoint_number = e.endpoint;
        u.device_address = 5;
        u.bus_id = 3;
        // usbmon marks a setup packet or data as present with 0 and as absent with a character.
        u.setup_flag = e.setup.empty() ? '-' : 0;
        u.data_flag = e.data_len ? 0 : '<';
        u.status = e.status;
        u.urb_len = e.urb_len;
        u.data_len = e.data_len;
        if (!e.setup.empty())
            memcpy(&u.s.setup, e.setup.data(), 8);
        // The record holds the header plus only the bytes kept, while h.len counts all of
        // data_len. For frame_head, caplen is sizeof u + 100 but len is sizeof u + 38456.
        std::vector<uint8_t> packet(sizeof u + e.data.size());
        memcpy(packet.data(), &u, sizeof u);
        if (!e.data.empty())
            memcpy(packet.data() + sizeof u, e.data.data(), e.data.size());
        pcap_pkthdr h{};
        h.ts.tv_sec = 1000;
        // One microsecond per event, from 1, so each converted packet's time tells which input
        // event it came from.
        h.ts.tv_usec = ++n;
        h.caplen = static_cast<bpf_u_int32>(packet.size());
        h.len = static_cast<bpf_u_int32>(sizeof u + e.data_len);
        pcap_dump(reinterpret_cast<u_char *>(out), &h, packet.data());
    }
    pcap_dump_close(out);
    pcap_close(dead);
}

// A written USBPcap packet, its pseudo-header's fields decoded.
struct Packet {
    // 28 for control transfers, which carry a stage byte, and 27 otherwise.
    uint16_t header_len;
    // The URB id carried over from usbmon, read as two little-endian 32-bit halves.
    uint64_t irp;
    uint32_t status;
    uint16_t function;
    uint8_t info, endpoint, transfer;
    uint16_t bus, device;
    uint32_t data_length;
    int stage; // -1: none
    std::vector<uint8_t> payload;
    uint32_t wire_length; // the pcap record's original length
    long usec;
};

uint32_t le(const uint8_t *p, int bytes) {
    // Reads `bytes` bytes least significant first, truncated to 32 bits.
    return static_cast<uint32_t>(little_endian::get(p, bytes));
}

// Checks for link type 249 and decodes each record's pseudo-header at fixed offsets. If the file
// cannot be opened, the test fails and an empty list comes back.
std::vector<Packet> read_usbpcap(const std::string &name) {
    std::vector<Packet> packets;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *in = pcap_open_offline(name.c_str(), errbuf);
    EXPECT_NE(in, nullptr) << errbuf;
    if (!in)
        return packets;
    EXPECT_EQ(pcap_datalink(in), 249);
    pcap_pkthdr *h;
    const u_char *b;
    while (pcap_next_ex(in, &h, &b) == 1) {
        Packet p{};
        p.header_len = static_cast<uint16_t>(le(b, 2));
        p.irp = le(b + 2, 4) | static_cast<uint64_t>(le(b + 6, 4)) << 32;
        p.status = le(b + 10, 4);
        p.function = static_cast<uint16_t>(le(b + 14, 2));
        p.info = b[16];
        p.bus = static_cast<uint16_t>(le(b + 17, 2));
        p.device = static_cast<uint16_t>(le(b + 19, 2));
        p.endpoint = b[21];
        p.transfer = b[22];
        p.data_length = le(b + 23, 4);
        // The stage byte exists only in the 28-byte header, at offset 27.
        p.stage = p.header_len == 28 ? b[27] : -1;
        // The payload is whatever follows the header up to the captured length, so a cut-short
        // packet yields only the kept bytes.
        p.payload.assign(b + p.header_len, b + h->caplen);
        p.wire_length = h->len;
        p.usec = static_cast<long>(h->ts.tv_usec);
        packets.push_back(p);
    }
    pcap_close(in);
    return packets;
}

TEST(UsbpcapConvert, WritesUsbpcapLayout) {
    const std::vector<uint8_t> get_device = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    const std::vector<uint8_t> set_config = {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> set_interface = {0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> clear_halt = {0x02, 0x01, 0x00, 0x00, 0x82, 0x00, 0x00, 0x00};
    // CLEAR_FEATURE of another feature than ENDPOINT_HALT stays a control transfer.
    const std::vector<uint8_t> clear_other = {0x02, 0x01, 0x01, 0x00, 0x82, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> descriptor(18, 0xDD);
    const std::vector<uint8_t> command = {0x6B, 0xB6, 0xB6, 0x6B};
    const std::vector<uint8_t> reply(16, 0x5A);
    const std::vector<uint8_t> frame_head(100, 0x1B); // 38456 on the wire, 100 kept
    const std::string in = temp_file("in.pcap"), out = temp_file("out.pcap");
    // 18 events with ids base+1 to base+10: 1 GET_DESCRIPTOR, 2 SET_CONFIGURATION, 3
    // SET_INTERFACE, 4 halt clear, 5 other clear, 6 bulk OUT, 7 bulk IN, 8 cut-short IN, 9 failed
    // submission, 10 isochronous. Three STALLed completions are included.
    write_usbmon(in, {
                         {'S', 2, 0x80, -EINPROGRESS, 18, get_device, {}, 0},
                         {'C', 2, 0x80, 0, 18, {}, descriptor, 18},
                         {'S', 2, 0x00, -EINPROGRESS, 0, set_config, {}, 0},
                         {'C', 2, 0x00, -EPIPE, 0, {}, {}, 0},
                         {'S', 2, 0x00, -EINPROGRESS, 0, set_interface, {}, 0},
                         {'C', 2, 0x00, -EPIPE, 0, {}, {}, 0},
                         {'S', 2, 0x00, -EINPROGRESS, 0, clear_halt, {}, 0},
                         {'C', 2, 0x00, -EPIPE, 0, {}, {}, 0},
                         {'S', 2, 0x00, -EINPROGRESS, 0, clear_other, {}, 0},
                         {'C', 2, 0x00, 0, 0, {}, {}, 0},
                         {'S', 3, 0x03, -EINPROGRESS, 4, {}, command, 4},
                         {'C', 3, 0x03, 0, 4, {}, {}, 0},
                         {'S', 3, 0x82, -EINPROGRESS, 4096, {}, {}, 0},
                         {'C', 3, 0x82, 0, 16, {}, reply, 16},
                         {'S', 3, 0x81, -EINPROGRESS, 70000, {}, {}, 0},
                         {'C', 3, 0x81, 0, 38456, {}, frame_head, 38456},
                         {'E', 3, 0x81, -ENODEV, 70000, {}, {}, 0},
                         {'S', 0, 0x84, -EINPROGRESS, 64, {}, {}, 0},
                     });
    usbpcap::Counts counts;
    std::string error;
    ASSERT_TRUE(usbpcap::convert_file(in.c_str(), out.c_str(), counts, error)) << error;
    // 18 events minus the SET_CONFIGURATION pair, the 'E' event and the isochronous submission
    // leaves 14 packets.
    EXPECT_EQ(counts.written, 14u);
    EXPECT_EQ(counts.submit_errors, 1u);
    EXPECT_EQ(counts.isochronous, 1u);
    EXPECT_EQ(counts.unmapped, 0u);
    EXPECT_EQ(counts.set_configurations, 1u);

    const std::vector<Packet> p = read_usbpcap(out);
    ASSERT_EQ(p.size(), 14u);
    struct Want {
        int transfer_number; // of the usbmon recording, from 1: its URB id
        uint16_t header_len;
        uint32_t status;
        uint16_t function;
        uint8_t info, endpoint, transfer;
        uint32_t data_length;
        int stage;
        std::vector<uint8_t> payload;
    };
    // info is 0 for a submission and 1 for a completion. A control submission carries the 8-byte
    // setup packet as its data, and its completion carries stage 3 with any IN data.
    const Want want[] = {
        {1, 28, 0, 0x0008, 0, 0x80, 2, 8, 0, get_device},  // setup stage: the setup packet
        {1, 28, 0, 0x0008, 1, 0x80, 2, 18, 3, descriptor}, // complete stage: the IN data
        // SET_CONFIGURATION (2) never reaches the wire under WinUSB.
        {3, 28, 0, 0x0008, 0, 0x00, 2, 8, 0, set_interface},
        {3, 28, 0xC0000004, 0x0008, 1, 0x00, 2, 0, 3, {}}, // STALL_PID
        // The halt's clear: WinUsb_ResetPipe, SYNC_RESET_PIPE_AND_CLEAR_STALL as IRP_INFO.
        {4, 27, 0, 0x001E, 0, 0x82, 0xFE, 0, -1, {}},
        {4, 27, 0xC0000004, 0x001E, 1, 0x82, 0xFE, 0, -1, {}},
        {5, 28, 0, 0x0008, 0, 0x00, 2, 8, 0, clear_other},
        {5, 28, 0, 0x0008, 1, 0x00, 2, 0, 3, {}},
        {6, 27, 0, 0x0009, 0, 0x03, 3, 4, -1, command}, // bulk OUT: data down
        {6, 27, 0, 0x0009, 1, 0x03, 3, 0, -1, {}},
        {7, 27, 0, 0x0009, 0, 0x82, 3, 0, -1, {}}, // bulk IN: data up
        {7, 27, 0, 0x0009, 1, 0x82, 3, 16, -1, reply},
        {8, 27, 0, 0x0009, 0, 0x81, 3, 0, -1, {}},
        {8, 27, 0, 0x0009, 1, 0x81, 3, 38456, -1, frame_head}, // cut short by the snapshot
    };
    for (size_t i = 0; i < p.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const Want &w = want[i];
        EXPECT_EQ(p[i].header_len, w.header_len);
        // Both packets of a transfer carry its URB id, so the submission and completion can be
        // paired.
        EXPECT_EQ(p[i].irp, 0xffff888000001000 + w.transfer_number); // the URB id, paired
        EXPECT_EQ(p[i].status, w.status);
        EXPECT_EQ(p[i].function, w.function);
        EXPECT_EQ(p[i].info, w.info);
        EXPECT_EQ(p[i].bus, 3);
        EXPECT_EQ(p[i].device, 5);
        EXPECT_EQ(p[i].endpoint, w.endpoint);
        EXPECT_EQ(p[i].transfer, w.transfer);
        EXPECT_EQ(p[i].data_length, w.data_length);
        EXPECT_EQ(p[i].stage, w.stage);
        EXPECT_EQ(p[i].payload, w.payload);
        // The recorded length counts all the data even when the payload was cut: for the last
        // packet, 27 + 38456 = 38483, with only 100 bytes present.
        EXPECT_EQ(p[i].wire_length, w.header_len + w.data_length);
        // The event's own time: the two packets left out came third and fourth.
        EXPECT_EQ(p[i].usec, static_cast<long>(i < 2 ? i + 1 : i + 3));
    }
    // Not reached if an ASSERT above failed, which leaves the files for inspection.
    remove(in.c_str());
    remove(out.c_str());
}

// A halt's clear whose completion the recording lost (it started or stopped in between): the next
// URB given the same id is written as itself.
TEST(UsbpcapConvert, AnIdReusedAfterALostCompletion) {
    // Clears the halt on endpoint 0x03, the same endpoint the bulk transfer then uses.
    const std::vector<uint8_t> clear_halt = {0x02, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> command = {0x6B, 0xB6, 0xB6, 0x6B};
    const uint64_t id = 0xffff888000002000;
    const std::string in = temp_file("reused.pcap"), out = temp_file("reused-out.pcap");
    // All three events share one id. The clear has no completion, so the bulk submission reuses
    // its id, and the completion must be matched to the bulk transfer.
    write_usbmon(in, {
                         {'S', 2, 0x00, -EINPROGRESS, 0, clear_halt, {}, 0, id},
                         {'S', 3, 0x03, -EINPROGRESS, 4, {}, command, 4, id},
                         {'C', 3, 0x03, 0, 4, {}, {}, 0, id},
                     });
    usbpcap::Counts counts;
    std::string error;
    ASSERT_TRUE(usbpcap::convert_file(in.c_str(), out.c_str(), counts, error)) << error;
    const std::vector<Packet> p = read_usbpcap(out);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].transfer, 0xFE);
    EXPECT_EQ(p[1].transfer, 3);
    // A completion paired with the stale reset would have come out with transfer 0xFE.
    EXPECT_EQ(p[2].transfer, 3) << "the bulk completion, not the lost reset's";
    EXPECT_EQ(p[2].endpoint, 0x03);
    EXPECT_EQ(p[2].info, 1);
    remove(in.c_str());
    remove(out.c_str());
}

TEST(UsbpcapConvert, RefusesWhatIsNoUsbmonRecording) {
    const std::string ethernet = temp_file("ethernet.pcap"), out = temp_file("refused.pcap");
    // An empty Ethernet capture: the link type alone must cause the refusal, before any packet is
    // read.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *d = pcap_dump_open(dead, ethernet.c_str());
    ASSERT_NE(d, nullptr);
    pcap_dump_close(d);
    pcap_close(dead);
    usbpcap::Counts counts;
    std::string error;
    EXPECT_FALSE(usbpcap::convert_file(ethernet.c_str(), out.c_str(), counts, error));
    EXPECT_EQ(error, ethernet + ": link type 1 is not a usbmon recording (189 or 220)");

    // The same path is overwritten with text that is no pcap file, so opening the file itself
    // fails.
    FILE *f = fopen(ethernet.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("not a capture", f);
    fclose(f);
    EXPECT_FALSE(usbpcap::convert_file(ethernet.c_str(), out.c_str(), counts, error));
    // rfind at position 0 checks the prefix only, since the text after it is libpcap's own
    // message.
    EXPECT_EQ(error.rfind("cannot read " + ethernet + ": ", 0), 0u) << error;
    // Checked after both refusals, so neither of them may have created the output file.
    FILE *written = fopen(out.c_str(), "rb");
    EXPECT_EQ(written, nullptr) << "nothing is written for a refused file";
    if (written)
        fclose(written);
    remove(ethernet.c_str());
}

} // namespace
