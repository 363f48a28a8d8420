// SPDX-License-Identifier: MIT
// Checks the frame files a run left, byte by byte, against the frames the camera model sends.
//
//   realusb_frames DIR [COUNTERS]
//
// COUNTERS lists the counter of each saved frame in file order, as comma-separated values and
// ranges ("0-44", "0-2,7"); none when the run saved nothing. DIR must hold f00.bin onwards, one
// file per counter and nothing else (no temporary file). Prints what differs; exit status 1 then.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera_model.h"
#include "test_files.h"

namespace {

bool parse_counters(const std::string &text, std::vector<uint32_t> &counters) {
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char *end = nullptr;
        unsigned long first = strtoul(item.c_str(), &end, 10);
        unsigned long last = first;
        if (*end == '-')
            last = strtoul(end + 1, &end, 10);
        if (*end != 0 || end == item.c_str() || last < first)
            return false;
        for (unsigned long cnt = first; cnt <= last; cnt++)
            counters.push_back(static_cast<uint32_t>(cnt));
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<uint32_t> counters;
    if (argc < 2 || argc > 3 || (argc == 3 && !parse_counters(argv[2], counters))) {
        fprintf(stderr, "usage: realusb_frames DIR [COUNTERS]\n");
        return 64;
    }
    test_files::fs::path dir = argv[1];
    int problems = 0;
    std::set<std::string> expected;
    for (size_t i = 0; i < counters.size(); i++) {
        std::string name = test_files::frame_name(static_cast<int>(i));
        expected.insert(name);
        test_files::Bytes sent(camera::FRAME_SIZE);
        camera::fill_frame(counters[i], sent.data(), sent.size());
        test_files::Bytes want = test_files::frame_file(sent.data(), sent.size());
        test_files::Bytes file = test_files::read_file(dir / name);
        if (file == want)
            continue;
        problems++;
        if (file.size() != want.size()) {
            printf("%s: %zu bytes, not %zu (frame cnt=%u)\n", name.c_str(), file.size(),
                   want.size(), counters[i]);
            continue;
        }
        size_t at = 0;
        while (file[at] == want[at])
            at++;
        printf("%s: differs from frame cnt=%u at byte %zu\n", name.c_str(), counters[i], at);
    }
    for (const std::string &name : test_files::entries(dir))
        if (expected.count(name) == 0) {
            printf("%s: not a file this run should have left\n", name.c_str());
            problems++;
        }
    if (problems == 0)
        printf("%zu frame files as the camera sent them\n", counters.size());
    return problems == 0 ? 0 : 1;
}
