# SPDX-License-Identifier: MIT
# 64-bit ARM Linux (Debian's arm64): g++-aarch64-linux-gnu; the tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(USB_SERIES_CROSS_TRIPLET aarch64-linux-gnu)
set(USB_SERIES_CROSS_QEMU qemu-aarch64)
set(USB_SERIES_DEBIAN_ARCHITECTURE arm64) # as dpkg --print-architecture names it
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
