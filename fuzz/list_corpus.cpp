// SPDX-License-Identifier: MIT
// The corpus as readable text: one line per input, "NAME: WORLD", the world as
// sim_world::describe() writes it. With a listing file as well, compares the corpus with it and
// shows every input whose world changed: a change in what the bytes mean then fails the test suite
// instead of passing with some other world. `scripts/fuzz --listing` writes the listing again.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sim_world.h"
#include "test_files.h"

namespace {

std::map<std::string, std::string> list(const std::filesystem::path &dir) {
    std::map<std::string, std::string> worlds;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        test_files::Bytes bytes = test_files::read_file(entry.path());
        int format = sim_world::format_of(bytes.data(), bytes.size());
        worlds[entry.path().filename().string()] =
            format == sim_world::FORMAT
                ? sim_world::describe(sim_world::decode(bytes.data(), bytes.size()))
                : "refused: " + sim_world::format_refusal(format);
    }
    return worlds;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s CORPUS [LISTING]\n", argv[0]);
        return 2;
    }
    std::map<std::string, std::string> worlds = list(argv[1]);
    if (argc == 2) {
        for (const auto &[name, world] : worlds)
            printf("%s: %s\n", name.c_str(), world.c_str());
        return 0;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        fprintf(stderr, "%s: cannot read\n", argv[2]);
        return 2;
    }
    std::map<std::string, std::string> listed;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            listed[line.substr(0, colon)] = line.substr(colon + 2);
    }
    int changed = 0;
    for (const auto &[name, world] : worlds) {
        auto it = listed.find(name);
        if (it != listed.end() && it->second == world)
            continue;
        changed++;
        if (it != listed.end())
            printf("-%s: %s\n", name.c_str(), it->second.c_str());
        printf("+%s: %s\n", name.c_str(), world.c_str());
    }
    for (const auto &[name, world] : listed)
        if (worlds.count(name) == 0) {
            changed++;
            printf("-%s: %s\n", name.c_str(), world.c_str());
        }
    if (changed == 0) {
        printf("%zu inputs decode to the worlds %s lists\n", worlds.size(), argv[2]);
        return 0;
    }
    fprintf(stderr,
            "%d inputs of %s decode to other worlds than %s lists (- listed, + now). If the new "
            "meaning is intended, write the listing again: scripts/fuzz --listing\n",
            changed, argv[1], argv[2]);
    return 1;
}
