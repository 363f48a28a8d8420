// SPDX-License-Identifier: MIT
// Little-endian integers in byte buffers, the order of USB's fields, usbmon's and USBPcap's headers
// and the camera's frames: read and written byte by byte, so that a big-endian host reads the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace little_endian {

// The `bytes` (1 to 8) bytes at `p` as one integer.
inline uint64_t get(const uint8_t *p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}
inline uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(get(p, 2));
}
inline uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(get(p, 4));
}
inline uint64_t get64(const uint8_t *p) {
    return get(p, 8);
}

// Writes the low `bytes` (1 to 8) bytes of `value` at `p`.
inline void put(uint8_t *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The same, appended to `out`.
inline void append(std::vector<uint8_t> &out, uint64_t value, int bytes) {
    uint8_t written[8];
    put(written, value, bytes);
    out.insert(out.end(), written, written + bytes);
}

} // namespace little_endian
