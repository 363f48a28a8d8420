// SPDX-License-Identifier: MIT
#include "fault_matrix.h"

#include "promised.h"

#include <csignal>

#include <libusb.h>

namespace fault_matrix {

namespace {

// How a call can go wrong besides returning an error.
enum class Kind {
    Local,   // init, the device list, the descriptor: nothing reaches the device
    Control, // open and the control requests: the device may have acted on it before the error
    Packet,  // command packet on 0x03
    Reply,   // reply read on 0x82
    Frame,   // frame read on 0x81
};

struct Point {
    const char *name;
    const char *fn;
    int endpoint;
    int nth;
    Kind kind;
    // Frames a run has saved when it is cut short here: the device vanishes before this call, a
    // stop request comes before it, or the disk fills in the frame it brings.
    size_t frames_if_cut_here;
};

constexpr size_t ALL = promised::FRAMES;

// The calls of a full run that matter, in order. Command packets and their replies count alike
// (promised::Command numbers them). Frame read n delivers the frame with counter n - 1.
const Point points[] = {
    {"init", "init", -1, 1, Kind::Local, 0},
    {"device_list", "get_device_list", -1, 1, Kind::Local, 0},
    {"descriptor", "get_device_descriptor", -1, 1, Kind::Local, 0},
    {"open", "open", -1, 1, Kind::Control, 0},
    {"config_2", "set_configuration", -1, 1, Kind::Control, 0},
    {"config_1", "set_configuration", -1, 2, Kind::Control, 0},
    {"claim", "claim_interface", -1, 1, Kind::Control, 0},
    {"packet_setup_1", "bulk_transfer", camera::EP_COMMAND, promised::SETUP_1, Kind::Packet, 0},
    {"packet_setup_3", "bulk_transfer", camera::EP_COMMAND, promised::SETUP_3, Kind::Packet, 0},
    {"packet_ffc_startup_2", "bulk_transfer", camera::EP_COMMAND, promised::FFC_STARTUP_2,
     Kind::Packet, 0},
    {"packet_begin", "bulk_transfer", camera::EP_COMMAND, promised::BEGIN, Kind::Packet, 0},
    {"packet_ffc_f10", "bulk_transfer", camera::EP_COMMAND, promised::FFC_F10, Kind::Packet, 11},
    {"packet_ffc_f40", "bulk_transfer", camera::EP_COMMAND, promised::FFC_F40, Kind::Packet, 41},
    {"packet_end", "bulk_transfer", camera::EP_COMMAND, promised::END, Kind::Packet, ALL},
    {"reply_setup_1", "bulk_transfer", camera::EP_REPLY, promised::SETUP_1, Kind::Reply, 0},
    {"reply_setup_3", "bulk_transfer", camera::EP_REPLY, promised::SETUP_3, Kind::Reply, 0},
    {"reply_ffc_startup_2", "bulk_transfer", camera::EP_REPLY, promised::FFC_STARTUP_2, Kind::Reply,
     0},
    {"reply_begin", "bulk_transfer", camera::EP_REPLY, promised::BEGIN, Kind::Reply, 0},
    {"reply_ffc_f10", "bulk_transfer", camera::EP_REPLY, promised::FFC_F10, Kind::Reply, 11},
    {"reply_ffc_f40", "bulk_transfer", camera::EP_REPLY, promised::FFC_F40, Kind::Reply, 41},
    {"reply_end", "bulk_transfer", camera::EP_REPLY, promised::END, Kind::Reply, ALL},
    {"read_1", "bulk_transfer", camera::EP_FRAME, 1, Kind::Frame, 0},
    {"read_2", "bulk_transfer", camera::EP_FRAME, 2, Kind::Frame, 1},
    {"read_10", "bulk_transfer", camera::EP_FRAME, 10, Kind::Frame, 9},
    {"read_11", "bulk_transfer", camera::EP_FRAME, 11, Kind::Frame, 10},
    {"read_30", "bulk_transfer", camera::EP_FRAME, 30, Kind::Frame, 29},
    {"read_44", "bulk_transfer", camera::EP_FRAME, 44, Kind::Frame, 43},
    {"read_45", "bulk_transfer", camera::EP_FRAME, 45, Kind::Frame, 44},
    {"halt_03", "clear_halt", camera::EP_COMMAND, 1, Kind::Control, ALL},
    {"halt_82", "clear_halt", camera::EP_REPLY, 1, Kind::Control, ALL},
};

// An outcome of a call other than a plain error.
struct Partial {
    const char *name;
    Kind kind;
    int error;
    int transferred;
};

// Transfers cut short, with or without an error: the device took or sent part of the data.
const Partial partials[] = {
    {"short_send_ok", Kind::Packet, 0, 2},
    {"TIMEOUT_part_sent", Kind::Packet, LIBUSB_ERROR_TIMEOUT, 2},
    {"short_reply_ok", Kind::Reply, 0, 1},
    {"TIMEOUT_part_reply", Kind::Reply, LIBUSB_ERROR_TIMEOUT, 8},
    {"OVERFLOW_reply", Kind::Reply, LIBUSB_ERROR_OVERFLOW, promised::REPLY_SIZE},
    {"short_frame_ok", Kind::Frame, 0, 1000},
    {"short_of_header_ok", Kind::Frame, 0, 27},
    {"header_only_ok", Kind::Frame, 0, 28},
    {"TIMEOUT_part_frame", Kind::Frame, LIBUSB_ERROR_TIMEOUT, 20000},
    {"OVERFLOW_frame", Kind::Frame, LIBUSB_ERROR_OVERFLOW, camera::FRAME_SIZE},
    {"list_empty", Kind::Local, 0, 0}, // get_device_list only: a count of 0
};

bool before_open(const Point &p) {
    return p.kind == Kind::Local || std::string(p.fn) == "open";
}

sim_world::Scenario one_camera() {
    sim_world::Scenario world;
    world.devices.emplace_back(); // frames without end once CMD_BEGIN is in
    return world;
}

std::string error_name(int error) {
    return camera::strip_error_prefix(libusb_error_name(error));
}

Case fault_case(const Point &p, const std::string &outcome, int error, int transferred,
                bool reached) {
    Case c{std::string(p.name) + "_" + outcome + (reached ? "_reached" : ""), one_camera(),
           before_open(p) ? 1 : 0, before_open(p) ? 0 : ALL};
    sim::Fault f;
    f.fn = p.fn;
    f.nth = p.nth;
    f.endpoint = p.endpoint;
    f.error = error;
    f.transferred = transferred;
    f.reaches_device = reached;
    c.world.faults.push_back(f);
    // CMD_BEGIN that never reached the device: it streams nothing. A STALLed packet is sent
    // again once its halt is cleared, and goes.
    if (std::string(p.name) == "packet_begin" && !reached && error != LIBUSB_ERROR_PIPE)
        c.frames_saved = 0;
    // A device that a call finds gone is asked nothing more but the shutdown: a start-up call
    // ends the start-up, a frame read the capture (read n would bring frame n - 1).
    // (Configuration 2's status is not looked at; a failed FFC is followed by a frame read.)
    // An FFC that finds it gone ends the capture after the frame it came before.
    if (error == LIBUSB_ERROR_NO_DEVICE && p.kind == Kind::Frame)
        c.frames_saved = static_cast<size_t>(p.nth - 1);
    else if (error == LIBUSB_ERROR_NO_DEVICE && (p.kind == Kind::Packet || p.kind == Kind::Reply) &&
             p.frames_if_cut_here > 0)
        c.frames_saved = p.frames_if_cut_here;
    else if (error == LIBUSB_ERROR_NO_DEVICE && !before_open(p) && p.frames_if_cut_here == 0 &&
             std::string(p.name) != "config_2")
        c.frames_saved = 0;
    return c;
}

std::vector<Case> generate() {
    std::vector<Case> out;
    for (const Point &p : points) {
        const bool reachable = p.kind != Kind::Local;
        for (int error : sim_world::libusb_errors()) {
            out.push_back(fault_case(p, error_name(error), error, 0, false));
            if (reachable)
                out.push_back(fault_case(p, error_name(error), error, 0, true));
        }
        for (const Partial &partial : partials)
            if (partial.kind == p.kind &&
                (p.kind != Kind::Local || std::string(p.fn) == "get_device_list"))
                out.push_back(fault_case(p, partial.name, partial.error, partial.transferred,
                                         p.kind != Kind::Local));

        Case gone{std::string("vanish_before_") + p.name, one_camera(), before_open(p) ? 1 : 0,
                  p.frames_if_cut_here};
        gone.world.vanish.push_back({0, p.fn, p.nth, p.endpoint});
        out.push_back(gone);
        // The same where a transfer to a removed device fails with IO or PIPE (Windows): the
        // device list tells the tool that it is gone, and the run ends alike.
        if (!before_open(p))
            for (int as : {LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE}) {
                Case windows = gone;
                windows.name += "_as_" + error_name(as);
                windows.gone_as = as;
                out.push_back(windows);
            }

        // A stop request before the call: the call is made, the run stops at its next check
        // (before a start-up command, before a frame read) and still shuts the device down. Read
        // n brings frame n - 1, which is saved before the check.
        // Read 11 brings frame 10, which would need an FFC first: not saved, no command sent.
        size_t stopped_frames =
            p.kind == Kind::Frame ? static_cast<size_t>(p.nth) : p.frames_if_cut_here;
        if (p.kind == Kind::Frame &&
            promised::ffc_before(static_cast<size_t>(p.nth - 1)) != nullptr)
            stopped_frames--;
        Case stop{std::string("signal_before_") + p.name, one_camera(), 130, stopped_frames};
        stop.world.stop = {SIGINT, p.fn, p.nth, p.endpoint};
        out.push_back(stop);

        // The camera itself STALLs this command's packet, or the read of its reply: the halt stays
        // until cleared, so the tool clears it (and sends a refused packet again). With no earlier
        // stall, packet transfer n - 1 (counted from 0) and reply n - 1 are this command's.
        if (p.kind == Kind::Packet || p.kind == Kind::Reply) {
            Case stall{std::string("camera_stalls_") + p.name, one_camera(), 0, ALL};
            camera::DeviceSpec &device_spec = stall.world.devices[0].device_spec;
            (p.kind == Kind::Packet ? device_spec.stalled_packets : device_spec.stalled_replies)
                .push_back(static_cast<uint32_t>(p.nth - 1));
            out.push_back(stall);
        }

        // The disk fills in the middle of the frame this read brings: the run says so and ends.
        if (p.kind == Kind::Frame) {
            Case full{std::string("disk_full_before_") + p.name, one_camera(), 2,
                      p.frames_if_cut_here};
            full.world.disk = {p.nth, 20000};
            out.push_back(full);
        }
    }
    // And during each pause: 300 ms, 500 ms, the first 150 ms after an FFC, 100 ms.
    const std::pair<int, size_t> pauses[] = {{1, 0}, {2, 0}, {3, 11}, {7, ALL}};
    for (const auto &[nth, frames] : pauses) {
#ifdef _WIN32
        const int signal = SIGBREAK; // Ctrl-Break, the console's other stop request
#else
        const int signal = SIGTERM;
#endif
        Case stop{"signal_before_pause_" + std::to_string(nth), one_camera(), 128 + signal, frames};
        stop.world.stop = {signal, "nanosleep", nth, -1};
        out.push_back(stop);
    }
    return out;
}

} // namespace

const std::vector<Case> &cases() {
    static const std::vector<Case> all = generate();
    return all;
}

} // namespace fault_matrix
