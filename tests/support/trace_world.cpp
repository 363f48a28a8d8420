// SPDX-License-Identifier: MIT
#include "trace_world.h"

namespace trace_world {

bool from_trace(const std::string &path, trace::Trace &t, sim_world::Scenario &out,
                std::string &error) {
    trace::RecordedCamera recorded;
    if (!trace::read_recorded_camera(path, t, recorded, error))
        return false;
    // The scenario is reset first, so nothing from an earlier world survives and the recorded
    // camera is its only device.
    out = sim_world::Scenario{};
    sim_world::Device camera;
    camera.device_spec = recorded.device_spec;
    out.devices.push_back(camera);
    return true;
}

void stop_as_recorded(const trace::Trace &t, int signal, sim_world::Scenario &out) {
    trace::Interruption at;
    // Cleared before the search, so a recording with no interrupted transfer leaves no stop
    // request at all.
    out.stop = {};
    if (trace::interrupted_transfer(t, at))
        out.stop = {signal, at.call, at.nth, at.endpoint};
}

} // namespace trace_world
