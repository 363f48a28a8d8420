# SPDX-License-Identifier: MIT
# Cross-compiling for another Linux architecture with Debian's cross compilers and the foreign
# architecture's -dev packages installed through multiarch (scripts/cross sets both up). Included
# by the file of each architecture, which sets USB_SERIES_CROSS_TRIPLET, the processor and
# USB_SERIES_CROSS_QEMU (the qemu-user program that runs its programs here, when there is one).
#
#   cmake -S . -B build-cross-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${USB_SERIES_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${USB_SERIES_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${USB_SERIES_CROSS_TRIPLET})

# Headers and libraries from the cross compiler's own C library and from the multiarch folders of
# the architecture; programs (pkg-config, qemu) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${USB_SERIES_CROSS_TRIPLET} /usr/lib/${USB_SERIES_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the architecture's libusb-1.0.pc alone, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${USB_SERIES_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Or the architecture's packages unpacked into a folder of their own (-DUSB_SERIES_CROSS_SYSROOT),
# where multiarch cannot install them beside this machine's. CMake reads this file again inside
# its compiler checks, in the same process, whose environment pkg-config then reads: the checks
# get the folder too, or the multiarch path above would replace it for every later look-up.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES USB_SERIES_CROSS_SYSROOT)
if(USB_SERIES_CROSS_SYSROOT)
  set(_lib "${USB_SERIES_CROSS_SYSROOT}/usr/lib/${USB_SERIES_CROSS_TRIPLET}")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${USB_SERIES_CROSS_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_lib}/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${USB_SERIES_CROSS_SYSROOT}")
  # The libraries libusb itself loads (libudev) are found there too.
  set(CMAKE_EXE_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${_lib} -Wl,-rpath-link,${USB_SERIES_CROSS_SYSROOT}/lib/${USB_SERIES_CROSS_TRIPLET}")
endif()

# ctest (and gtest_discover_tests) run the test programs through qemu-user; the command line may
# name another runner. The dynamic loader and C library are the architecture's multiarch libc6,
# the C++ library the cross compiler's. Not qemu's -L: it maps every absolute path into its
# folder first, "/" included, so a walk from the root (the output directory's) ends up there.
# GoogleTest's death tests start their child with clone() on a stack of their own, which qemu-user
# cannot run (the child dies of SIGSEGV); the threadsafe style forks and executes the test again.
if(USB_SERIES_CROSS_QEMU AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(USB_SERIES_QEMU_USER ${USB_SERIES_CROSS_QEMU})
  if(USB_SERIES_QEMU_USER)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${USB_SERIES_QEMU_USER};-E;LD_LIBRARY_PATH=/usr/${USB_SERIES_CROSS_TRIPLET}/lib;-E;GTEST_DEATH_TEST_STYLE=threadsafe")
  endif()
endif()
