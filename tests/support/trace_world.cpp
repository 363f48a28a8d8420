// SPDX-License-Identifier: MIT
#include "trace_world.h"

namespace trace_world {

bool from_trace(const std::string &path, trace::Trace &t, sim_world::Scenario &out,
                std::string &error) {
    if (!trace::read_file(path, t, error))
        return false;
    out = sim_world::Scenario{};
    sim_world::Device camera;
    camera.device_spec = trace::recorded_camera(t).device_spec;
    out.devices.push_back(camera);
    return true;
}

} // namespace trace_world
