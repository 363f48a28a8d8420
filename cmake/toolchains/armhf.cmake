# SPDX-License-Identifier: MIT
# 32-bit ARM Linux with hardware floating point (Debian's armhf): g++-arm-linux-gnueabihf; the
# tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(USB_SERIES_CROSS_TRIPLET arm-linux-gnueabihf)
set(USB_SERIES_CROSS_QEMU qemu-arm)
set(USB_SERIES_DEBIAN_ARCHITECTURE armhf) # as dpkg --print-architecture names it
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
