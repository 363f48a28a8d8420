// SPDX-License-Identifier: MIT
// For executables that watch the tool's calls into the simulated libusb: linked with
// -Wl,--wrap=libusb_bulk_transfer -Wl,--wrap=libusb_clear_halt -Wl,--wrap=nanosleep (and the
// device list's calls), the tool's calls go to __wrap_* functions that the executable defines, and
// these reach the simulation through the __real_* names declared here.
#pragma once

#include <ctime>

#include <libusb.h>

// The linker's --wrap gives these names; they cannot be others.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
int __real_libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                unsigned char *data, int length, int *transferred,
                                unsigned int timeout);
int __real_libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint);
int __real_nanosleep(const struct timespec *request, struct timespec *remaining);
ssize_t __real_libusb_get_device_list(libusb_context *context, libusb_device ***list);
void __real_libusb_free_device_list(libusb_device **list, int unref_devices);
int __real_libusb_get_device_descriptor(libusb_device *device,
                                        struct libusb_device_descriptor *descriptor);
uint8_t __real_libusb_get_bus_number(libusb_device *device);
uint8_t __real_libusb_get_device_address(libusb_device *device);
int __real_libusb_kernel_driver_active(libusb_device_handle *handle, int interface_number);
}
// NOLINTEND(bugprone-reserved-identifier)
