// SPDX-License-Identifier: MIT
// Writes the fault matrix's cases as fuzz inputs, one file per case named after it, into the
// directory given: the raw material of the seed corpus (scripts/fuzz --reseed). With a second
// directory, writes there the worlds of tests/sim/regression_worlds.h, one file each under its
// name.
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include "fault_matrix.h"
#include "regression_worlds.h"
#include "test_files.h"

int main(int argc, char *argv[]) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s SEED_DIRECTORY [REGRESSION_DIRECTORY]\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    size_t seeds = 0;
    for (const fault_matrix::Case &c : fault_matrix::cases()) {
        if (c.gone_as != LIBUSB_ERROR_NO_DEVICE)
            continue; // the world of its NO_DEVICE twin: the encoding does not carry it
        test_files::write_file(std::filesystem::path(argv[1]) / c.name, sim_world::encode(c.world));
        seeds++;
    }
    printf("%zu seeds written\n", seeds);
    if (argc == 3) {
        std::filesystem::create_directories(argv[2]);
        for (const regression_worlds::Regression &r : regression_worlds::regressions) {
            std::string error;
            sim_world::Scenario world = regression_worlds::world(r, error);
            if (world.devices.empty()) {
                fprintf(stderr, "%s: %s: %s\n", r.name, r.stream, error.c_str());
                return 1;
            }
            test_files::write_file(std::filesystem::path(argv[2]) / r.name,
                                   sim_world::encode(world));
        }
        printf("%zu regression inputs written\n", std::size(regression_worlds::regressions));
    }
    return 0;
}
