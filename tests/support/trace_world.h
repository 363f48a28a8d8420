// SPDX-License-Identifier: MIT
// A simulated world from a recording: the camera it shows (trace/recorded_camera.h), alone on the
// bus, for whole runs of the tool on the simulated libusb.
#pragma once

#include <string>

#include "recorded_camera.h"
#include "sim_world.h"

namespace trace_world {

// Reads the recording at `path` into `t` and makes `out` the world of its camera. On failure,
// `error` is the reader's line naming the file.
bool from_trace(const std::string &path, trace::Trace &t, sim_world::Scenario &out,
                std::string &error);

// A run ended by signal `signal` (the recorded exit status less 128): the stop request comes before
// the call that made the transfer the signal interrupted (trace::interrupted_transfer), or nowhere
// when the recording shows none.
void stop_as_recorded(const trace::Trace &t, int signal, sim_world::Scenario &out);

} // namespace trace_world
