# SPDX-License-Identifier: MIT
# 64-bit IBM Z Linux (Debian's s390x), big-endian: g++-s390x-linux-gnu. qemu-user cannot run its
# programs here (a dynamic one aborts at start, a static one at its first clock_gettime), so no
# emulator is set: scripts/cross s390x runs the tests in a qemu-system-s390x guest.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(USB_SERIES_CROSS_TRIPLET s390x-linux-gnu)
set(USB_SERIES_CROSS_QEMU "")
set(USB_SERIES_DEBIAN_ARCHITECTURE s390x) # as dpkg --print-architecture names it
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
