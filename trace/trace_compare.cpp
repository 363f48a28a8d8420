// SPDX-License-Identifier: MIT
// trace_compare TRACE TRANSCRIPT FRAMES_DIR: compares a replay of a recording with the run that
// was recorded. What the tool sent (its control requests and command packets, in order) is read
// from the camera's transcript (the emulator's --log, the USB/IP camera's --record); its frames
// from the files it saved. One line per finding; exit 0 when the replay agrees with the recording,
// 1 when it differs, 2 when a file cannot be read.
//
// trace_compare --camera TRACE: the camera TRACE shows, as camera options one a line: what
// --replay=FILE of a camera that reads no recordings takes (the USB/IP camera, linked statically).
//
// trace_compare --signal-at TRACE STATUS: for a recorded run that a signal ended (STATUS 128 + N),
// the emulator's --signal-at option that sends N where the recording shows the transfer the signal
// interrupted; nothing for any other status or a recording that shows no such transfer.
//
// trace_compare --trim TRACE OUT: writes TRACE's camera transfers to OUT with at most 64 data
// bytes per packet (a frame's header and the start of its payload): the kept form of a
// regression case. The lengths stay those recorded.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "camera_options.h"
#include "recorded_camera.h"

namespace {

constexpr size_t KEPT_BYTES = 64;
// Pauses of the replay may differ from the recording's by this much before they count.
constexpr uint64_t PAUSE_SLACK_US = 250000;

std::string field(const std::string &line, const std::string &key) {
    const std::string tag = " " + key + "=";
    size_t at = line.find(tag);
    if (at == std::string::npos)
        return "";
    at += tag.size();
    return line.substr(at, line.find(' ', at) - at);
}

// The tool's requests and packets as the camera's transcript shows them, as host_actions() writes
// them.
// `configurations`: how many the recorded camera announced; a request for another never reached
// the wire in the recording (the kernel refused it), so it is left out of the replay's too.
std::vector<trace::HostAction> replayed_actions(std::istream &in, int configurations) {
    std::vector<trace::HostAction> actions;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        double ms = 0;
        std::string device, op;
        words >> ms >> device >> op;
        std::string text;
        if (field(line, "result") == "gone")
            continue; // nothing reaches a camera that is gone, nor is recorded on its bus
        if (op == "set_configuration" && std::stoi("0" + field(line, "value")) > configurations)
            continue;
        if (op == "set_configuration")
            text = "set_configuration " + field(line, "value");
        else if (op == "clear_halt")
            text = "clear_halt " + field(line, "ep");
        else if (op == "out" && field(line, "ep") == "0x03")
            text = "out 0x03 " + field(line, "data");
        else
            continue;
        actions.push_back({static_cast<uint64_t>(ms * 1000), text});
    }
    return actions;
}

std::vector<trace::HostAction> without_frames(const std::vector<trace::HostAction> &all) {
    std::vector<trace::HostAction> out;
    for (const trace::HostAction &a : all)
        if (a.text.rfind("frame ", 0) != 0)
            out.push_back(a);
    return out;
}

int compare(const char *trace_path, const char *transcript_path, const char *frames_dir) {
    trace::Trace t;
    trace::RecordedCamera camera;
    std::string error;
    if (!trace::read_recorded_camera(trace_path, t, camera, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::ifstream transcript(transcript_path);
    if (!transcript) {
        fprintf(stderr, "%s: cannot be read\n", transcript_path);
        return 2;
    }
    int differences = 0;
    auto differ = [&](const std::string &what) {
        printf("differs: %s\n", what.c_str());
        differences++;
    };

    // The commands and their order. A recording that saw the enumeration holds the kernel's own
    // SET_CONFIGURATION first; the camera's transcript starts when the tool opens it.
    std::vector<trace::HostAction> recorded = without_frames(trace::host_actions(t));
    const int configurations = camera.configurations != 0 ? camera.configurations : 255;
    std::vector<trace::HostAction> replayed = replayed_actions(transcript, configurations);
    if (t.link == trace::LINK_USBPCAP)
        // Under WinUSB none of the tool's SET_CONFIGURATIONs reaches the wire: libusb's backend
        // completes one to the active configuration at once and refuses any other.
        replayed.erase(std::remove_if(replayed.begin(), replayed.end(),
                                      [](const trace::HostAction &a) {
                                          return a.text.rfind("set_configuration", 0) == 0;
                                      }),
                       replayed.end());
    if (!recorded.empty() && recorded.front().text.rfind("set_configuration", 0) == 0 &&
        (replayed.empty() || recorded.size() == replayed.size() + 1))
        recorded.erase(recorded.begin());
    const size_t n = std::min(recorded.size(), replayed.size());
    size_t same = 0;
    while (same < n && recorded[same].text == replayed[same].text)
        same++;
    // A recording cut short says nothing of what came after its end: what the replay did beyond
    // it is not judged.
    if (same < n)
        differ("request " + std::to_string(same + 1) + ": recorded '" + recorded[same].text +
               "', replayed '" + replayed[same].text + "'");
    else if (t.cut_at_packet != 0 && replayed.size() >= recorded.size())
        printf("same: %zu control requests and command packets, in order, up to packet %zu "
               "where the recording is cut short (%zu more replayed, not judged)\n",
               n, t.cut_at_packet, replayed.size() - n);
    else if (recorded.size() != replayed.size())
        differ(std::to_string(recorded.size()) + " requests recorded, " +
               std::to_string(replayed.size()) + " replayed");
    else
        printf("same: %zu control requests and command packets, in order\n", n);

    // The pauses between them.
    uint64_t worst = 0;
    size_t worst_at = 0;
    for (size_t i = 1; i < same; i++) {
        const uint64_t a = recorded[i].time_us - recorded[i - 1].time_us;
        const uint64_t b = replayed[i].time_us - replayed[i - 1].time_us;
        const uint64_t d = a > b ? a - b : b - a;
        if (d > worst)
            worst = d, worst_at = i;
    }
    if (worst > PAUSE_SLACK_US) {
        char text[200];
        snprintf(
            text, sizeof text, "the pause before request %zu: %.3f s recorded, %.3f s replayed",
            worst_at + 1,
            static_cast<double>(recorded[worst_at].time_us - recorded[worst_at - 1].time_us) / 1e6,
            static_cast<double>(replayed[worst_at].time_us - replayed[worst_at - 1].time_us) / 1e6);
        differ(text);
    } else if (same > 1) {
        printf("same: the pauses between them (within %.3f s)\n", static_cast<double>(worst) / 1e6);
    }

    // The frames, byte for byte as far as the recording kept them.
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(frames_dir, ec))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<trace::FrameFile> frames;
    for (const fs::path &file : files) {
        std::ifstream in(file, std::ios::binary);
        frames.push_back({file.filename().string(),
                          {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    }
    const std::vector<std::string> frame_differences = trace::frame_differences(t, frames);
    for (const std::string &d : frame_differences)
        differ(d);
    const size_t matched = files.size() - frame_differences.size();
    if (matched == files.size())
        printf("same: %zu frame files, each the bytes of a recorded read\n", matched);
    return differences == 0 ? 0 : 1;
}

int trim(const char *in, const char *out) {
    trace::Trace t;
    std::string error;
    if (!trace::read_file(in, t, error) || !trace::write_file(out, t, t.link, error, KEPT_BYTES)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    return 0;
}

int camera_options(const char *path) {
    trace::Trace t;
    trace::RecordedCamera r;
    std::string error;
    if (!trace::read_recorded_camera(path, t, r, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    printf("# the camera of %s (descriptors: %s)\n", path,
           r.descriptors == "recorded" ? "as recorded"
           : r.descriptors == "lsusb"  ? "from the report's lsusb"
                                       : "the model's");
    if (t.cut_at_packet != 0)
        printf("# cut short: the recording ends in packet %zu; nothing after it is judged\n",
               t.cut_at_packet);
    for (const std::string &line : camera::format_options(r.device_spec))
        printf("%s\n", line.c_str());
    return 0;
}

int signal_at(const char *path, const char *status_text) {
    trace::Trace t;
    std::string error;
    if (!trace::read_file(path, t, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    char *end = nullptr;
    const long status = strtol(status_text, &end, 10);
    trace::Interruption at;
    if (end == status_text || status <= 128 || status > 128 + 64 ||
        !trace::interrupted_transfer(t, at))
        return 0;
    printf("--signal-at=%ld:%s:%d", status - 128, at.call.c_str(), at.nth);
    if (at.endpoint >= 0)
        printf(":0x%02x", at.endpoint);
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc == 4 && std::string(argv[1]) == "--trim")
        return trim(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--signal-at")
        return signal_at(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--camera")
        return camera_options(argv[2]);
    if (argc != 4) {
        fprintf(stderr, "usage: trace_compare TRACE TRANSCRIPT FRAMES_DIR\n"
                        "       trace_compare --trim TRACE OUT\n"
                        "       trace_compare --camera TRACE\n"
                        "       trace_compare --signal-at TRACE STATUS\n");
        return 2;
    }
    return compare(argv[1], argv[2], argv[3]);
}
