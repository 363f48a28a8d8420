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
    // A camera gone while the tool talks to it on the command channel: the model's stream says
    // nothing of that, the world unplugs it before that transfer.
    int on_endpoint[256] = {};
    for (const trace::Transfer &x : t.transfers) {
        if (x.kind != trace::Kind::Bulk)
            continue;
        const int nth = ++on_endpoint[x.endpoint];
        if (trace::camera_status(x, t.link) == trace::Status::Gone && x.endpoint != 0x81) {
            out.vanish.push_back({0, "bulk_transfer", nth, x.endpoint});
            break;
        }
    }
    return true;
}

void stop_as_recorded(const trace::Trace &t, int signal, sim_world::Scenario &out) {
    trace::Interruption at;
    out.stop = {};
    if (trace::interrupted_transfer(t, at))
        out.stop = {signal, at.call, at.nth, at.endpoint};
}

} // namespace trace_world
