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
    int frame_reads = 0, set_configurations = 0, clear_halts = 0;
    sim_world::Stop last_read, first_control;
    for (const trace::Transfer &x : t.transfers) {
        const bool cancelled = x.status == trace::Status::Cancelled;
        if (x.kind == trace::Kind::Bulk && x.endpoint == 0x81) {
            frame_reads++;
            if (cancelled)
                last_read = {signal, "bulk_transfer", frame_reads, 0x81};
        } else if (x.kind == trace::Kind::Control && x.has_setup && x.setup[0] == 0x00 &&
                   x.request() == 9) {
            set_configurations++;
            if (cancelled && first_control.signal == 0)
                first_control = {signal, "set_configuration", set_configurations, -1};
        } else if (x.kind == trace::Kind::Control && x.has_setup && x.setup[0] == 0x02 &&
                   x.request() == 1) {
            clear_halts++;
            if (cancelled && first_control.signal == 0)
                first_control = {signal, "clear_halt", clear_halts, x.index() & 0xFF};
        }
    }
    out.stop = last_read.signal != 0 ? last_read : first_control;
}

} // namespace trace_world
