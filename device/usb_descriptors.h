// SPDX-License-Identifier: MIT
// The camera's USB descriptors, as every front end that puts it on a bus hands them to the host:
// a high-speed device of vendor class whose configurations each have interface 0 with the bulk
// endpoints 0x03 OUT, 0x81 IN and 0x82 IN (512-byte packets). No string descriptors.
#pragma once

#include <cstdint>
#include <vector>

#include "camera_model.h"

namespace camera {

constexpr uint16_t MAX_PACKET = 512; // of each bulk endpoint, at high speed
constexpr uint8_t MAX_PACKET0 = 64;  // of the default control endpoint

// The 18-byte device descriptor, which announces `configurations` configurations (numbered from 1).
std::vector<uint8_t> device_descriptor(const DeviceSpec &device_spec, uint8_t configurations);
// Configuration `value` with its interface and endpoints (39 bytes).
std::vector<uint8_t> configuration_descriptor(uint8_t value);

} // namespace camera
