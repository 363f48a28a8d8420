// SPDX-License-Identifier: MIT
// Byte order: the frame header is little-endian on the wire whatever the host's order is. The
// camera model writes it and the tool reads it; both are checked against bytes written out by
// hand, so a big-endian host (scripts/cross s390x) fails here if either relies on its own order.
// (The command packets' bytes are checked the same way in command_test.cpp.)
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "camera_model.h"
#include "frame.h"

namespace {

// Magic 0x1BB1B11B, counter 0x0A0B0C0D, its complement, type 0x0A0B0C0D % 4: least significant
// byte first in each.
const std::array<unsigned char, 16> header_bytes = {0x1B, 0xB1, 0xB1, 0x1B, 0x0D, 0x0C, 0x0B, 0x0A,
                                                    0xF2, 0xF3, 0xF4, 0xF5, 0x01, 0x00, 0x00, 0x00};

TEST(ByteOrder, TheCameraWritesTheFrameHeaderLittleEndianOnAnyHost) {
    std::array<uint8_t, 64> frame{};
    camera::fill_frame(0x0A0B0C0Du, frame.data(), frame.size());
    for (size_t i = 0; i < header_bytes.size(); i++)
        EXPECT_EQ(frame[i], header_bytes[i]) << "header byte " << i;
}

TEST(ByteOrder, TheToolReadsTheFrameHeaderLittleEndianOnAnyHost) {
    std::array<unsigned char, 32> read{};
    for (size_t i = 0; i < header_bytes.size(); i++)
        read[i] = header_bytes[i];
    uint32_t cnt = 0;
    uint8_t type = 0xFF;
    ASSERT_TRUE(frame_test(read.data(), static_cast<int>(read.size()), &cnt, &type));
    EXPECT_EQ(cnt, 0x0A0B0C0Du);
    EXPECT_EQ(type, 1);
    read[0] = 0x1A; // the magic compared byte for byte: one byte off is no frame
    EXPECT_FALSE(frame_test(read.data(), static_cast<int>(read.size()), &cnt, &type));
}

} // namespace
