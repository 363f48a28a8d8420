// SPDX-License-Identifier: MIT
#include "transcript.h"
#include "little_endian.h"

#include <cerrno>
#include <chrono>

namespace {

// steady_clock never goes back, even when the wall clock is set, so the differences taken from it
// stay ordered.
int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Every stamp is measured from this construction, so the timeline starts at the front end's start,
// not at open().
Transcript::Transcript() : start_us_(monotonic_us()) {}

Transcript::~Transcript() {
    close();
}

// Any file already open is closed first, and the result of that close is not returned. Returns 0
// on success or the errno from fopen.
int Transcript::open(const std::string &path) {
    close();
    file_ = fopen(path.c_str(), "we"); // close-on-exec: the tool under test must not inherit it
    return file_ == nullptr ? errno : 0;
}

int Transcript::close() {
    if (file_ == nullptr)
        return 0;
    // Read before fclose, since fclose frees the stream and its error flag with it.
    bool failed = ferror(file_) != 0; // a line that could not be written earlier
    errno = 0;
    failed = fclose(file_) != 0 || failed;
    file_ = nullptr;
    // errno was cleared before fclose so that a stale value is not reported. When only an earlier
    // write failed, or fclose failed without setting errno, the result is EIO.
    return failed ? (errno != 0 ? errno : EIO) : 0;
}

uint64_t Transcript::now_us() const {
    return static_cast<uint64_t>(monotonic_us() - start_us_);
}

void Transcript::remark(const std::string &text) {
    if (file_ != nullptr)
        fprintf(file_, "# %s\n", text.c_str());
}

// Example: 1234567 µs gives "1234.567", with the thousandths zero-padded (5 µs gives "0.005").
std::string Transcript::ms_text(uint64_t time_us) {
    char text[32];
    snprintf(text, sizeof(text), "%llu.%03llu", static_cast<unsigned long long>(time_us / 1000),
             static_cast<unsigned long long>(time_us % 1000));
    return text;
}

// Does nothing while no file is open, as remark() does, so a front end can log without checking.
void Transcript::line(uint64_t time_us, int device, const std::string &text) {
    if (file_ != nullptr)
        fprintf(file_, "%s %d %s\n", ms_text(time_us).c_str(), device, text.c_str());
}

const char *result_name(camera::Result result) {
    switch (result) {
    case camera::Result::Done:
        return "done";
    case camera::Result::Silence:
        return "silence";
    case camera::Result::Stall:
        return "stall";
    case camera::Result::Gone:
        return "gone";
    case camera::Result::Error:
        return "error";
    }
    return "?";
}

std::string hex_bytes(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

namespace le = little_endian;

static std::string endpoint_field(uint8_t endpoint) {
    char text[16];
    snprintf(text, sizeof(text), " ep=0x%02x", endpoint);
    return text;
}

// Builds "op [ep=] [req=|value=] [data=] result= [len=] [head=] [cnt=]". For transfers e.value is
// printed as req; a close shows only the op. Example: an out on 0x03 with value 7, data {1, 2},
// result Done and length 2 gives "out ep=0x03 req=7 data=0102 result=done len=2".
void Transcript::event(int device, const camera::Event &e, const uint8_t *head,
                       size_t head_length) {
    std::string text = e.op;
    bool transfer = e.op == "out" || e.op == "in";
    if (transfer || e.op == "clear_halt")
        text += endpoint_field(e.endpoint);
    if (transfer)
        text += " req=" + std::to_string(e.value);
    else if (e.op != "close" && e.op != "clear_halt")
        text += " value=" + std::to_string(e.value);
    if (e.op == "out")
        text += " data=" + hex_bytes(e.data.data(), e.data.size());
    if (e.op != "close")
        text += std::string(" result=") + result_name(e.result);
    if (transfer)
        text += " len=" + std::to_string(e.length);
    if (head_length > 0)
        text += " head=" + hex_bytes(head, head_length);
    // The counter is shown for reads that carry the magic, whatever step the script played.
    if (e.op == "in" && e.endpoint == camera::EP_FRAME && head_length >= 8 &&
        le::get32(head) == camera::MAGIC)
        text += " cnt=" + std::to_string(le::get32(head + 4));
    line(e.time_us, device, text);
}
