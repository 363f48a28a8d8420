// SPDX-License-Identifier: MIT
// How a transfer's outcome in the camera model reaches the host as the status of a URB, the
// kernel's USB request: usbfs hands that status to libusb, which turns it into the libusb error
// the model meant. Every front end that answers URBs (the emulator's usbfs ioctls, the USB/IP
// camera) uses the same table, since the same usbfs and libusb read it.
#pragma once

#include "camera_model.h"

namespace camera {

// 0 or -errno: Done 0; Stall -EPIPE; Gone -ESHUTDOWN (what the kernel gives URBs in flight when a
// device goes); Error: PIPE -EPIPE, OVERFLOW -EOVERFLOW, NO_DEVICE -ENODEV, and -EPROTO for every
// other (libusb reports LIBUSB_ERROR_IO: usbfs has no way to carry the others).
int urb_status(const Transfer &t);

// A transfer the device never answers (Silence, or the TIMEOUT error): the host's time-out ends it.
bool unanswered(const Transfer &t);

} // namespace camera
