// SPDX-License-Identifier: MIT
// The fault matrix: every libusb call of a run that matters fails in turn with every error libusb
// has (and with short or partial transfers where one can happen), and the device vanishes before
// each of those calls (its transfers then failing as on Linux, and as on Windows); and the disk
// fills before each frame read. Generated, not written out: one
// table of call points, one of outcomes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <libusb.h>

#include "sim_world.h"

namespace fault_matrix {

struct Case {
    std::string name;          // e.g. "packet_begin_PIPE_reached", "vanish_before_read_11"
    sim_world::Scenario world; // one camera streaming frames without end, and the fault
    int status;                // exit status the run must end with
    size_t frames_saved;       // frames it must save: its "saved" lines
    // What transfers to a vanished device return (sim::report_gone_as): NO_DEVICE as on Linux, or
    // IO or PIPE as libusb's Windows backend reports them. Not part of the world: the fuzz seeds
    // carry the NO_DEVICE cases only.
    int gone_as = LIBUSB_ERROR_NO_DEVICE;
};

const std::vector<Case> &cases();

} // namespace fault_matrix
