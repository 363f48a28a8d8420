// SPDX-License-Identifier: MIT
// Replays fuzz inputs through the fuzz target without libFuzzer: every file named, and every file
// in every directory named, in name order. A broken invariant aborts, as it does when fuzzing. An
// input in another format than the one this build decodes is refused before any runs.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "input_files.h"
#include "sim_world.h"
#include "test_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char *argv[]) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs = input_files(argc, argv);
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE|DIRECTORY...: no input found\n", argv[0]);
        return 2;
    }
    // Bytes of another format would run some other world than the one the input was kept for.
    int stale = 0;
    std::vector<test_files::Bytes> contents;
    for (const fs::path &input : inputs) {
        contents.push_back(test_files::read_file(input));
        const test_files::Bytes &bytes = contents.back();
        int format = sim_world::format_of(bytes.data(), bytes.size());
        if (format != sim_world::FORMAT && stale++ < 5)
            fprintf(stderr, "%s: %s\n", input.c_str(), sim_world::format_refusal(format).c_str());
    }
    if (stale > 0) {
        fprintf(stderr, "%d of %zu inputs refused\n", stale, inputs.size());
        return 1;
    }
    for (size_t i = 0; i < inputs.size(); i++) {
        fprintf(stderr, "%s\n", inputs[i].c_str());
        LLVMFuzzerTestOneInput(contents[i].data(), contents[i].size());
    }
    printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
