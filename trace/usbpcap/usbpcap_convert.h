// SPDX-License-Identifier: MIT
// A Linux usbmon recording rewritten as the file USBPcap would have written on Windows for the same
// transfers (see usbpcap_convert.cpp for the layout and the choices made).
#pragma once

#include <cstdint>
#include <string>

namespace usbpcap {

// What a conversion wrote and left out.
struct Counts {
    unsigned cut_short = 0; // events shorter than the usbmon header
    unsigned written = 0;
    unsigned submit_errors = 0;      // usbmon 'E': never reached the device
    unsigned isochronous = 0;        // USBPcap's isochronous header needs the packets' own records
    unsigned unmapped = 0;           // statuses written as USBD_STATUS_STATUS_NOT_MAPPED
    unsigned set_configurations = 0; // never sent under WinUSB
};

// The USBD_STATUS Windows reports for the outcome usbmon gives as LINUX_STATUS (a negative errno).
uint32_t usbd_status(int32_t linux_status);

// Reads the usbmon recording IN_NAME (link type 189 or 220) and writes OUT_NAME (link type 249).
// False with one line in ERROR when IN cannot be read or is no usbmon recording, or OUT cannot be
// written; OUT is then removed.
bool convert_file(const char *in_name, const char *out_name, Counts &counts, std::string &error);

} // namespace usbpcap
