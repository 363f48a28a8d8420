// SPDX-License-Identifier: MIT
// The USB/IP camera's protocol core, with this test in the kernel's place: the requests that
// vhci_hcd sends for an enumeration and a run go in over a socket pair, and every answer is
// checked byte for byte (headers, descriptors, frames). The bytes expected here are written out
// from the USB/IP header layout and the USB descriptor tables, not taken from the code under test.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "camera_model.h"
#include "camera_options.h"
#include "transcript.h"
#include "usbip_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t FRAME_READ = 70000; // what the tool asks of each frame read
constexpr int GUARD_MS = 10000;        // a reply that never comes fails the test, not hangs it

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A RET_SUBMIT or RET_UNLINK as the device must send it: every other header field zero.
Bytes ret(uint32_t command, uint32_t seqnum, int status, uint32_t actual, const Bytes &data = {}) {
    Bytes pdu(48, 0);
    put_be32(&pdu[0], command);
    put_be32(&pdu[4], seqnum);
    put_be32(&pdu[20], static_cast<uint32_t>(status));
    put_be32(&pdu[24], actual);
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}
Bytes ret_submit(uint32_t seqnum, int status, uint32_t actual, const Bytes &data = {}) {
    return ret(3, seqnum, status, actual, data);
}
Bytes ret_unlink(uint32_t seqnum, int status) {
    return ret(4, seqnum, status, 0);
}

Bytes frame(uint32_t cnt, size_t length = camera::FRAME_SIZE) {
    Bytes bytes(length);
    camera::fill_frame(cnt, bytes.data(), length);
    return bytes;
}

// A command packet: opcode, the command word's marker bytes, an argument.
Bytes command(uint8_t opcode) {
    return {opcode, 0xB6, 0xB6, 0x6B, 0, 0, 0, 0};
}
const Bytes REPLY = {0x5A, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const Bytes DEVICE = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x3C,
                      0x83, 0x01, 0x00, 0x00, 0x01, 0, 0, 0,  2};
Bytes configuration(uint8_t value) {
    return {9, 2, 39,   0, 1, value, 0,    0x80, 250, // 39 bytes, one interface
            9, 4, 0,    0, 3, 0xFF,  0x00, 0x00, 0,   // interface 0, vendor class
            7, 5, 0x03, 2, 0, 2,     0,               // bulk OUT, 512 bytes
            7, 5, 0x81, 2, 0, 2,     0,               // bulk IN
            7, 5, 0x82, 2, 0, 2,     0};              // bulk IN
}

struct SetupPacket {
    uint8_t type, request;
    uint16_t value, index, length;
};
constexpr SetupPacket get_descriptor(uint8_t kind, uint8_t index, uint16_t length) {
    return {0x80, 6, static_cast<uint16_t>(kind << 8 | index), 0, length};
}
constexpr SetupPacket set_configuration(uint8_t value) {
    return {0x00, 9, value, 0, 0};
}
constexpr SetupPacket get_configuration() {
    return {0x80, 8, 0, 0, 1};
}
constexpr SetupPacket endpoint_status(uint8_t endpoint) {
    return {0x82, 0, 0, endpoint, 2};
}
constexpr SetupPacket clear_halt(uint8_t endpoint) {
    return {0x02, 1, 0, endpoint, 0};
}

// The camera served on one end of a socket pair; the test is the host on the other.
class UsbipDevice : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &options, usbip::DeviceConfig config = {}) {
        camera::DeviceSpec device_spec;
        std::string error;
        // The options as a front end takes them, so the shared parser is on the path too.
        std::vector<std::string> args = {"usbip_camera"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(&arg[0]);
        std::vector<option> longs = camera::long_options();
        longs.push_back({nullptr, 0, nullptr, 0});
        optind = 0;
        int c;
        while ((c = getopt_long(static_cast<int>(argv.size()), argv.data(), camera::SHORT_OPTIONS,
                                longs.data(), nullptr)) != -1)
            ASSERT_EQ(camera::parse_option(c, optarg, device_spec, error), camera::Parsed::Ok)
                << error;

        model_ = std::make_unique<camera::Camera>(device_spec);
        record_ = ::testing::TempDir() + "usbip_record.txt";
        ASSERT_EQ(transcript_.open(record_), 0);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        close_stop(); // a table's previous case
        ASSERT_EQ(pipe(stop_), 0);
        host_ = pair[1];
        device_ = pair[0];
        server_ = std::thread([this, config] {
            served_ = usbip::serve(device_, stop_[0], *model_, config, transcript_);
            close(device_); // as usbip_camera does once serve() has returned
        });
    }

    void TearDown() override {
        if (host_ >= 0)
            close(host_); // ends a service still running
        if (server_.joinable())
            server_.join();
        close_stop();
    }

    void close_stop() {
        if (stop_[0] >= 0) {
            close(stop_[0]);
            close(stop_[1]);
        }
        stop_[0] = stop_[1] = -1;
    }

    // Ends the run from the host's side and returns how serve() ended.
    usbip::End finish() {
        if (host_ >= 0)
            shutdown(host_, SHUT_WR);
        server_.join();
        close(host_);
        host_ = -1;
        return served_.end;
    }

    void send_bytes(const Bytes &bytes) {
        ASSERT_EQ(write(host_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void submit(uint32_t seqnum, uint32_t direction, uint32_t endpoint, uint32_t length,
                const SetupPacket &setup = {}, const Bytes &out = {}) {
        Bytes pdu(48, 0);
        put_be32(&pdu[0], 1);
        put_be32(&pdu[4], seqnum);
        put_be32(&pdu[8], 0x10002);
        put_be32(&pdu[12], direction);
        put_be32(&pdu[16], endpoint);
        put_be32(&pdu[24], length);
        const uint8_t raw[8] = {setup.type,
                                setup.request,
                                static_cast<uint8_t>(setup.value),
                                static_cast<uint8_t>(setup.value >> 8),
                                static_cast<uint8_t>(setup.index),
                                static_cast<uint8_t>(setup.index >> 8),
                                static_cast<uint8_t>(setup.length),
                                static_cast<uint8_t>(setup.length >> 8)};
        memcpy(&pdu[40], raw, 8);
        pdu.insert(pdu.end(), out.begin(), out.end());
        send_bytes(pdu);
    }
    void control(uint32_t seqnum, const SetupPacket &setup) {
        submit(seqnum, setup.type & 0x80 ? 1 : 0, 0, setup.length, setup);
    }
    void bulk_out(uint32_t seqnum, const Bytes &data) {
        submit(seqnum, 0, 3, data.size(), {}, data);
    }
    void bulk_in(uint32_t seqnum, uint8_t endpoint, uint32_t length) {
        submit(seqnum, 1, endpoint & 0x0F, length);
    }
    void unlink(uint32_t seqnum, uint32_t target) {
        Bytes pdu(48, 0);
        put_be32(&pdu[0], 2);
        put_be32(&pdu[4], seqnum);
        put_be32(&pdu[8], 0x10002);
        put_be32(&pdu[20], target);
        send_bytes(pdu);
    }

    // Reads `length` bytes, or fewer when the device closes the connection.
    Bytes receive(size_t length) {
        Bytes bytes(length);
        size_t done = 0;
        while (done < length) {
            pollfd fd = {host_, POLLIN, 0};
            if (poll(&fd, 1, GUARD_MS) != 1)
                break;
            ssize_t n = read(host_, bytes.data() + done, length - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }
    // The next PDU whole: its header, and the data its actual length announces when `in`.
    Bytes reply(bool in = false) {
        Bytes pdu = receive(48);
        if (pdu.size() == 48 && in && get_be32(&pdu[0]) == 3) {
            Bytes data = receive(get_be32(&pdu[24]));
            pdu.insert(pdu.end(), data.begin(), data.end());
        }
        return pdu;
    }

    // Configures the device and starts the stream, as the tool's start-up does.
    void begin(uint32_t &seqnum) {
        control(seqnum, set_configuration(1));
        ASSERT_EQ(reply(), ret_submit(seqnum++, 0, 0));
        bulk_out(seqnum, command(camera::OPCODE_BEGIN));
        ASSERT_EQ(reply(), ret_submit(seqnum++, 0, 8));
        bulk_in(seqnum, camera::EP_REPLY, 4096);
        ASSERT_EQ(reply(true), ret_submit(seqnum++, 0, 16, REPLY));
    }

    std::string record() {
        transcript_.close();
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::unique_ptr<camera::Camera> model_;
    Transcript transcript_;
    std::string record_;
    int host_ = -1, device_ = -1;
    int stop_[2] = {-1, -1};
    std::thread server_;
    usbip::Served served_;
};

TEST_F(UsbipDevice, EnumerationGetsTheDescriptorsAsTheKernelAsksForThem) {
    start({"--product=0x0001"});
    // usbcore: 64 bytes of the device descriptor first, then 18; each configuration 9 bytes, then
    // whole; an index beyond the last configuration and a string are STALLed (no strings).
    control(1, get_descriptor(1, 0, 64));
    EXPECT_EQ(reply(true), ret_submit(1, 0, 18, DEVICE));
    control(2, get_descriptor(1, 0, 18));
    EXPECT_EQ(reply(true), ret_submit(2, 0, 18, DEVICE));
    for (uint8_t index : {0, 1}) {
        Bytes config = configuration(static_cast<uint8_t>(index + 1));
        control(3, get_descriptor(2, index, 9));
        EXPECT_EQ(reply(true), ret_submit(3, 0, 9, Bytes(config.begin(), config.begin() + 9)));
        control(4, get_descriptor(2, index, 39));
        EXPECT_EQ(reply(true), ret_submit(4, 0, 39, config));
    }
    control(5, get_descriptor(2, 2, 9));
    EXPECT_EQ(reply(true), ret_submit(5, -EPIPE, 0));
    control(6, get_descriptor(3, 0, 255));
    EXPECT_EQ(reply(true), ret_submit(6, -EPIPE, 0));
    EXPECT_EQ(finish(), usbip::End::Closed);
}

TEST_F(UsbipDevice, OneConfigurationIsAnnouncedAndTheSecondIsAbsent) {
    usbip::DeviceConfig config;
    config.configurations = 1;
    start({}, config);
    Bytes device = DEVICE;
    device[17] = 1;
    control(1, get_descriptor(1, 0, 18));
    EXPECT_EQ(reply(true), ret_submit(1, 0, 18, device));
    control(2, get_descriptor(2, 1, 9));
    EXPECT_EQ(reply(true), ret_submit(2, -EPIPE, 0));
    control(3, set_configuration(2));
    EXPECT_EQ(reply(), ret_submit(3, -EPIPE, 0));
    control(4, set_configuration(1));
    EXPECT_EQ(reply(), ret_submit(4, 0, 0));
    EXPECT_EQ(finish(), usbip::End::Closed);
    // The camera model saw configuration 1 only: 2 never reached it.
    ASSERT_EQ(model_->log().size(), 1u);
    EXPECT_EQ(model_->log()[0].op, "set_configuration");
    EXPECT_EQ(model_->log()[0].value, 1);
}

// Configuration 2 then 1, as the tool sets them, for each way the camera takes configuration 2.
TEST_F(UsbipDevice, ConfigurationTwoThenOneGoesThroughTheModel) {
    for (const char *refusal : {"", "--refuse-config2=OTHER", "--refuse-config2=BUSY"}) {
        SCOPED_TRACE(refusal);
        start(*refusal != '\0' ? std::vector<std::string>{refusal} : std::vector<std::string>{});
        bool refused = *refusal != '\0';
        control(1, set_configuration(2));
        EXPECT_EQ(reply(), ret_submit(1, refused ? -EPIPE : 0, 0));
        control(2, get_configuration());
        EXPECT_EQ(reply(true), ret_submit(2, 0, 1, {static_cast<uint8_t>(refused ? 0 : 2)}));
        control(3, set_configuration(1));
        EXPECT_EQ(reply(), ret_submit(3, 0, 0));
        control(4, get_configuration());
        EXPECT_EQ(reply(true), ret_submit(4, 0, 1, {1}));
        control(5, {0x01, 11, 0, 0, 0}); // SET_INTERFACE 0, alternate setting 0
        EXPECT_EQ(reply(), ret_submit(5, 0, 0));
        control(6, {0x01, 11, 1, 0, 0}); // an alternate setting that does not exist
        EXPECT_EQ(reply(), ret_submit(6, -EPIPE, 0));
        EXPECT_EQ(finish(), usbip::End::Closed);
        std::vector<std::pair<int, camera::Result>> seen;
        for (const auto &e : model_->log())
            seen.emplace_back(e.value, e.result);
        EXPECT_EQ(seen, (std::vector<std::pair<int, camera::Result>>{
                            {2, refused ? camera::Result::Error : camera::Result::Done},
                            {1, camera::Result::Done}}));
    }
}

TEST_F(UsbipDevice, CommandsAndFramesAreAnsweredByteForByte) {
    start({"--stream=f*2,f:1000"});
    uint32_t seq = 1;
    begin(seq);
    // Each read asks for 70,000 bytes; a frame is 38,456, and a short frame is what it is.
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, camera::FRAME_SIZE, frame(0)));
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, camera::FRAME_SIZE, frame(1)));
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, 1000, frame(2, 1000)));
    // A read shorter than the frame gets what fits.
    bulk_in(seq, camera::EP_FRAME, 512);
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, 512, frame(3, 512)));
    bulk_out(seq, command(camera::OPCODE_END));
    EXPECT_EQ(reply(), ret_submit(seq++, 0, 8));
    EXPECT_EQ(finish(), usbip::End::Closed);

    std::string text = record();
    EXPECT_NE(text.find(" 1 out ep=0x03 req=8 data=73b6b66b00000000 result=done len=8\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" 1 in ep=0x81 req=70000 result=done len=38456 head=1bb1b11b01000000"),
              std::string::npos)
        << text;
}

// A read the camera does not answer is held until the host unlinks it; the reads behind it on the
// same endpoint wait in order, and an unlink that comes after the answer gets status 0.
TEST_F(UsbipDevice, SilentReadIsHeldUntilUnlinkedAndTheNextWaitsBehindIt) {
    start({"--stream=quiet,f,part:1000,f"});
    uint32_t seq = 1;
    begin(seq);
    bulk_in(10, camera::EP_FRAME, FRAME_READ); // quiet: held
    bulk_in(11, camera::EP_FRAME, FRAME_READ); // queued behind it
    control(12, endpoint_status(camera::EP_FRAME));
    // The status answer comes first: neither read has been answered.
    EXPECT_EQ(reply(true), ret_submit(12, 0, 2, {0, 0}));
    unlink(13, 10);
    EXPECT_EQ(reply(), ret_unlink(13, -ECONNRESET));
    EXPECT_EQ(reply(true), ret_submit(11, 0, camera::FRAME_SIZE, frame(0)));
    unlink(14, 11);
    EXPECT_EQ(reply(), ret_unlink(14, 0));

    // part:1000: the bytes that came before the time-out come back with the unlinked read.
    bulk_in(15, camera::EP_FRAME, FRAME_READ);
    control(16, endpoint_status(camera::EP_FRAME));
    EXPECT_EQ(reply(true), ret_submit(16, 0, 2, {0, 0}));
    unlink(17, 15);
    EXPECT_EQ(reply(true), ret_submit(15, -ECONNRESET, 1000, frame(1, 1000)));
    EXPECT_EQ(reply(), ret_unlink(17, -ECONNRESET));
    bulk_in(18, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(18, 0, camera::FRAME_SIZE, frame(1)));

    // A reply that never comes (no command pending) is held the same way on 0x82.
    bulk_in(19, camera::EP_REPLY, 4096);
    unlink(20, 19);
    EXPECT_EQ(reply(), ret_unlink(20, -ECONNRESET));
    EXPECT_EQ(finish(), usbip::End::Closed);
    EXPECT_NE(record().find(" 1 unlink seq=10 ep=0x81 after="), std::string::npos);
}

// A held control request gets no answer until the host unlinks it at its time-out, and nothing it
// asked for is done; the kernel's own SET_CONFIGURATION at enumeration is answered all the same,
// and so is a request that is not held.
TEST_F(UsbipDevice, HeldControlRequestsWaitForTheUnlinkAndDoNothing) {
    start({"--stream=stall", "--hold-control=set-config:2,clear-halt:0x81"});
    uint32_t seq = 1;
    begin(seq); // configuration 1, set as the kernel's enumeration sets it
    control(seq, set_configuration(2));
    control(seq + 1, get_configuration()); // answered while configuration 2 is held
    EXPECT_EQ(reply(true), ret_submit(seq + 1, 0, 1, {1}));
    unlink(seq + 2, seq);
    EXPECT_EQ(reply(), ret_unlink(seq + 2, -ECONNRESET));
    seq += 3;
    control(seq, set_configuration(1)); // as the tool sets it next
    EXPECT_EQ(reply(), ret_submit(seq++, 0, 0));
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(seq++, -EPIPE, 0));
    control(seq, clear_halt(camera::EP_FRAME));
    unlink(seq + 1, seq);
    EXPECT_EQ(reply(), ret_unlink(seq + 1, -ECONNRESET));
    seq += 2;
    control(seq, endpoint_status(camera::EP_FRAME)); // still halted
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, 2, {1, 0}));
    control(seq, clear_halt(camera::EP_REPLY)); // not held
    EXPECT_EQ(reply(), ret_submit(seq++, 0, 0));
    EXPECT_EQ(finish(), usbip::End::Closed);

    std::vector<std::tuple<std::string, int, camera::Result>> seen;
    for (const auto &e : model_->log())
        if (e.op == "set_configuration" || e.op == "clear_halt")
            seen.emplace_back(e.op, e.op == "clear_halt" ? e.endpoint : e.value, e.result);
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, int, camera::Result>>{
                        {"set_configuration", 1, camera::Result::Done},
                        {"set_configuration", 2, camera::Result::Silence},
                        {"set_configuration", 1, camera::Result::Done},
                        {"clear_halt", camera::EP_FRAME, camera::Result::Silence},
                        {"clear_halt", camera::EP_REPLY, camera::Result::Done}}));
    EXPECT_NE(record().find(" 1 unlink seq=4 ep=0x00 after="), std::string::npos);
}

TEST_F(UsbipDevice, StalledFrameEndpointStaysHaltedUntilTheHostClearsIt) {
    start({"--stream=stall,f"});
    uint32_t seq = 1;
    begin(seq);
    for (int i = 0; i < 2; i++) {
        bulk_in(seq, camera::EP_FRAME, FRAME_READ);
        EXPECT_EQ(reply(true), ret_submit(seq++, -EPIPE, 0));
    }
    control(seq, endpoint_status(camera::EP_FRAME));
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, 2, {1, 0}));
    control(seq, clear_halt(camera::EP_FRAME));
    EXPECT_EQ(reply(), ret_submit(seq++, 0, 0));
    control(seq, endpoint_status(camera::EP_FRAME));
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, 2, {0, 0}));
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, camera::FRAME_SIZE, frame(0)));
    EXPECT_EQ(finish(), usbip::End::Closed);
    const camera::Event &clear = model_->log()[model_->log().size() - 2];
    EXPECT_EQ(clear.op, "clear_halt");
    EXPECT_EQ(clear.endpoint, camera::EP_FRAME);
}

// The statuses that usbfs turns into the libusb errors the stream script names.
TEST_F(UsbipDevice, ReadErrorsBecomeTheUrbStatusesUsbfsReports) {
    const std::pair<const char *, int> cases[] = {
        {"err:IO", -EPROTO},        {"err:OVERFLOW", -EOVERFLOW}, {"err:PIPE", -EPIPE},
        {"err:NO_DEVICE", -ENODEV}, {"err:OTHER", -EPROTO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        start({std::string("--stream=") + c.first + ",f"});
        uint32_t seq = 1;
        begin(seq);
        bulk_in(seq, camera::EP_FRAME, FRAME_READ);
        EXPECT_EQ(reply(true), ret_submit(seq++, c.second, 0));
        EXPECT_EQ(finish(), usbip::End::Closed);
    }
}

TEST_F(UsbipDevice, CameraThatVanishesMidStreamEndsTheServiceUnanswered) {
    start({"--stream=f,gone"});
    uint32_t seq = 1;
    begin(seq);
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), ret_submit(seq++, 0, camera::FRAME_SIZE, frame(0)));
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    EXPECT_EQ(reply(true), Bytes()); // no answer: the connection closes
    server_.join();
    EXPECT_EQ(served_.end, usbip::End::Vanished);
    EXPECT_NE(record().find(" 1 vanished\n"), std::string::npos);
}

TEST_F(UsbipDevice, CameraVanishesWhenTheNamedCommandPacketArrives) {
    start({"--vanish-at-packet=1"});
    bulk_out(1, command(0x0B));
    EXPECT_EQ(reply(), ret_submit(1, 0, 8));
    bulk_out(2, command(camera::OPCODE_BEGIN));
    EXPECT_EQ(reply(), Bytes());
    server_.join();
    EXPECT_EQ(served_.end, usbip::End::Vanished);
    // The packet met a camera already gone, and the model never started streaming.
    EXPECT_EQ(model_->log().back().op, "out");
    EXPECT_EQ(model_->log().back().result, camera::Result::Gone);
    EXPECT_FALSE(model_->streaming());
}

TEST_F(UsbipDevice, StopDescriptorEndsTheServiceWithReadsStillHeld) {
    start({"--then=silence"});
    uint32_t seq = 1;
    begin(seq);
    bulk_in(seq, camera::EP_FRAME, FRAME_READ);
    control(seq + 1, get_configuration());
    EXPECT_EQ(reply(true), ret_submit(seq + 1, 0, 1, {1}));
    ASSERT_EQ(write(stop_[1], "x", 1), 1);
    server_.join();
    EXPECT_EQ(served_.end, usbip::End::Stopped);
}

// What is not USB/IP ends the service with a diagnostic instead of a guess.
TEST_F(UsbipDevice, MalformedInputFailsTheService) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    Bytes unknown(48, 0);
    put_be32(&unknown[0], 9);
    Bytes iso(48, 0);
    put_be32(&iso[0], 1);
    put_be32(&iso[12], 1);
    put_be32(&iso[16], 1);
    put_be32(&iso[32], 8); // isochronous packets
    Bytes torn(48, 0);
    put_be32(&torn[0], 1);
    put_be32(&torn[24], 100); // announces 100 OUT bytes, sends 3
    torn.insert(torn.end(), {1, 2, 3});
    for (const Case &c :
         {Case{"unknown command", unknown}, Case{"isochronous", iso}, Case{"torn request", torn}}) {
        SCOPED_TRACE(c.name);
        start({});
        send_bytes(c.bytes);
        EXPECT_EQ(finish(), usbip::End::Failed);
        EXPECT_FALSE(served_.error.empty());
    }
}

} // namespace
