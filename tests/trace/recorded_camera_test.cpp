// SPDX-License-Identifier: MIT
// What the camera model gained to play recordings (late answers, refused requests, recorded
// replies, frames on the sensor's own clock), and the camera made from a recording.
#include <gtest/gtest.h>

#include <libusb.h>

#include "camera_model.h"
#include "camera_options.h"
#include "recorded_camera.h"

namespace {

using trace::Kind;
using trace::Status;
using trace::Transfer;

// The command packet the tests send on EP_COMMAND to start the stream; in a recording, only 0x81
// reads after it count as stream steps.
const std::vector<uint8_t> BEGIN = {camera::OPCODE_BEGIN, 0xB6, 0xB6, 0x6B};

// Parses a stream script into a fresh spec whose other fields stay at their defaults. A script
// that fails to parse is a non-fatal failure with the parser's message, and the spec is returned
// anyway so the test goes on.
camera::DeviceSpec with_stream(const std::string &script) {
    camera::DeviceSpec spec;
    std::string error;
    EXPECT_TRUE(camera::parse_stream(script, spec.stream, error)) << error;
    return spec;
}

// One frame read: the transfer as the model answered it, and the frame counter the model wrote
// into the frame.
struct Read {
    camera::Transfer t;
    uint32_t cnt;
};

// Reads into a zeroed buffer of FRAME_SIZE, so a read that wrote nothing gives a counter of 0.
// now_us is the host's clock at submission; the delay the model reports is counted from it.
Read read_frame(camera::Camera &cam, uint64_t now_us) {
    std::vector<uint8_t> buffer(camera::FRAME_SIZE);
    Read r{cam.in(now_us, camera::EP_FRAME, buffer.data(), buffer.size()), 0};
    // The counter is bytes 4 to 7, little-endian: bytes 02 00 00 00 give 2.
    r.cnt = static_cast<uint32_t>(buffer[4] | buffer[5] << 8 | buffer[6] << 16 | buffer[7] << 24);
    return r;
}

// Late steps add up and hang on the next frame: late=40 and late=2 give that frame a delay of
// 42000 µs. It still carries counter 1, the frame after the first.
TEST(CameraModel, LateStepAnswersAfterItsTime) {
    camera::Camera cam(with_stream("f,late=40,late=2,f,f"));
    // The command goes out before any read, so the reads that follow meet the script's steps.
    cam.out(0, camera::EP_COMMAND, BEGIN.data(), BEGIN.size());
    EXPECT_EQ(read_frame(cam, 10).t.delay_us, 0u);
    Read late = read_frame(cam, 20);
    EXPECT_EQ(late.t.delay_us, 42000u);
    EXPECT_EQ(late.cnt, 1u); // the late step is no read of its own
    // The delay belongs to one frame only: the next f answers at once again.
    EXPECT_EQ(read_frame(cam, 30).t.delay_us, 0u);
}

// With a frame period, the sensor makes frame n at the command's time plus n+1 periods, read or
// not, and a read gets the newest frame made. From the command at 1 ms, frame 0 is ready at 101
// ms, frame 1 at 201 ms, frame 3 at 401 ms and frame 4 at 501 ms.
TEST(CameraModel, SensorClockKeepsTheNewestFrame) {
    camera::DeviceSpec spec = with_stream("f*10");
    spec.frame_period_us = 100000;
    camera::Camera cam(spec);
    // The command at 1000 µs starts the sensor's clock; the cases' times are on the same clock.
    cam.out(1000, camera::EP_COMMAND, BEGIN.data(), BEGIN.size());
    struct Case {
        uint64_t at_us;
        uint64_t delay_us;
        uint32_t cnt;
    } cases[] = {
        {1000, 100000, 0},   // a read at once waits for the first frame
        {101000, 100000, 1}, // and for each next one
        {451000, 0, 3},      // frames 2 and 3 were made meanwhile: 2 was overwritten by 3
        {461000, 40000, 4},  // the next is 4, made at 501 ms
    };
    // The cases run in order on one camera, and each read takes up what the earlier ones left.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at_us);
        Read r = read_frame(cam, c.at_us);
        EXPECT_EQ(r.t.delay_us, c.delay_us);
        EXPECT_EQ(r.cnt, c.cnt);
    }
}

// A refused request answers with the error the spec names and leaves other values alone. Recorded
// replies are used in order, and an empty one stands for the model's own.
TEST(CameraModel, RefusedControlRequestsAndRecordedReplies) {
    camera::DeviceSpec spec;
    // The text form is request:argument=error with commas between items; the error is libusb's
    // name without its LIBUSB_ERROR_ prefix.
    ASSERT_TRUE(camera::parse_refused_controls("clear-halt:0x81=PIPE,set-config:2=OTHER",
                                               spec.refused_controls));
    EXPECT_EQ(camera::format_refused_controls(spec.refused_controls),
              "clear-halt:0x81=PIPE,set-config:2=OTHER");
    // Reply i answers command i: the first keeps the model's reply, and the second is the recorded
    // three bytes.
    spec.replies = {{}, {1, 2, 3}};
    camera::Camera cam(spec);
    // Only configuration 2 is refused, with OTHER; configuration 1 succeeds and returns 0.
    EXPECT_EQ(cam.set_configuration(0, 2), LIBUSB_ERROR_OTHER);
    EXPECT_EQ(cam.set_configuration(0, 1), 0);
    // The refusal matches the endpoint too: 0x82 clears normally.
    EXPECT_EQ(cam.clear_halt(0, 0x81), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(cam.clear_halt(0, 0x82), 0);
    uint8_t reply[64] = {};
    // Two commands, so that both replies are due before either is read.
    for (int i = 0; i < 2; i++)
        cam.out(0, camera::EP_COMMAND, BEGIN.data(), BEGIN.size());
    // The model's own reply fills REPLY_SIZE bytes, though the buffer holds 64.
    EXPECT_EQ(cam.in(0, camera::EP_REPLY, reply, sizeof reply).length, camera::REPLY_SIZE);
    EXPECT_EQ(reply[0], 0x5A); // the model's own
    // The recorded reply comes back at its recorded length of 3 bytes, not at REPLY_SIZE.
    EXPECT_EQ(cam.in(0, camera::EP_REPLY, reply, sizeof reply).length, 3u);
    EXPECT_EQ(reply[2], 3);
    std::vector<camera::RefusedControl> bad;
    // Each text lacks one part: the whole list, the =error, the argument, a known request name, or
    // the request itself. Each one is refused.
    for (const char *text : {"", "clear-halt:0x81", "clear-halt=NOPE", "halt=PIPE", "=PIPE"})
        EXPECT_FALSE(camera::parse_refused_controls(text, bad)) << text;
}

// Builds a recorded transfer submitted at 'at' and completed 'took' µs later, with its length
// equal to the size of the data kept. Callers overwrite length afterwards to model a capture that
// kept fewer bytes than were moved.
Transfer transfer(Kind kind, uint8_t endpoint, uint64_t at, uint64_t took,
                  std::vector<uint8_t> data, Status status = Status::Ok) {
    Transfer t;
    t.kind = kind;
    t.endpoint = endpoint;
    t.submit_us = at;
    t.complete_us = at + took;
    t.length = static_cast<uint32_t>(data.size());
    t.data = std::move(data);
    t.status = status;
    return t;
}

// Builds a control transfer on endpoint 0 with an 8-byte setup packet: bmRequestType, bRequest,
// and the low bytes of wValue and wIndex. Their high bytes and wLength are zero, so value and
// index must fit in one byte here. Type 0x00 with request 9 is SET_CONFIGURATION, and type 0x02
// with request 1 is CLEAR_FEATURE to an endpoint, a clear-halt.
Transfer control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, Status status) {
    Transfer t = transfer(Kind::Control, 0, 0, 0, {}, status);
    t.has_setup = true;
    const uint8_t setup[8] = {
        type, request, static_cast<uint8_t>(value), 0, static_cast<uint8_t>(index), 0, 0, 0};
    std::copy(setup, setup + 8, t.setup);
    return t;
}

// Each recorded outcome becomes a setting of the spec. A stalled set-configuration becomes a
// refusal with OTHER and a cancelled clear-halt a held control. Stalled command packets and reply
// reads are kept by their index, along with the recorded replies, and the frame reads after the
// start command become stream steps.
TEST(RecordedCamera, PlaysWhatTheRecordingShows) {
    trace::Trace t;
    t.bus = 2;
    t.address = 7;
    // model_frame holds the first 64 bytes of the model's frame with counter 9; other_frame is
    // bytes the model never makes.
    std::vector<uint8_t> model_frame(64), other_frame(64, 0x42);
    camera::fill_frame(9, model_frame.data(), model_frame.size());
    // It completed 30 ms after submission, so its step carries late=30 before c=9.
    Transfer cut = transfer(Kind::Bulk, 0x81, 0, 30000, model_frame);
    cut.length = camera::FRAME_SIZE; // the recording kept 64 bytes of it
    // The order matters. The first 0x03 packet stalls and is index 0 of stalled_packets, the first
    // 0x82 read stalls and is index 0 of stalled_replies, and only 0x81 reads after BEGIN become
    // stream steps.
    t.transfers = {
        control(0x00, 9, 2, 0, Status::Stall),
        control(0x02, 1, 0, 0x81, Status::Cancelled),
        control(0x02, 1, 0, 0x82, Status::Ok),
        transfer(Kind::Bulk, 0x03, 0, 0, {0x6B, 0xB6, 0xB6, 0x6B}, Status::Stall),
        transfer(Kind::Bulk, 0x03, 0, 0, {0x6B, 0xB6, 0xB6, 0x6B}),
        transfer(Kind::Bulk, 0x82, 0, 0, {}, Status::Stall),
        transfer(Kind::Bulk, 0x81, 0, 0, other_frame), // before CMD_BEGIN: not the stream
        transfer(Kind::Bulk, 0x03, 0, 0, BEGIN),
        transfer(Kind::Bulk, 0x82, 0, 0, std::vector<uint8_t>(16, 0x77)),
        cut,
        transfer(Kind::Bulk, 0x81, 0, 100, other_frame),
        transfer(Kind::Bulk, 0x81, 0, 1000000, {}, Status::Cancelled),
        transfer(Kind::Bulk, 0x81, 0, 0, {}, Status::Stall),
        transfer(Kind::Bulk, 0x81, 0, 0, {}, Status::Gone),
    };
    // No device descriptor is recorded, so the descriptors are the model's.
    trace::RecordedCamera r = trace::recorded_camera(t);
    // The expected raw step spells other_frame's 64 bytes of 0x42 as hex, two digits a byte.
    std::string hex_42;
    for (int i = 0; i < 64; i++)
        hex_42 += "42";
    const camera::DeviceSpec &spec = r.device_spec;
    EXPECT_EQ(r.descriptors, "model");
    EXPECT_EQ(spec.address, 7);
    // The stall on set-configuration 2 becomes a refusal with OTHER; the clear-halt of 0x82 that
    // completed is not listed.
    EXPECT_EQ(camera::format_refused_controls(spec.refused_controls), "set-config:2=OTHER");
    // The cancelled clear-halt of 0x81 is held rather than refused.
    EXPECT_EQ(camera::format_held_controls(spec.held_controls), "clear-halt:0x81");
    EXPECT_EQ(spec.stalled_packets, std::vector<uint32_t>{0});
    EXPECT_EQ(spec.stalled_replies, std::vector<uint32_t>{0});
    // Two entries: the second holds the 16 bytes the recorded read returned after the stalled one.
    ASSERT_EQ(spec.replies.size(), 2u);
    EXPECT_EQ(spec.replies[1], std::vector<uint8_t>(16, 0x77));
    // The cut model frame becomes late=30,c=9 by its 64 kept bytes, and the foreign frame becomes
    // raw with its hex and length. The read cancelled after a second becomes quiet, and then stall
    // and gone follow as recorded.
    EXPECT_EQ(camera::format_stream(spec.stream),
              "late=30,c=9,raw=" + hex_42 + ":64,quiet,stall,gone");
    EXPECT_EQ(spec.after, camera::After::Silence);
    EXPECT_EQ(spec.vanish_at_packet, -1) << "gone on 0x81 is the stream's, not a packet's";

    // Gone as the third packet goes out: unplugged at that transfer on 0x03, counted with the
    // stalled one; what follows meets a camera already gone.
    trace::Trace startup;
    startup.transfers = {
        transfer(Kind::Bulk, 0x03, 0, 0, {0x6B, 0xB6, 0xB6, 0x6B}, Status::Stall),
        transfer(Kind::Bulk, 0x03, 0, 0, {0x6B, 0xB6, 0xB6, 0x6B}),
        transfer(Kind::Bulk, 0x03, 0, 0, BEGIN, Status::Gone),
        transfer(Kind::Bulk, 0x03, 0, 0, BEGIN, Status::Gone),
    };
    const camera::DeviceSpec vanishing = trace::recorded_camera(startup).device_spec;
    // The first gone transfer is packet 2, because the stalled packet 0 and the good packet 1 are
    // counted before it.
    EXPECT_EQ(vanishing.vanish_at_packet, 2);
    camera::Camera cam(vanishing);
    const uint8_t packet[4] = {0x6B, 0xB6, 0xB6, 0x6B};
    const camera::Result expected[] = {camera::Result::Stall, camera::Result::Stall,
                                       camera::Result::Gone, camera::Result::Gone};
    for (camera::Result want : expected) { // the stalled 0x03 stays halted until cleared
        EXPECT_EQ(cam.out(0, camera::EP_COMMAND, packet, sizeof packet).result, want);
    }
    // After vanishing, the camera reports itself gone.
    EXPECT_TRUE(cam.gone());

    // USBPcap's word for a camera gone is a status of its own.
    t.link = trace::LINK_USBPCAP;
    // On the USBPcap link, a transfer whose status is Error but whose raw status is this code is
    // read as the camera gone.
    Transfer gone = transfer(Kind::Bulk, 0x81, 0, 0, {}, Status::Error);
    gone.raw_status = 0xC0007000;
    t.transfers.back() = gone;
    // It replaces the recording's last transfer, so the stream's last step shows the result.
    EXPECT_EQ(camera::format_step(trace::recorded_camera(t).device_spec.stream.back()), "gone");

    // With the enumeration recorded: its descriptor's vendor and product, and a camera of one
    // configuration refuses the second as the kernel does.
    t.device_descriptor = {18, 1, 0, 2, 0xff, 0, 0, 64, 0x3C, 0x83, 0x34, 0x12, 0, 1, 0, 0, 0, 1};
    // With no transfers, the spec comes from the descriptor alone.
    t.transfers.clear();
    r = trace::recorded_camera(t);
    EXPECT_EQ(r.descriptors, "recorded");
    EXPECT_EQ(r.device_spec.product, 0x1234);
    // The camera has one configuration, so setting configuration 2 fails with NOT_FOUND.
    EXPECT_EQ(r.device_spec.config2_error, LIBUSB_ERROR_NOT_FOUND);
}

// A recording that lies about a reply's length (usbmon's urb_len is the file's word) makes a
// camera of bounded size: the bytes it kept, zeros to the bound, not 4 GiB of them.
TEST(RecordedCamera, ReplyLengthFromTheFileIsBounded) {
    // The only reply read claims 0xFFFFFFFF bytes but kept 16.
    trace::Trace t;
    Transfer lying = transfer(Kind::Bulk, 0x82, 0, 0, std::vector<uint8_t>(16, 0x77));
    lying.length = 0xFFFFFFFFu;
    t.transfers = {transfer(Kind::Bulk, 0x03, 0, 0, BEGIN), lying};
    const camera::DeviceSpec spec = trace::recorded_camera(t).device_spec;
    // There is one reply, padded to REPLY_LENGTH_MAX rather than to the stated length, and its
    // first 16 bytes are the kept ones.
    ASSERT_EQ(spec.replies.size(), 1u);
    EXPECT_EQ(spec.replies[0].size(), trace::REPLY_LENGTH_MAX);
    EXPECT_EQ(std::vector<uint8_t>(spec.replies[0].begin(), spec.replies[0].begin() + 16),
              std::vector<uint8_t>(16, 0x77));
}

} // namespace

namespace {

// The camera as options one a line, as the USB/IP camera's --replay reads it: every setting a
// recording can give survives the file.
TEST(RecordedCamera, OptionsFileCarriesTheWholeCamera) {
    // Every setting a recording can give is moved off its default, so each one must survive
    // format_options and read_options_file.
    camera::DeviceSpec spec = with_stream("late=30,c=9:100,raw=4242:64,quiet,stall,gone");
    spec.product = 0x1234;
    spec.after = camera::After::Silence;
    spec.config2_error = LIBUSB_ERROR_NOT_FOUND;
    spec.dropped_replies = {3};
    spec.stalled_packets = {0, 5};
    spec.stalled_replies = {1};
    spec.held_controls = {{camera::HeldControl::Request::ClearHalt, 0x81}};
    spec.refused_controls = {
        {camera::HeldControl::Request::SetConfiguration, 2, LIBUSB_ERROR_OTHER}};
    spec.frame_period_us = 33000;
    spec.vanish_at_packet = 4;
    spec.replies = {{}, {1, 2, 3}};
    // One option per line, in the form the file is read back in.
    const std::vector<std::string> lines = camera::format_options(spec);
    // TempDir ends with a path separator, so the file sits directly in it.
    const std::string path = testing::TempDir() + "camera.txt";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // A comment line comes first, and the reader must skip it for the round trip to match.
    fputs("# a comment\n", f);
    for (const std::string &line : lines)
        fprintf(f, "%s\n", line.c_str());
    fclose(f);
    camera::DeviceSpec read;
    std::string error;
    ASSERT_TRUE(camera::read_options_file(path, read, error)) << error;
    // Formatting what was read gives the same lines, so nothing was lost or changed.
    EXPECT_EQ(camera::format_options(read), lines);
    EXPECT_EQ(lines.size(), 12u); // one line for each setting above (reply 0 is the model's)

    f = fopen(path.c_str(), "w");
    fputs("--stream=f\n--no-such=1\n", f);
    fclose(f);
    EXPECT_FALSE(camera::read_options_file(path, read, error));
    EXPECT_EQ(error, path + ": line 2: '--no-such=1' is not a camera option");
}

} // namespace

namespace {

// The device descriptor from a report's lsusb -v, and the order of the descriptors' sources.
TEST(RecordedCamera, DescriptorsFromTheRecordingElseTheReportsLsusbElseTheModel) {
    // lsusb -v output for one device, cut after the device descriptor's fields; each value follows
    // its label, some with trailing spaces.
    const std::string camera_text = "Bus 001 Device 002: ID 833c:1234\n"
                                    "Device Descriptor:\n"
                                    "  bLength                18\n"
                                    "  bDescriptorType         1\n"
                                    "  bcdUSB               2.10\n"
                                    "  bDeviceClass            0 \n"
                                    "  bDeviceSubClass         0 \n"
                                    "  bDeviceProtocol         0 \n"
                                    "  bMaxPacketSize0        64\n"
                                    "  idVendor           0x833c \n"
                                    "  idProduct          0x1234 \n"
                                    "  bcdDevice            1.00\n"
                                    "  iManufacturer           0 \n"
                                    "  iProduct                0 \n"
                                    "  iSerial                 0 \n"
                                    "  bNumConfigurations      1\n"
                                    "  Configuration Descriptor:\n"
                                    "    bLength                 9\n";
    std::string other_text = camera_text;
    // Only idVendor changes, because the first "0x833c" is on that line; the header's ID still
    // reads 833c, so the parser must go by the idVendor field.
    other_text.replace(other_text.find("0x833c"), 6, "0x1d6b");
    std::string cut_text = camera_text;
    // Everything from bNumConfigurations on is removed, so one field of the descriptor is missing.
    cut_text.erase(cut_text.find("  bNumConfigurations"));
    struct Case {
        const char *name;
        std::string text;
        bool found;
    };
    // The 18 bytes expected: bcdUSB 2.10 is 0x10 0x02, idVendor 0x833c is 0x3C 0x83, idProduct
    // 0x1234 is 0x34 0x12, bcdDevice 1.00 is 0x00 0x01, and the last byte is one configuration.
    const std::vector<uint8_t> want = {18,   1,    0x10, 0x02, 0,    0, 0, 64, 0x3C,
                                       0x83, 0x34, 0x12, 0x00, 0x01, 0, 0, 0,  1};
    // Another vendor's device before the camera is passed over. With that device alone, with a
    // field missing, or with empty text, nothing is found.
    for (const Case &c : {Case{"the camera", camera_text, true},
                          Case{"another vendor's device first", other_text + camera_text, true},
                          Case{"another vendor's device only", other_text, false},
                          Case{"a field missing", cut_text, false}, Case{"empty", "", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d;
        // d is compared only when found, since its contents after a failure are not checked.
        ASSERT_EQ(trace::device_descriptor_from_lsusb(c.text, d), c.found);
        if (c.found) {
            EXPECT_EQ(d, want);
        }
    }

    std::vector<uint8_t> from_lsusb;
    ASSERT_TRUE(trace::device_descriptor_from_lsusb(camera_text, from_lsusb));
    trace::Trace t;
    // With an empty recording and a descriptor from lsusb, the spec takes its product and
    // configuration count from lsusb.
    trace::RecordedCamera r = trace::recorded_camera(t, from_lsusb);
    EXPECT_EQ(r.descriptors, "lsusb");
    EXPECT_EQ(r.device_spec.product, 0x1234);
    EXPECT_EQ(r.device_spec.config2_error, LIBUSB_ERROR_NOT_FOUND);
    // configurations counts what the chosen descriptor says: 1 here, and 0 with the model's.
    EXPECT_EQ(r.configurations, 1);
    t.device_descriptor = from_lsusb;
    // Byte 11 is idProduct's high byte, so 0x56 makes the product 0x5634, and byte 17 gives two
    // configurations.
    t.device_descriptor[11] = 0x56; // what the recording saw wins
    t.device_descriptor[17] = 2;
    r = trace::recorded_camera(t, from_lsusb);
    EXPECT_EQ(r.descriptors, "recorded");
    EXPECT_EQ(r.device_spec.product, 0x5634);
    // With two configurations, configuration 2 is accepted.
    EXPECT_EQ(r.device_spec.config2_error, 0);
    // With neither a recorded descriptor nor an lsusb one, the camera gets the model's descriptors
    // and no configuration count.
    r = trace::recorded_camera(trace::Trace{});
    EXPECT_EQ(r.descriptors, "model");
    EXPECT_EQ(r.configurations, 0);
}

} // namespace
