// SPDX-License-Identifier: MIT
#include "usb_descriptors.h"

namespace camera {

namespace {

uint8_t lo(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t hi(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}

} // namespace

// One field group a line, as the USB standard's descriptor tables list them.
// clang-format off
std::vector<uint8_t> device_descriptor(const DeviceSpec &device_spec, uint8_t configurations) {
    return {18, 1, 0x00, 0x02,                 // device, USB 2.0
            0x00, 0x00, 0x00, MAX_PACKET0,     // class, subclass and protocol in the interface
            lo(device_spec.vendor), hi(device_spec.vendor),
            lo(device_spec.product), hi(device_spec.product),
            0x00, 0x01,                        // device release 1.00
            0, 0, 0,                           // no strings
            configurations};
}

std::vector<uint8_t> configuration_descriptor(uint8_t value) {
    return {
        9, 2, 39, 0, 1, value, 0, 0x80, 250,                   // 39 bytes, one interface, 500 mA
        9, 4, 0, 0, 3, 0xFF, 0x00, 0x00, 0,                    // interface 0: 3 endpoints, vendor
        7, 5, EP_COMMAND, 2, lo(MAX_PACKET), hi(MAX_PACKET), 0, // bulk OUT
        7, 5, EP_FRAME, 2, lo(MAX_PACKET), hi(MAX_PACKET), 0,   // bulk IN
        7, 5, EP_REPLY, 2, lo(MAX_PACKET), hi(MAX_PACKET), 0,   // bulk IN
    };
}
// clang-format on

} // namespace camera
