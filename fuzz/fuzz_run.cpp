// SPDX-License-Identifier: MIT
// Fuzz target: the input bytes become a whole simulated world (sim_world::decode: the devices, the
// outcome of every transfer and the bytes of every frame read, faults in the calls around them,
// devices vanishing, the disk filling) and the tool's real main runs in it. Any broken run
// invariant aborts, after printing what the input stood for and what did not hold.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_invariants.h"
#include "sim_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) // libFuzzer's first inputs when it starts from nothing ("", then "\n"): too
        return 0; // short to hold a format, so no world
    int format = sim_world::format_of(data, size);
    if (format != sim_world::FORMAT) {
        // The mutator keeps the format (keep_format.cpp): this input came from a file.
        fprintf(stderr, "fuzz input %s\n", sim_world::format_refusal(format).c_str());
        abort();
    }
    sim_world::Scenario world = sim_world::decode(data, size);
    run_invariants::fresh_output_dir();
    sim_world::apply(world);
    run_invariants::RunResult run = run_invariants::run_tool();
    sim_world::end_run();

    std::vector<std::string> violations = run_invariants::run_violations(run);
    if (run.status == 2 && world.disk.frame_read == 0)
        violations.push_back("exit 2 though every file could be written");
    if (violations.empty())
        return 0;
    fprintf(stderr, "world: %s\nexit status: %d\n", sim_world::describe(world).c_str(), run.status);
    for (const std::string &v : violations)
        fprintf(stderr, "violation: %s\n", v.c_str());
    fprintf(stderr, "standard output:\n%s\nstandard error:\n%s\n", run.out.c_str(),
            run.err.c_str());
    abort();
}
