// SPDX-License-Identifier: MIT
// The reader's table of odd and damaged recordings: each row is a shape a user's recording takes,
// made from the real stack's recording of a whole run (traces/full-run.pcap, usbmon) or its
// conversion to USBPcap, byte by byte as the formats lay them out: usbmon's header (captured and
// URB lengths), USBPcap's packet header and its transfer types, pcap's and pcapng's framing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <libusb.h>

#include "little_endian.h"
#include "recorded_camera.h"
#include "test_files.h"
#include "trace_reader.h"
#include "usbpcap_convert.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t get(const Bytes &b, size_t at, int n) {
    return static_cast<uint32_t>(little_endian::get(b.data() + at, n));
}

void put(Bytes &b, size_t at, uint64_t v, int n) {
    little_endian::put(b.data() + at, v, n);
}

// A little-endian microsecond pcap: its header and its packets.
struct Pcap {
    Bytes header;
    struct Record {
        uint64_t us;
        uint32_t len;
        Bytes data;
    };
    std::vector<Record> records;

    explicit Pcap(const Bytes &file) : header(file.begin(), file.begin() + 24) {
        for (size_t at = 24; at + 16 <= file.size();) {
            const uint32_t caplen = get(file, at + 8, 4);
            records.push_back({uint64_t{get(file, at, 4)} * 1000000 + get(file, at + 4, 4),
                               get(file, at + 12, 4),
                               Bytes(file.begin() + static_cast<long>(at + 16),
                                     file.begin() + static_cast<long>(at + 16 + caplen))});
            at += 16 + caplen;
        }
    }
    Bytes bytes() const {
        Bytes out = header;
        for (const Record &r : records) {
            Bytes h(16);
            put(h, 0, r.us / 1000000, 4);
            put(h, 4, r.us % 1000000, 4);
            put(h, 8, r.data.size(), 4);
            put(h, 12, std::max<size_t>(r.len, r.data.size()), 4);
            out.insert(out.end(), h.begin(), h.end());
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
        return out;
    }
};

// usbmon's memory-mapped header (link type 220), little-endian as recorded here.
constexpr size_t MON_ID = 0, MON_EVENT = 8, MON_ENDPOINT = 10, MON_ADDRESS = 11, MON_URB_LEN = 32,
                 MON_DATA_LEN = 36, MON_SETUP = 40, MON_HEADER = 64;

Bytes full_run() {
    return test_files::read_file(TRACES_DIR "/full-run.pcap");
}

Bytes full_run_usbpcap() {
    const std::string out = testing::TempDir() + "full-run.usbpcap.pcap";
    usbpcap::Counts counts;
    std::string error;
    EXPECT_TRUE(usbpcap::convert_file(TRACES_DIR "/full-run.pcap", out.c_str(), counts, error))
        << error;
    Bytes bytes = test_files::read_file(out);
    std::remove(out.c_str());
    return bytes;
}

std::string listing_of(const Bytes &file) {
    trace::Trace t;
    std::string error;
    EXPECT_TRUE(trace::read_memory(file.data(), file.size(), "run.pcap", t, error)) << error;
    std::string text = trace::listing(t);
    return text.substr(text.find('\n') + 1); // the transfers, not where the camera was
}

std::vector<std::string> actions_of(const trace::Trace &t) {
    std::vector<std::string> out;
    for (const trace::HostAction &a : trace::host_actions(t))
        out.push_back(a.text);
    return out;
}

// USBPcap with a URB function it does not decode (UNKNOWN, on completion only) among the packets.
Bytes with_an_unknown_packet(const Bytes &file) {
    Pcap p(file);
    Pcap::Record unknown = p.records.back();
    unknown.data.assign(27, 0);
    put(unknown.data, 0, 27, 2);
    put(unknown.data, 2, 0x1234, 8);
    put(unknown.data, 14, 0x0017, 2); // URB_FUNCTION_VENDOR_DEVICE, say
    unknown.data[16] = 1;
    unknown.data[22] = 0xFF;
    unknown.len = 27;
    p.records.insert(p.records.begin() + 20, unknown);
    return p.bytes();
}

// usbmon: Linux reads the device descriptor at address 0 before it gives the camera its address.
Bytes enumerated_at_address_0(const Bytes &file) {
    Pcap p(file);
    for (Pcap::Record &r : p.records)
        r.us += 50000;
    std::vector<Pcap::Record> first(p.records.begin(), p.records.begin() + 2);
    for (Pcap::Record &r : first) {
        r.us -= 20000;
        r.data[MON_ADDRESS] = 0;
        put(r.data, MON_ID, get(r.data, MON_ID, 4) ^ 0x100, 4);
    }
    p.records.insert(p.records.begin(), first.begin(), first.end());
    return p.bytes();
}

// The camera at another address from `from` on, later by `later_us`.
std::vector<Pcap::Record> moved(const std::vector<Pcap::Record> &records, uint8_t address,
                                uint64_t later_us) {
    std::vector<Pcap::Record> out = records;
    for (Pcap::Record &r : out) {
        r.us += later_us;
        r.data[MON_ADDRESS] = address;
        put(r.data, MON_ID, get(r.data, MON_ID, 4) ^ 0x200, 4);
    }
    return out;
}

// The camera unplugged and plugged in again: its enumeration at its first address, then
// `whole_twice` ? the whole run again : the run, at the next address.
Bytes plugged_in_again(const Bytes &file, bool whole_twice, bool enumerated = true) {
    Pcap p(file);
    const uint8_t address = p.records[0].data[MON_ADDRESS];
    std::vector<Pcap::Record> second =
        moved(p.records, static_cast<uint8_t>(address + 1), 60000000);
    // Its enumeration: the device descriptor read at address 0 first.
    const std::vector<Pcap::Record> at_0 = moved({p.records[0], p.records[1]}, 0, 59000000);
    if (enumerated)
        second.insert(second.begin(), at_0.begin(), at_0.end());
    if (!whole_twice)
        p.records.resize(6); // the descriptors libpcap read as it opened usbmon
    p.records.insert(p.records.end(), second.begin(), second.end());
    return p.bytes();
}

// Another device on the bus (usbmon0 records every bus), moving far more data than the camera.
Bytes beside_a_disk(const Bytes &file) {
    Pcap p(file);
    std::vector<Pcap::Record> disk;
    for (const Pcap::Record &r : p.records) {
        Pcap::Record d = r;
        d.data[MON_ADDRESS] = 7;
        put(d.data, MON_ID, get(d.data, MON_ID, 4) ^ 0x300, 4);
        if (d.data[MON_ENDPOINT] == 0x03)
            d.data[MON_ENDPOINT] = 0x02; // a disk's bulk OUT
        if (d.data.size() >= MON_HEADER + 18 && get(d.data, MON_DATA_LEN, 4) == 18)
            put(d.data, MON_HEADER + 8, 0x0781, 2); // its vendor
        disk.push_back(d);
    }
    std::vector<Pcap::Record> all;
    std::merge(p.records.begin(), p.records.end(), disk.begin(), disk.end(),
               std::back_inserter(all),
               [](const Pcap::Record &a, const Pcap::Record &b) { return a.us < b.us; });
    p.records = all;
    return p.bytes();
}

// A pcapng of two interfaces, as Wireshark writes usbmon and an Ethernet card together: the
// Ethernet one first, with its own link type and snap length.
Bytes with_an_ethernet_interface(const Bytes &file) {
    Pcap p(file);
    Bytes out;
    auto block = [&](uint32_t type, const Bytes &body) {
        Bytes b(8);
        put(b, 0, type, 4);
        const size_t padded = (body.size() + 3) & ~size_t{3};
        put(b, 4, 12 + padded, 4);
        b.insert(b.end(), body.begin(), body.end());
        b.resize(8 + padded + 4);
        put(b, 8 + padded, 12 + padded, 4);
        out.insert(out.end(), b.begin(), b.end());
    };
    Bytes shb(16);
    put(shb, 0, 0x1A2B3C4D, 4);
    put(shb, 4, 1, 2);
    put(shb, 8, ~uint64_t{0}, 8);
    block(0x0A0D0D0A, shb);
    Bytes ethernet(8), usb(8);
    put(ethernet, 0, 1, 2);
    put(ethernet, 4, 65535, 4);
    block(1, ethernet);
    put(usb, 0, 220, 2);
    put(usb, 4, 245824, 4);
    block(1, usb);
    auto packet = [&](uint32_t interface, uint64_t us, const Bytes &data) {
        Bytes b(20);
        put(b, 0, interface, 4);
        put(b, 4, us >> 32, 4);
        put(b, 8, us, 4);
        put(b, 12, data.size(), 4);
        put(b, 16, data.size(), 4);
        b.insert(b.end(), data.begin(), data.end());
        block(6, b);
    };
    packet(0, p.records[0].us, Bytes(60, 0xEE));
    for (const Pcap::Record &r : p.records)
        packet(1, r.us, r.data);
    return out;
}

// The writer stopped in the middle of a packet: the file ends inside packet `packet`'s data.
Bytes cut_in_packet(const Bytes &file, size_t packet) {
    Pcap p(file);
    p.records.resize(packet);
    Bytes bytes = p.bytes();
    bytes.resize(bytes.size() - p.records.back().data.size() / 2);
    return bytes;
}

// tcpdump -s SNAP: each packet and usbmon's captured length cut to it.
Bytes snap_length(const Bytes &file, uint32_t snap) {
    Pcap p(file);
    put(p.header, 16, snap, 4);
    for (Pcap::Record &r : p.records) {
        if (r.data.size() <= snap)
            continue;
        r.data.resize(snap);
        put(r.data, MON_DATA_LEN, snap > MON_HEADER ? snap - MON_HEADER : 0, 4);
    }
    return p.bytes();
}

// A device that answers a descriptor read with 17 bytes, of which bytes 8 and 9 are its vendor.
Bytes descriptor_of_17_bytes(const Bytes &file) {
    Pcap p(file);
    for (Pcap::Record &r : p.records)
        if (r.data[MON_EVENT] == 'C' && get(r.data, MON_URB_LEN, 4) == 18) {
            put(r.data, MON_URB_LEN, 17, 4);
            put(r.data, MON_DATA_LEN, 17, 4);
            r.data.resize(r.data.size() - 1);
            r.len--;
        }
    return p.bytes();
}

// A bulk device of the camera's vendor that is not the camera: other endpoints, no command.
Bytes vendor_alone(const Bytes &file) {
    Pcap p(file);
    for (Pcap::Record &r : p.records) {
        uint8_t &ep = r.data[MON_ENDPOINT];
        ep = ep == 0x03 ? 0x02 : ep == 0x81 ? 0x86 : ep == 0x82 ? 0x84 : ep;
        if (r.data[9] == 2 && r.data[MON_EVENT] == 'S' && r.data[MON_SETUP] == 0x02)
            r.data[MON_SETUP + 4] = 0x86;
    }
    return p.bytes();
}

// Completions alone, in time order: the recording started as every transfer was under way.
Bytes completions_only(const Bytes &file) {
    Pcap p(file);
    std::vector<Pcap::Record> kept;
    for (const Pcap::Record &r : p.records)
        if (r.data[MON_EVENT] != 'S')
            kept.push_back(r);
    p.records = kept;
    return p.bytes();
}

TEST(OddRecordings, ReadAsWiresharkReadsThem) {
    const Bytes usbmon = full_run(), usbpcap = full_run_usbpcap();
    trace::Trace whole;
    std::string error;
    ASSERT_TRUE(trace::read_memory(usbmon.data(), usbmon.size(), "run.pcap", whole, error));
    struct Case {
        const char *what;
        Bytes file;
        // What a replay takes from the file: nothing to check when empty, else "refused: ..." or
        // the checks below.
        std::function<void(const trace::Trace &)> check;
        const char *refusal; // a replay's refusal (recorded_camera), "" when replayable
    };
    const std::vector<Case> cases = {
        {"USBPcap as Windows writes the run: pipe resets, no SET_CONFIGURATION, an UNKNOWN packet",
         with_an_unknown_packet(usbpcap),
         [&](const trace::Trace &t) {
             // The halts' clears are the pipe resets, on the same endpoints and in the same
             // place; the configurations never reached the wire.
             std::vector<std::string> on_windows;
             for (const std::string &a : actions_of(whole))
                 if (a.rfind("set_configuration ", 0) != 0)
                     on_windows.push_back(a);
             EXPECT_EQ(actions_of(t), on_windows);
             EXPECT_NE(trace::listing(t).find("irp_info 0x03 ok 0\nirp_info 0x82 ok 0\n"),
                       std::string::npos);
             EXPECT_EQ(trace::listing(t).find("control 0x00"), std::string::npos);
         },
         ""},
        {"the camera's enumeration at address 0", enumerated_at_address_0(usbmon),
         [&](const trace::Trace &t) {
             EXPECT_EQ(t.address, whole.address);
             EXPECT_EQ(t.transfers.size(), whole.transfers.size() + 1);
         },
         ""},
        {"unplugged after the descriptors, plugged in again for the run",
         plugged_in_again(usbmon, false),
         [&](const trace::Trace &t) {
             EXPECT_EQ(t.address, whole.address + 1);
             EXPECT_EQ(actions_of(t), actions_of(whole));
         },
         ""},
        {"a disk beside the camera", beside_a_disk(usbmon),
         [&](const trace::Trace &t) { EXPECT_EQ(trace::listing(t), trace::listing(whole)); }, ""},
        {"pcapng: an Ethernet interface before the USB one", with_an_ethernet_interface(usbmon),
         [&](const trace::Trace &t) {
             EXPECT_EQ(trace::listing(t), trace::listing(whole));
             EXPECT_EQ(t.snaplen, 245824u);
         },
         ""},
        {"cut in the middle of packet 100", cut_in_packet(usbmon, 100),
         [&](const trace::Trace &t) {
             EXPECT_EQ(t.cut_at_packet, 100u);
             // The camera is gone where the recording ends: a replay stops there.
             const trace::RecordedCamera r = trace::recorded_camera(t);
             ASSERT_FALSE(r.device_spec.stream.empty());
             EXPECT_EQ(r.device_spec.stream.back().kind, camera::Step::Gone);
             const std::string listed = trace::listing(t);
             EXPECT_EQ(trace::listing(whole).rfind(listed.substr(0, listed.rfind('\n')), 0), 0u);
         },
         ""},
        {"tcpdump -s 80", snap_length(usbmon, 80), nullptr,
         "run.pcap: cut below what a replay needs by its snap length (80 bytes): the camera's "
         "device descriptor keeps 16 of its 18 bytes; record again with tcpdump -s 0 (Wireshark, "
         "USBPcapCMD: no limit set)"},
        {"tcpdump -s 70", snap_length(usbmon, 70), nullptr,
         "run.pcap: cut below what a replay needs by its snap length (70 bytes): the camera's "
         "device descriptor keeps 6 of its 18 bytes; record again with tcpdump -s 0 (Wireshark, "
         "USBPcapCMD: no limit set)"},
        {"a device descriptor of 17 bytes", descriptor_of_17_bytes(usbmon),
         [&](const trace::Trace &t) {
             EXPECT_EQ(t.device_descriptor.size(), 17u);
             const trace::RecordedCamera r = trace::recorded_camera(t);
             EXPECT_EQ(r.descriptors, "recorded");
             EXPECT_EQ(r.device_spec.vendor, trace::CAMERA_VENDOR);
             EXPECT_EQ(r.configurations, 1); // from the configuration descriptors read
             EXPECT_EQ(r.device_spec.config2_error, LIBUSB_ERROR_NOT_FOUND);
         },
         ""},
        {"the camera's vendor alone", vendor_alone(usbmon), nullptr,
         "run.pcap: the device at bus 1 address 2 is not the camera: no command on 0x03, no read "
         "on 0x81 (its endpoints: 0x02, 0x84, 0x86)"},
    };
    // ODD_RECORDINGS=DIR keeps each file there, for tshark (scripts/trace-agree) to read.
    const char *keep = getenv("ODD_RECORDINGS");
    for (size_t i = 0; keep != nullptr && i < cases.size(); i++) {
        std::ofstream out(std::string(keep) + "/" + std::to_string(i) + ".pcap", std::ios::binary);
        out.write(reinterpret_cast<const char *>(cases[i].file.data()),
                  static_cast<std::streamsize>(cases[i].file.size()));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trace::Trace t;
        std::string why;
        ASSERT_TRUE(trace::read_memory(c.file.data(), c.file.size(), "run.pcap", t, why)) << why;
        if (c.check)
            c.check(t);
        const bool replayable = trace::replayable(t, why);
        EXPECT_EQ(replayable, c.refusal[0] == '\0') << why;
        if (!replayable) {
            EXPECT_EQ("run.pcap: " + why, c.refusal);
        }
    }
}

TEST(OddRecordings, RefusedForWhatTheyLack) {
    const Bytes usbmon = full_run();
    struct Case {
        const char *what;
        Bytes file;
        const char *error;
    } cases[] = {
        {"the tool's run on a camera plugged in twice", plugged_in_again(usbmon, true),
         "run.pcap: the camera was plugged in 2 times and the tool ran on 2 of them (bus 1 "
         "address 2: packets 1-146; bus 1 address 3: packets 147-294): cut one run out, as in "
         "editcap -r FILE RUN.pcap 1-146"},
        {"a second camera there all along, whose descriptors were read first",
         plugged_in_again(usbmon, false, false),
         "run.pcap: 2 cameras in it at once (bus 1 address 2, bus 1 address 3): record one at a "
         "time"},
        {"completions alone, in time order", completions_only(usbmon),
         "run.pcap: no whole USB transfer in it: 73 completions without their submission before "
         "them"},
    };
    const char *keep = getenv("ODD_RECORDINGS");
    for (size_t i = 0; keep != nullptr && i < std::size(cases); i++) {
        std::ofstream out(std::string(keep) + "/refused-" + std::to_string(i) + ".pcap",
                          std::ios::binary);
        out.write(reinterpret_cast<const char *>(cases[i].file.data()),
                  static_cast<std::streamsize>(cases[i].file.size()));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        trace::Trace t;
        std::string error;
        EXPECT_FALSE(trace::read_memory(c.file.data(), c.file.size(), "run.pcap", t, error));
        EXPECT_EQ(error, c.error);
    }
}

// The same recording as a big-endian machine writes it, and with nanosecond time stamps: read
// alike.
TEST(OddRecordings, ByteOrderAndTimeResolutionAsRecorded) {
    const Bytes usbmon = full_run();
    Pcap p(usbmon);
    const std::string whole = listing_of(usbmon);

    Bytes nano = p.bytes();
    put(nano, 0, 0xA1B23C4D, 4);
    for (size_t at = 24; at + 16 <= nano.size(); at += 16 + get(nano, at + 8, 4))
        put(nano, at + 4, get(nano, at + 4, 4) * 1000, 4);
    EXPECT_EQ(listing_of(nano), whole);

    auto swap = [](Bytes &b, size_t at, int n) {
        std::reverse(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    };
    Bytes big = p.header;
    for (size_t at : {0, 8, 12, 16, 20})
        swap(big, at, at < 8 ? 4 : 4);
    swap(big, 4, 2);
    swap(big, 6, 2);
    for (const Pcap::Record &r : p.records) {
        Bytes h(16);
        put(h, 0, r.us / 1000000, 4);
        put(h, 4, r.us % 1000000, 4);
        put(h, 8, r.data.size(), 4);
        put(h, 12, r.len, 4);
        for (size_t at : {0, 4, 8, 12})
            swap(h, at, 4);
        Bytes d = r.data;
        swap(d, 0, 8);  // id
        swap(d, 12, 2); // bus
        swap(d, 16, 8); // seconds
        for (size_t at : {24, 28, 32, 36, 48, 52, 56, 60})
            swap(d, at, 4); // microseconds, status, lengths, interval, start frame, flags, ndesc
        big.insert(big.end(), h.begin(), h.end());
        big.insert(big.end(), d.begin(), d.end());
    }
    EXPECT_EQ(listing_of(big), whole);
}

} // namespace

namespace {

// A disk beside the camera moving more than the cap of one run (usbmon0 holds every bus): its
// data is let go as the file streams, so neither the cap nor memory counts it.
TEST(OddRecordings, AnotherDevicesDataCountsForNothing) {
    Pcap camera(full_run());
    const std::string path = testing::TempDir() + "beside-a-big-disk.pcap";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Pcap head(full_run());
    head.records.clear();
    Bytes bytes = head.bytes();
    fwrite(bytes.data(), 1, bytes.size(), f);
    Pcap::Record read = camera.records.back();
    read.data.resize(MON_HEADER);
    read.data[MON_ADDRESS] = 7;
    auto write = [&](const Pcap::Record &r) {
        head.records = {r};
        Bytes one = head.bytes();
        fwrite(one.data() + 24, 1, one.size() - 24, f);
    };
    constexpr size_t PAYLOAD = 245760;
    Bytes payload(MON_HEADER + PAYLOAD, 0x5A);
    for (size_t i = 0; i * PAYLOAD <= trace::MAX_TRANSFER_BYTES + PAYLOAD; i++) {
        Pcap::Record s = read, c = read;
        s.data[MON_EVENT] = 'S';
        s.data[MON_ENDPOINT] = i == 0 ? 0x02 : 0x81; // its first a write: no camera endpoint
        put(s.data, MON_ID, 0x7000 + i, 4);
        put(s.data, MON_URB_LEN, PAYLOAD, 4);
        put(s.data, MON_DATA_LEN, 0, 4);
        std::copy(s.data.begin(), s.data.end(), payload.begin());
        c = s;
        c.data = payload;
        c.data[MON_EVENT] = 'C';
        put(c.data, MON_DATA_LEN, PAYLOAD, 4);
        c.len = static_cast<uint32_t>(c.data.size());
        write(s);
        write(c);
    }
    for (const Pcap::Record &r : camera.records)
        write(r);
    fclose(f);
    trace::Trace t;
    std::string error;
    const bool ok = trace::read_file(path, t, error);
    std::remove(path.c_str());
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(t.address, camera.records[0].data[MON_ADDRESS]);
    EXPECT_EQ(t.transfers.size(), 73u);
}

} // namespace
