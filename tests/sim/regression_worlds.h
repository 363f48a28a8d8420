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
    const char *name;   // its file in fuzz/corpus
    const char *stream; // what the one camera streams (camera::parse_stream), then frames
    const char *found;  // what went wrong
    int status;         // what the run must end with
    size_t frames;      // frames it saves
};

inline const Regression regressions[] = {
    {"short-read-then-repeat-of-same-counter", "f:27,stall*6,r:38456",
     "the checks took the 27-byte read, whose counter the repeat shares, for the source of the "
     "saved frame 0",
     0, promised::FRAMES},
};

// One camera, as the tool finds it on its own, streaming `r.stream`. Empty when the script does
// not parse (`error` says why).
inline sim_world::Scenario world(const Regression &r, std::string &error) {
    sim_world::Scenario s;
    s.devices.resize(1);
    if (!camera::parse_stream(r.stream, s.devices[0].device_spec.stream, error))
        s.devices.clear();
    return s;
}

} // namespace regression_worlds
