// SPDX-License-Identifier: MIT
// Worlds that once broke a run or its checks, written in the camera's script words so that they
// outlive any encoding of fuzz inputs. sim_regression_test.cpp runs each one; scripts/fuzz --reseed
// writes each into fuzz/corpus under its name (fuzz_seeds), where the replay runs it again.
// No GoogleTest here: the seed writer includes it too.
#pragma once

#include <cstddef>
#include <string>

#include "camera_model.h"
#include "promised.h"
#include "sim_world.h"

namespace regression_worlds {

struct Regression {
    const char *name;      // its file in fuzz/corpus
    const char *stream;    // what the one camera streams (camera::parse_stream), then frames
    const char *found;     // what went wrong
    int status;            // what the run must end with
    size_t frames;         // frames it saves
    const char *hold = ""; // the control requests the camera holds (camera::parse_held_controls)
};

inline const Regression regressions[] = {
    {"short-read-then-repeat-of-same-counter", "f:27,stall*6,r:38456",
     "the checks took the 27-byte read, whose counter the repeat shares, for the source of the "
     "saved frame 0",
     0, promised::FRAMES},
    {"halt-clears-held", "stall",
     "the checks bounded a run's time without the kernel's 5 s for each control request the camera "
     "held: 0x81 stays halted, and each of the 500 reads stalls and costs a held clear",
     0, 0, "clear-halt:0x81"},
};

// One camera, as the tool finds it on its own, streaming `r.stream` and holding `r.hold`. Empty
// when the script or the held requests do not parse (`error` says why).
inline sim_world::Scenario world(const Regression &r, std::string &error) {
    sim_world::Scenario s;
    s.devices.resize(1);
    camera::DeviceSpec &device_spec = s.devices[0].device_spec;
    if (!camera::parse_stream(r.stream, device_spec.stream, error))
        s.devices.clear();
    else if (*r.hold != '\0' && !camera::parse_held_controls(r.hold, device_spec.held_controls)) {
        error = std::string("bad held requests '") + r.hold + "'";
        s.devices.clear();
    }
    return s;
}

} // namespace regression_worlds
