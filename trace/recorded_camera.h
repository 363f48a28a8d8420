// SPDX-License-Identifier: MIT
// The camera a recording shows, as the camera model plays it: what each control request did
// (refused, held), each command packet's fate and its reply's bytes, and the frame stream read by
// read (bytes, length, status, and how long the camera took). Every stand-in plays it: the
// simulated libusb, the emulator and the USB/IP camera (--replay).
#pragma once

#include <string>
#include <vector>

#include "camera_model.h"
#include "trace_reader.h"

namespace trace {

// A frame read the camera answered faster than this took no time of its own: the host's latency.
constexpr uint64_t LATE_THRESHOLD_US = 2000;
// The longest reply a recorded camera keeps: far more than any read of a reply asks for (the tool
// reads one into 4096 bytes), so only a file that lies about a length meets it.
constexpr size_t REPLY_LENGTH_MAX = 65536;

struct RecordedCamera {
    camera::DeviceSpec device_spec;
    // Where the descriptors come from: "recorded" (the recording saw the host read them), "lsusb"
    // (the problem report's lsusb -v beside the recording) or "model" (the model's defaults).
    std::string descriptors;
    int configurations = 0; // as the descriptors say; 0 when they are the model's
};

// A problem report holds `lsusb -v -d 833c:` in a file of this name beside its recording.
constexpr char REPORT_LSUSB[] = "lsusb";

// The camera's device descriptor as `lsusb -v` prints it (the fields of its first "Device
// Descriptor:" of vendor 833c, bLength to bNumConfigurations), made the 18 bytes the device sent.
// False when the text shows no such device.
bool device_descriptor_from_lsusb(const std::string &text, std::vector<uint8_t> &out);

// The descriptors come from the recording when it saw the host read them, else from
// `lsusb_descriptor` (device_descriptor_from_lsusb), else they are the model's.
RecordedCamera recorded_camera(const Trace &t, const std::vector<uint8_t> &lsusb_descriptor = {});
// False, with `why`, when a replay of `t` would rest on what the recording does not hold: its
// snap length cut the camera's descriptors, command packets, replies or frame headers; or the
// device of the camera's vendor is not the camera (neither a command on 0x03 nor a read on 0x81,
// other endpoints).
bool replayable(const Trace &t, std::string &why);
// Reads the recording at `path` into `t` and makes its camera (refusing what replayable()
// refuses), with the descriptors of an lsusb -v
// text beside it when the recording has none: NAME.lsusb for NAME.pcap (a kept case), else the
// report's file REPORT_LSUSB. On failure, `error` is one line naming the
// file.
bool read_recorded_camera(const std::string &path, Trace &t, RecordedCamera &out,
                          std::string &error);
// How a transfer ended, as the camera model takes it: USBPcap's USBD_STATUS_DEVICE_GONE, which the
// listing leaves a plain error, is the camera gone.
Status camera_status(const Transfer &x, int link);
// Where a signal cut the recorded run short: the transfer the host gave up on when it stopped, the
// last frame read it cancelled, else the first SET_CONFIGURATION or CLEAR_FEATURE(ENDPOINT_HALT) it
// cancelled. `call` is the libusb call that made it ("bulk_transfer", "set_configuration",
// "clear_halt"), `nth` counts those calls (on `endpoint`, when it is not -1) from the first.
struct Interruption {
    std::string call;
    int nth = 0;
    int endpoint = -1;
};
// False when the recording shows no such transfer. What the signal cut short is the host's doing,
// not the camera's: the recording alone cannot say it, and a replay delivers the signal there.
bool interrupted_transfer(const Trace &t, Interruption &out);

// camera::ReplayReader: the file read as above, then made a camera.
bool read_recorded_camera(const std::string &path, camera::DeviceSpec &device_spec,
                          std::string &error);

// What the tool did in a recording, to compare a replay with: its control requests, its command
// packets and the frames it got, in order, one readable line each ("set_configuration 2 ok",
// "out 0x03 <hex>", "frame 38456 <checksum>", ...), and the pauses between them.
struct HostAction {
    uint64_t time_us = 0;
    std::string text;
};
std::vector<HostAction> host_actions(const Trace &t);
// The frame files of a replay (name and bytes, in name order) against the frames the recording
// holds: each file must be the bytes of a recorded read, in order, as far as the recording kept
// them, and as long. One line per file that is not; empty when all are.
struct FrameFile {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<std::string> frame_differences(const Trace &t, const std::vector<FrameFile> &files);
// A 32-bit FNV-1a checksum of bytes, as the comparison writes frames.
uint32_t checksum(const uint8_t *data, size_t length);

} // namespace trace
