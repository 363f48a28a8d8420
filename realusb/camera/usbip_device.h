// SPDX-License-Identifier: MIT
// The camera model served as a USB device over USB/IP: the device's end of the connection that
// the kernel's virtual host controller (vhci_hcd) reads. The host's usbcore, usbfs and libusb are
// the real ones; every request they put on the wire but SET_ADDRESS reaches this end.
//
// The protocol (48-byte big-endian headers): a CMD_SUBMIT (OUT data after it) gets a RET_SUBMIT
// with the same sequence number, a status (0 or -errno) and the actual length (IN data after it);
// a CMD_UNLINK gets a RET_UNLINK: -ECONNRESET when the request was still held here, 0 when it had
// been answered already.
//
// How the camera's answers go on the wire:
//   Done     status 0, the bytes moved
//   Stall    -EPIPE (the endpoint halts; usbfs gives LIBUSB_ERROR_PIPE)
//   Silence  held until the host unlinks it; bytes that came before the time-out are given back
//            with the unlinked request (-ECONNRESET), as a host controller gives back a cancelled
//            transfer's part
//   Gone     no answer: serve() returns Vanished, the caller detaches the port, and the host ends
//            what is in flight
//   Error    PIPE -EPIPE, OVERFLOW -EOVERFLOW, NO_DEVICE -ENODEV, TIMEOUT held as Silence, any
//            other -EPROTO (LIBUSB_ERROR_IO)
// A refused SET_CONFIGURATION is a STALL: a device has no other way to refuse. A control request
// the camera holds (DeviceSpec::held_controls) gets no answer until the host unlinks it at its
// time-out; the kernel's own SET_CONFIGURATION, the first that comes, is never held.
//
// Events of this front end in the transcript, beside the camera model's:
//   get_descriptor type=T index=I req=N result=done len=N | result=stall
//   get_configuration value=V, unconfigure, set_interface interface=I alt=A result=done|stall,
//   get_status recipient=device|interface|endpoint index=I value=V,
//   absent_configuration value=V (a configuration the device does not have: STALL),
//   unlink seq=S ep=0xEP after=MS status=ECONNRESET len=N (a held request given back),
//   unlink seq=S status=0 (answered before the unlink came), unhandled setup=HEX (STALL),
//   vanished.
#pragma once

#include <cstdint>
#include <string>

#include "camera_model.h"
#include "transcript.h"

namespace usbip {

constexpr size_t HEADER_SIZE = 48;
constexpr uint32_t CMD_SUBMIT = 1;
constexpr uint32_t CMD_UNLINK = 2;
constexpr uint32_t RET_SUBMIT = 3;
constexpr uint32_t RET_UNLINK = 4;
constexpr uint32_t DIR_OUT = 0;
constexpr uint32_t DIR_IN = 1;

// What the device adds to the camera model.
struct DeviceConfig {
    uint8_t configurations = 2; // 1 or 2
    int number = 1;             // the device's number in the transcript
};

enum class End {
    Closed,   // the host closed the connection (detached it, or gave up on it)
    Vanished, // the camera vanished: the caller detaches the port
    Stopped,  // `stop_fd` became readable
    Failed,   // the connection broke, or the host sent what is not USB/IP
};

struct Served {
    End end = End::Failed;
    std::string error; // Failed: what went wrong
};

// Serves `camera` on `fd`, the device's end of a USB/IP connection (a stream socket), until one of
// the ends above. `stop_fd` (-1 for none) is polled beside it. Requests the camera leaves
// unanswered are held; later requests on the same endpoint wait behind them, in order. Every
// event goes to `transcript`.
Served serve(int fd, int stop_fd, camera::Camera &camera, const DeviceConfig &config,
             Transcript &transcript);

const char *end_name(End end); // "closed", "vanished", "stopped", "failed"

} // namespace usbip
