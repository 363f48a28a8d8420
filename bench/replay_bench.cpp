// SPDX-License-Identifier: MIT
// What a recording costs in the simulation: reading a 45-frame trace (the kept full-run case,
// tests/traces/full-run.pcap, or REPLAY_BENCH_TRACE), making its camera, and the whole run of the
// tool against it on the simulated libusb. The simulated clock makes the run's pauses free: the
// figure is the host's work alone.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "run_invariants.h"
#include "trace_world.h"

namespace {

std::string trace_path() {
    const char *path = getenv("REPLAY_BENCH_TRACE");
    return path != nullptr && path[0] != '\0' ? path : REPLAY_BENCH_DEFAULT_TRACE;
}

void BM_ReadTrace(benchmark::State &state) {
    const std::string path = trace_path();
    for (auto _ : state) {
        trace::Trace t;
        std::string error;
        if (!trace::read_file(path, t, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(trace::recorded_camera(t));
    }
}
BENCHMARK(BM_ReadTrace)->Unit(benchmark::kMillisecond);

void BM_ReadAndReplay(benchmark::State &state) {
    const std::string path = trace_path();
    int status = -1;
    for (auto _ : state) {
        trace::Trace t;
        sim_world::Scenario world;
        std::string error;
        if (!trace_world::from_trace(path, t, world, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        run_invariants::fresh_output_dir();
        sim_world::apply(world);
        status = run_invariants::run_tool().status;
        sim_world::end_run();
    }
    state.counters["exit_status"] = status;
}
BENCHMARK(BM_ReadAndReplay)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
