// SPDX-License-Identifier: MIT
#include "run_invariants.h"

#include "message_catalogue.h"
#include "promised.h"
#include "windows_links.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <libusb.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace run_invariants {

using test_files::output_dir;
using test_files::read_file;

// How a directory in the output directory stands in a snapshot: not something the tool writes. An
// allocation failure here ends the test program before main, as it would end it anywhere.
// NOLINTNEXTLINE(cert-err58-cpp)
const Bytes DIRECTORY_ENTRY = [] {
    std::string text = "<directory>";
    return Bytes(text.begin(), text.end());
}();

Snapshot snapshot() {
    Snapshot shot;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(output_dir(), ec)) {
        std::string name = entry.path().filename().string();
        if (test_files::is_lock_file(name))
            continue;
        if (fs::is_symlink(entry.symlink_status())) {
            std::string target = "-> " + fs::read_symlink(entry.path()).string();
            shot[name] = Bytes(target.begin(), target.end());
        } else if (fs::is_directory(entry.symlink_status())) {
            shot[name] = DIRECTORY_ENTRY;
        } else {
            shot[name] = read_file(entry.path());
        }
    }
    return shot;
}

void fresh_output_dir() {
#ifdef _WIN32
    test_files::remove_links(output_dir().parent_path()); // remove_all would go through them
#endif
    fs::remove_all(output_dir().parent_path());
    fs::create_directories(output_dir());
    fs::permissions(output_dir(), fs::perms::owner_all);
}

namespace {

#ifdef _WIN32
// A temporary file that goes when closed. Text mode, as a console or a pipe has it: the descriptor
// that takes its place inherits the mode, so the tool's "\n" reaches the file as "\r\n".
int capture_file() {
    static int serial = 0;
    std::string path =
        (fs::temp_directory_path() /
         ("usb_series_capture_" + std::to_string(_getpid()) + "_" + std::to_string(++serial)))
            .string();
    return _open(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_TEXT | _O_TEMPORARY,
                 _S_IREAD | _S_IWRITE);
}

constexpr int64_t kLineEndBytes = 2;

// Reads the bytes as they are, "\r\n" included.
ssize_t pread(int fd, char *buffer, size_t size, off_t at) {
    if (_setmode(fd, _O_BINARY) < 0 || _lseek(fd, at, SEEK_SET) < 0)
        return -1;
    return _read(fd, buffer, static_cast<unsigned>(size));
}
#else
int capture_file() {
    return memfd_create("usb_series_capture", MFD_CLOEXEC);
}

constexpr int64_t kLineEndBytes = 1;
#endif

// Sends file descriptor `fd` into an anonymous in-memory file until finished. A regular file, so
// the simulation can see how much of standard output was flushed at each call.
class Capture {
  public:
    explicit Capture(int fd) : fd_(fd) {
        fflush(nullptr);
        file_ = capture_file();
        saved_ = dup(fd_);
        if (file_ < 0 || saved_ < 0 || dup2(file_, fd_) < 0)
            perror("capturing the tool's output");
    }
    std::string finish() {
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        std::string text;
        char chunk[4096];
        ssize_t n = 0;
        for (off_t at = 0; (n = pread(file_, chunk, sizeof(chunk), at)) > 0; at += n)
            text.append(chunk, static_cast<size_t>(n));
        close(file_);
#ifdef _WIN32
        // One suite for both platforms: a line end is "\n" in what the tests read. A lone "\n"
        // would be a line written past the C runtime's text mode, and stays as it is.
        std::string lf;
        for (size_t i = 0; i < text.size(); i++)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lf += text[i];
        text.swap(lf);
#endif
        return text;
    }

  private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

} // namespace

RunResult run_tool(const std::vector<std::string> &args) {
    RunResult run;
    run.before = snapshot();
    std::vector<std::string> storage = {"usb_series"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(storage.size() + 1);
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

#ifndef _WIN32
    // The tool catches stop requests for its run; afterwards they are the test process's again
    // (a fuzzer's own handlers included). On Windows its console handler goes to the simulation.
    const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction before[3];
    for (int i = 0; i < 3; i++)
        sigaction(stop_signals[i], nullptr, &before[i]);
#endif
    Capture out(STDOUT_FILENO);
    Capture err(STDERR_FILENO);
    run.status = usb_series_main(static_cast<int>(storage.size()), argv.data());
    run.err = err.finish();
    run.out = out.finish();
#ifndef _WIN32
    for (int i = 0; i < 3; i++)
        sigaction(stop_signals[i], &before[i], nullptr);
#endif
    return run;
}

std::string describe(const sim::Call &c) {
    std::ostringstream s;
    char hex[8];
    if (c.fn == "bulk_transfer") {
        bool in = (c.endpoint & 0x80) != 0;
        snprintf(hex, sizeof(hex), "%02x", c.endpoint);
        s << (in ? "in " : "out ") << hex;
        for (uint8_t b : in ? Bytes() : c.data) {
            snprintf(hex, sizeof(hex), " %02x", b);
            s << hex;
        }
        return s.str();
    }
    s << c.fn;
    if (c.fn == "nanosleep")
        s << " " << c.value << "us";
    if (c.device >= 0)
        s << " #" << c.device;
    if (c.fn == "set_configuration" || c.fn == "claim_interface")
        s << " " << c.value;
    if (c.fn == "clear_halt") {
        snprintf(hex, sizeof(hex), "%02x", c.endpoint);
        s << " " << hex;
    }
    return s.str();
}

std::vector<std::string> describe(const std::vector<sim::Call> &calls) {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const sim::Call &c : calls)
        out.push_back(describe(c));
    return out;
}

std::vector<sim::Call> transfers(int endpoint) {
    std::vector<sim::Call> out;
    for (const sim::Call &c : sim::calls())
        if (c.fn == "bulk_transfer" && c.endpoint == endpoint)
            out.push_back(c);
    return out;
}

Bytes packet(uint8_t opcode) {
    return {opcode, 0xB6, 0xB6, 0x6B};
}

Bytes packet(uint8_t opcode, uint32_t argument) {
    Bytes b = packet(opcode);
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(argument >> (8 * i)));
    return b;
}

std::string summary_start(size_t frames, size_t reads) {
    return "run summary: " + std::to_string(frames) + " of " + std::to_string(promised::FRAMES) +
           " frames saved in " + std::to_string(reads) + (reads == 1 ? " read" : " reads");
}

std::string summary_end(size_t commands_failed) {
    return "; " + std::to_string(commands_failed) +
           (commands_failed == 1 ? " command failed" : " commands failed");
}

bool is_frame_read(const sim::Call &c) {
    return c.fn == "bulk_transfer" && c.endpoint == camera::EP_FRAME;
}

namespace {

// Collects what does not hold; each message says what was seen.
class Report {
  public:
    template <typename... Parts> void fail(const Parts &...parts) {
        std::ostringstream s;
        (s << ... << parts);
        list_.push_back(s.str());
    }
    template <typename... Parts> void check(bool ok, const Parts &...parts) {
        if (!ok)
            fail(parts...);
    }
    std::vector<std::string> take() { return std::move(list_); }

  private:
    std::vector<std::string> list_;
};

size_t count(const std::string &fn) {
    return sim::calls_of(fn).size();
}

bool is_packet(const sim::Call &c) {
    return c.fn == "bulk_transfer" && c.endpoint == camera::EP_COMMAND;
}
// A question to the host, not a request to the device: whether it is still listed, and where.
bool asks_the_host(const sim::Call &c) {
    static const std::set<std::string> questions = {
        "kernel_driver_active", "get_device_list",    "free_device_list",      "get_device",
        "get_bus_number",       "get_device_address", "get_device_descriptor", "get_configuration"};
    return questions.count(c.fn) != 0;
}

// A clear-halt that failed only after the camera held it (the kernel's time-out, however libusb
// reports it).
bool is_held(const sim::Call &c) {
    return c.fn == "clear_halt" && c.status != 0 &&
           c.end_us - c.time_us >= promised::CONTROL_HELD_MS * 1000ull;
}
bool is_reply_read(const sim::Call &c) {
    return c.fn == "bulk_transfer" && c.endpoint == camera::EP_REPLY;
}
bool is_clear(const sim::Call &c, int endpoint) {
    return c.fn == "clear_halt" && c.endpoint == endpoint;
}

// One command as the tool sent it: its packet, once more after a STALL, and its reply read.
struct Command {
    size_t packet = 0;   // index in calls() of the first packet transfer
    size_t resend = 0;   // and of the second, after a STALL (0: none)
    size_t reply = 0;    // of the reply read (0: none)
    bool failed = false; // the command's last packet transfer or its reply read failed
    bool is_end = false; // CMD_END
};

// The calls' commands, and every way in which the tool broke the command channel's rules: a
// STALLed packet is followed by clearing 0x03 and the same packet once more (never a third time),
// a STALLed reply read by clearing 0x82, and a reply is read after each packet that went out, and
// only then; a camera that held a clear-halt gets no clear for a later stall. `recoveries` gets
// the indices of the clear-halts that recovered a stall.
std::vector<Command> commands(Report &r, std::set<size_t> &recoveries) {
    const std::vector<sim::Call> &calls = sim::calls();
    std::vector<Command> out;
    for (size_t i = 0; i < calls.size(); i++) {
        if (!is_packet(calls[i]))
            continue;
        Command c;
        c.packet = i;
        c.is_end = calls[i].data == packet(0x74);
        size_t last = i;
        // CMD_END after a clear-halt the camera held (the shutdown's, or 0x81's): the tool asks
        // for no other, so its stall stays as it is. The command channel's own clears of a
        // stalled packet or reply do not count: they are recoveries.
        bool held_before = false;
        for (size_t h = 0; h < i && c.is_end; h++)
            held_before = held_before || (is_held(calls[h]) && recoveries.count(h) == 0);
        if (calls[i].status == LIBUSB_ERROR_PIPE && held_before) {
            c.failed = true;
            out.push_back(c);
            continue;
        }
        if (calls[i].status == LIBUSB_ERROR_PIPE) {
            bool cleared = i + 2 < calls.size() && is_clear(calls[i + 1], camera::EP_COMMAND);
            bool again = cleared && is_packet(calls[i + 2]) && calls[i + 2].data == calls[i].data;
            r.check(cleared && again, describe(calls[i]),
                    " stalled, and 0x03 was not cleared and the packet sent once more next");
            if (!cleared || !again) {
                out.push_back(c);
                continue;
            }
            recoveries.insert(i + 1);
            c.resend = last = i + 2;
            i += 2;
        }
        size_t next = last + 1;
        bool reply_read = next < calls.size() && is_reply_read(calls[next]);
        r.check(reply_read == (calls[last].status == 0), describe(calls[last]), " returned ",
                calls[last].status, "; reply read ", (reply_read ? "" : "not "), "next");
        c.failed = calls[last].status != 0;
        if (reply_read) {
            c.reply = next;
            c.failed = calls[next].status != 0;
            if (calls[next].status == LIBUSB_ERROR_PIPE && !held_before) {
                bool cleared =
                    next + 1 < calls.size() && is_clear(calls[next + 1], camera::EP_REPLY);
                r.check(cleared, "reply read ", next, " stalled and 0x82 was not cleared next");
                if (cleared)
                    recoveries.insert(next + 1);
            }
        }
        out.push_back(c);
    }
    return out;
}

// Transfers of the shutdown's CMD_END: the tool looks for a vanished device before it, not after.
std::set<size_t> end_transfers(const std::vector<Command> &cmds) {
    std::set<size_t> out;
    for (const Command &c : cmds)
        if (c.is_end)
            for (size_t i : {c.packet, c.resend, c.reply})
                if (i != 0)
                    out.insert(i);
    return out;
}

// How the call at `index` left the device: a call that failed with anything but a time-out on a
// device that had vanished found it gone (disconnected), whatever the status (Windows reports IO
// or PIPE), and so did one after which the device vanished before the tool looked (the device list
// and the handle's question that follow the failure, before the next transfer or configuration
// step, show it missing); LIBUSB_ERROR_NO_DEVICE from a device still there is a device lost
// (reset, or its interface taken). The look ends with the handle's question: a device that went
// after it (during the shutdown's halt clears, say) is no longer this call's finding.
enum class Presence { Here, Disconnected, Lost };
Presence presence_after(size_t index, int device) {
    const std::vector<sim::Call> &calls = sim::calls();
    const sim::Call &c = calls[index];
    if (c.status == 0 || c.status == LIBUSB_ERROR_TIMEOUT)
        return Presence::Here;
    bool gone = c.gone;
    bool listed = false; // the look's device list was read
    for (size_t i = index + 1; i < calls.size() && !gone; i++) {
        const sim::Call &next = calls[i];
        if (next.fn == "bulk_transfer" || next.fn == "set_configuration" ||
            next.fn == "claim_interface")
            break;
        if (next.fn == "get_device_list") {
            listed = true;
            if (next.status >= 0)
                gone = std::find(next.data.begin(), next.data.end(),
                                 static_cast<uint8_t>(device)) == next.data.end();
        }
        if (next.fn == "kernel_driver_active") {
            // libusb on Windows cannot answer (NOT_SUPPORTED): NO_DEVICE from a device still
            // listed is then a removal that the list has not caught up with.
            gone =
                next.status == LIBUSB_ERROR_NO_DEVICE ||
                (next.status == LIBUSB_ERROR_NOT_SUPPORTED && c.status == LIBUSB_ERROR_NO_DEVICE);
            if (listed)
                break;
        }
    }
    if (gone)
        return Presence::Disconnected;
    return c.status == LIBUSB_ERROR_NO_DEVICE ? Presence::Lost : Presence::Here;
}

// The first call before the shutdown (configuration 1, the claim, a command, a frame read) after
// which the device was found gone or lost; calls().size() when none.
size_t first_gone(int device, const std::vector<Command> &cmds) {
    const std::vector<sim::Call> &calls = sim::calls();
    std::set<size_t> shutdown = end_transfers(cmds);
    bool config_2_passed = false;
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call &c = calls[i];
        if (c.device != device || shutdown.count(i) != 0)
            continue;
        if (c.fn == "set_configuration" && !config_2_passed) {
            config_2_passed = true; // configuration 2's status is not looked at
            continue;
        }
        if ((c.fn == "set_configuration" || c.fn == "claim_interface" || c.fn == "bulk_transfer") &&
            presence_after(i, device) != Presence::Here)
            return i;
    }
    return calls.size();
}

struct SavedLine {
    int index;
    uint32_t cnt;
    unsigned type;
    int64_t end;     // offset on standard output just past this line
    int64_t ffc_end; // just past the FFC line before it; 0 when there is none
};

// Standard output holds only the tool's three kinds of line; an FFC line comes only at the frames
// of promised::CAPTURE_FFCS, with their arguments, and is followed by the saved line of the same
// frame (unless saving that frame failed, which ends the run); those frames are not saved without
// it. Returns the saved lines.
std::vector<SavedLine> check_stdout(const RunResult &run, Report &r) {
    static const std::regex saved(R"(saved f(\d\d) cnt=(\d+) type=(\d+))");
    static const std::regex ffc(R"(  FFC\((\d+)\) at frame (\d+))");
    std::vector<SavedLine> out;
    std::vector<std::string> text = lines(run.out);
    int64_t end = 0, ffc_end = 0;
    r.check(run.out.empty() || run.out.back() == '\n', "last line unterminated");
    for (size_t i = 0; i < text.size(); i++) {
        std::smatch m;
        end += static_cast<int64_t>(text[i].size()) + kLineEndBytes;
        if (std::regex_match(text[i], m, saved)) {
            int index = std::stoi(m[1]);
            r.check(promised::ffc_before(index) == nullptr || ffc_end != 0, "f", index,
                    " saved without an FFC line before it");
            out.push_back({index, static_cast<uint32_t>(std::stoul(m[2])),
                           static_cast<unsigned>(std::stoul(m[3])), end, ffc_end});
            ffc_end = 0;
        } else if (std::regex_match(text[i], m, ffc)) {
            ffc_end = end;
            int index = std::stoi(m[2]);
            const promised::Ffc *due = promised::ffc_before(index);
            r.check(due != nullptr && std::stoul(m[1]) == due->argument, "wrong FFC line: '",
                    text[i], "'");
            char next[32];
            snprintf(next, sizeof(next), "saved f%02d ", index);
            if (i + 1 < text.size()) {
                r.check(text[i + 1].rfind(next, 0) == 0, "FFC line not followed by its frame");
            } else {
                r.check(run.status == 2, "FFC line without its frame in a run that saved all");
            }
        } else if (text[i] == "no device") {
            r.check(text.size() == 1, "\"no device\" among other lines");
        } else {
            r.fail("stray line on standard output: '", text[i], "'");
        }
    }
    return out;
}

// A read the tool must keep: it succeeded, delivered 28 bytes or more, and starts with the magic.
bool is_frame(const sim::Call &c) {
    return is_frame_read(c) && c.status == 0 && c.has_cnt && c.transferred >= 28;
}

// A line reached standard output (it was flushed) before the call at `index` was made.
void expect_flushed(size_t index, int64_t line_end, const char *before, Report &r) {
    const std::vector<sim::Call> &calls = sim::calls();
    if (index < calls.size() && calls[index].stdout_bytes >= 0) {
        r.check(calls[index].stdout_bytes >= line_end, "line not flushed before ", before);
    }
}

bool has_line(const std::string &text, const std::string &start) {
    for (const std::string &line : lines(text))
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

// "38,456": a count as the tool's lines write it.
std::string with_thousands(int count) {
    std::string digits = std::to_string(count);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// Every saved line has its file, complete and byte-exact: the bytes of the frame read carrying
// that counter (reads that are frames, matched in order), then zeros up to 38,456; a frame that
// came short is said so on standard error. Returns the short frames. Each line, and the FFC line
// before it, was flushed before the loop went on.
size_t check_files(const std::vector<SavedLine> &saved, const std::string &err, Report &r) {
    const std::vector<sim::Call> &calls = sim::calls();
    size_t next = 0;
    size_t short_frames = 0;
    for (size_t k = 0; k < saved.size(); k++) {
        const SavedLine &line = saved[k];
        r.check(line.index == static_cast<int>(k), "saved lines out of sequence");
        next = next_call(next,
                         [&line](const sim::Call &c) { return is_frame(c) && c.cnt == line.cnt; });
        if (next == calls.size()) {
            r.fail("saved f", line.index, " cnt=", line.cnt, " matches no frame read");
            return short_frames;
        }
        const size_t read = next++;
        const sim::Call &c = calls[read];
        r.check(line.type == c.data[12], "f", line.index, " type=", line.type, " but byte 12 is ",
                unsigned(c.data[12]));

        Bytes expected = test_files::frame_file(c.data.data(), c.data.size());
        fs::path path = output_dir() / test_files::frame_name(line.index);
        r.check(!fs::is_symlink(fs::symlink_status(path)), path, " is a symbolic link");
        Bytes file = read_file(path);
        r.check(file.size() == promised::FRAME_FILE_SIZE, path, " holds ", file.size(), " bytes");
        r.check(file == expected, path, " differs from the frame read");
        if (c.transferred < static_cast<int>(promised::FRAME_FILE_SIZE)) {
            short_frames++;
            // The next read carrying exactly the missing bytes, and no frame, is the frame's rest.
            const int rest = static_cast<int>(promised::FRAME_FILE_SIZE) - c.transferred;
            const size_t after = next_call(read + 1, is_frame_read);
            const bool split = after < calls.size() && calls[after].status == 0 &&
                               !is_frame(calls[after]) && calls[after].transferred == rest;
            char name[16];
            snprintf(name, sizeof(name), "f%02d", line.index);
            std::string said = std::string(name) + ": the camera sent " +
                               with_thousands(c.transferred) + " of 38,456 bytes";
            said += split ? " and the other " + with_thousands(rest) +
                                " in the next read; the file holds the first read, the rest zeros "
                                "(please report it with a recording of a run)"
                          : "; the rest of the file is zeros";
            r.check(has_line(err, said), "no line says how f", line.index, " came short: '", said,
                    "'");
        }

        expect_flushed(next_call(read + 1,
                                 [](const sim::Call &c) {
                                     return is_frame_read(c) || is_clear(c, camera::EP_FRAME);
                                 }),
                       line.end, "the next read", r);
        if (line.ffc_end != 0) {
            expect_flushed(
                next_call(read + 1, [](const sim::Call &c) { return c.fn == "nanosleep"; }),
                line.ffc_end, "the FFC pause", r);
        }
    }
    return short_frames;
}

// Nothing is lost in silence: every new frame the device delivered was saved, in order, up to 45;
// a run that ended early says so with status 2. The loop stops at 45 frames or 500 reads, no
// sooner when it ended well.
// The first frame is kept whatever its counter: no counter stands for "nothing kept yet". A read
// or command that found the device gone (or lost: `gone_at`) is the capture's last. After a stop
// request, the frame that would need an FFC first is the one that may be dropped, since no command
// but the shutdown's goes out.
void check_nothing_lost(const RunResult &run, const std::vector<SavedLine> &saved, size_t gone_at,
                        Report &r) {
    std::vector<uint32_t> delivered;
    bool kept_any = false;
    uint32_t last = 0;
    size_t reads = 0;
    bool full_before_last_read = false, gone_before_last_read = false;
    const std::vector<sim::Call> &calls = sim::calls();
    const bool gone = gone_at < calls.size();
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call &c = calls[i];
        if (!is_frame_read(c))
            continue;
        reads++;
        full_before_last_read = delivered.size() >= promised::FRAMES;
        gone_before_last_read = gone_before_last_read || i > gone_at;
        if (is_frame(c) && (!kept_any || c.cnt != last) && delivered.size() < promised::FRAMES) {
            delivered.push_back(c.cnt);
            kept_any = true;
            last = c.cnt;
        }
    }
    r.check(!gone_before_last_read, "frames read after the device was found gone");
    const bool stopped = !sim::raised_signals().empty();
    if (stopped && delivered.size() == saved.size() + 1 &&
        promised::ffc_before(saved.size()) != nullptr)
        delivered.pop_back(); // it needed an FFC, which a stopping run does not send
    std::vector<uint32_t> kept;
    kept.reserve(saved.size());
    for (const SavedLine &line : saved)
        kept.push_back(line.cnt);
    r.check(reads <= promised::READS, reads, " frame reads");
    r.check(!full_before_last_read, "frames read after the 45th was saved");
    if (run.status == 2) {
        r.check(kept.size() <= delivered.size() &&
                    std::equal(kept.begin(), kept.end(), delivered.begin()),
                "saved frames are not the frames delivered");
        return;
    }
    r.check(kept == delivered, kept.size(), " frames saved of ", delivered.size(),
            " new frames delivered, or another order");
    bool frame_clear_held = false; // 0x81 stays halted: the capture ends there
    for (const sim::Call &c : calls)
        frame_clear_held = frame_clear_held ||
                           (c.fn == "clear_halt" && c.endpoint == camera::EP_FRAME && is_held(c));
    if (run.status == 0 && count("set_configuration") > 0)
        r.check(reads == promised::READS || kept.size() == promised::FRAMES || gone ||
                    frame_clear_held,
                "capture ended after ", reads, " reads and ", kept.size(), " frames");
}

// Nothing in the output directory but this run's frames and what was there before, untouched.
void check_directory(const RunResult &run, const std::vector<SavedLine> &saved, Report &r) {
    std::set<std::string> written;
    for (const SavedLine &line : saved)
        written.insert(test_files::frame_name(line.index));
    for (const auto &[name, content] : snapshot()) {
        if (written.count(name) != 0)
            continue;
        auto before = run.before.find(name);
        bool kept_directory =
            content == DIRECTORY_ENTRY && before != run.before.end() && before->second == content;
        r.check(kept_directory || name.find(".tmp") == std::string::npos,
                "temporary file left: ", name);
        if (before == run.before.end()) {
            r.fail("unexpected file in the output directory: ", name);
        } else {
            r.check(before->second == content, name, " changed, but no line says so");
        }
    }
}

// The device, once sent a command, is taken through the shutdown once, at the end: clear halt
// 0x03 and 0x82 (not 0x82 when clearing 0x03 timed out: the device holds control requests), 100 ms,
// CMD_END (its reply read when the packet went out; each waiting 0.5 s at most once a stop was
// requested), close. A device that was never configured received nothing at all; one that was
// configured but sent no command (a stop or its loss cut the start-up short) gets no shutdown.
void check_shutdown(int device, const std::vector<Command> &cmds,
                    const std::set<size_t> &recoveries, Report &r) {
    const std::vector<sim::Call> &calls = sim::calls();
    std::vector<size_t> mine; // indices of the calls on this device and the pauses
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].device == device || calls[i].fn == "nanosleep")
            mine.push_back(i);

    if (count("set_configuration") == 0) {
        for (const char *fn : {"claim_interface", "bulk_transfer", "clear_halt"}) {
            r.check(count(fn) == 0, fn, " on a device that was never configured");
        }
        return;
    }
    bool commanded = false;
    for (const Command &c : cmds)
        commanded = commanded || !c.is_end;
    if (!commanded) {
        for (const char *fn : {"bulk_transfer", "clear_halt"}) {
            r.check(count(fn) == 0, fn, " on a device that was sent no command");
        }
        return;
    }
    size_t shutdown_halts = 0;
    size_t first_halt = calls.size();
    size_t held_frame_clear = calls.size(); // the capture ended on it: no other clear follows
    for (size_t i : mine) {
        if (calls[i].fn != "clear_halt")
            continue;
        if (calls[i].endpoint == camera::EP_FRAME && is_held(calls[i]))
            held_frame_clear = std::min(held_frame_clear, i);
        if (calls[i].endpoint != camera::EP_FRAME && recoveries.count(i) == 0) {
            shutdown_halts++;
            first_halt = std::min(first_halt, i);
        }
    }
    const bool held_before = held_frame_clear < calls.size();
    if (first_halt == calls.size() && !held_before) {
        r.fail("no shutdown");
        return;
    }
    const bool held = held_before || is_held(calls[first_halt]);
    r.check(shutdown_halts == (held_before ? 0u
                               : held      ? 1u
                                           : 2u),
            shutdown_halts, " halts of 0x03 and 0x82 cleared");
    if (held_before)
        first_halt = held_frame_clear;

    std::vector<std::string> tail;
    uint64_t halts_done = 0, end_sent = 0;
    for (size_t i : mine) {
        if (i < first_halt)
            continue;
        const sim::Call &c = calls[i];
        if (c.fn == "nanosleep" || asks_the_host(c))
            continue; // timed below; a question to the host (is the device still there?)
        tail.push_back(describe(c));
        if (c.fn == "clear_halt" && end_sent == 0)
            halts_done = c.end_us;
        if (is_packet(c) && end_sent == 0)
            end_sent = c.time_us;
    }
    // CMD_END as the command channel sends it: once more after a STALL, its reply when it went.
    const Command *end = nullptr;
    for (const Command &c : cmds)
        if (c.packet > first_halt)
            end = &c;
    const std::string dev = "#" + std::to_string(device);
    std::vector<std::string> expected = {"clear_halt " + dev + (held_before ? " 81" : " 03")};
    if (!held)
        expected.push_back("clear_halt " + dev + " 82");
    expected.push_back("out 03 74 b6 b6 6b");
    if (end != nullptr && end->resend != 0)
        expected.insert(expected.end(), {"clear_halt " + dev + " 03", "out 03 74 b6 b6 6b"});
    if (end != nullptr && end->reply != 0) {
        expected.push_back("in 82");
        bool held_any = held; // either clear of the shutdown, before CMD_END
        for (size_t i : mine)
            held_any = held_any || (i < end->packet && calls[i].fn == "clear_halt" &&
                                    recoveries.count(i) == 0 && is_held(calls[i]));
        if (calls[end->reply].status == LIBUSB_ERROR_PIPE && !held_any) // none after a held one
            expected.push_back("clear_halt " + dev + " 82");
    }
    expected.push_back("close " + dev);
    if (tail != expected) {
        std::string seen;
        for (const std::string &t : tail)
            seen += "\n  " + t;
        r.fail("shutdown sequence:", seen);
    }
    r.check(end_sent - halts_done == promised::PAUSE_BEFORE_END_US,
            "pause before CMD_END: ", end_sent - halts_done, " us");

    size_t end_commands = 0;
    for (const Command &c : cmds)
        end_commands += c.is_end ? 1 : 0;
    r.check(end_commands == 1, "CMD_END sent ", end_commands, " times");
    if (end == nullptr)
        return;
    const std::vector<sim::RaisedSignal> &signals = sim::raised_signals();
    const bool stopping = !signals.empty() && signals[0].before_call < end->packet;
    const unsigned timeout_ms =
        stopping ? promised::STOPPING_COMMAND_TIMEOUT_MS : promised::COMMAND_TIMEOUT_MS;
    for (size_t i : {end->packet, end->resend, end->reply})
        if (i != 0)
            r.check(calls[i].timeout_ms == timeout_ms, describe(calls[i]), " waits ",
                    calls[i].timeout_ms, " ms, not ", timeout_ms);
}

// The run ends, however the device behaves: at most 11 commands of three 2000 ms transfers (a
// packet sent twice, a reply), 500 frame reads of 1000 ms, and the pauses (300, 500, 4 x 150 and
// 100 ms); besides, the kernel's time-out for each control request the camera held or that timed
// out.
void check_duration(Report &r) {
    uint64_t held_us = 0;
    for (const sim::Call &c : sim::calls())
        if (c.fn == "set_configuration" || c.fn == "claim_interface" || c.fn == "clear_halt")
            held_us += c.end_us - c.time_us;
    const uint64_t bound_us = promised::COMMANDS * 3 * promised::COMMAND_TIMEOUT_MS * 1000ull +
                              promised::READS * promised::FRAME_TIMEOUT_MS * 1000ull +
                              promised::PAUSES_OF_A_RUN_US + held_us;
    r.check(sim::now_us() <= bound_us, "the run took ", sim::now_us(), " us of simulated time");
}

// A frame read that stalled is followed by clearing the halt of 0x81 before anything else; 0x81 is
// cleared at no other time. (0x03 and 0x82: commands() and check_shutdown().)
void check_stalls(Report &r) {
    const std::vector<sim::Call> &calls = sim::calls();
    for (size_t i = 0; i < calls.size(); i++) {
        bool stalled = is_frame_read(calls[i]) && calls[i].status == LIBUSB_ERROR_PIPE;
        bool cleared = i + 1 < calls.size() && calls[i + 1].fn == "clear_halt" &&
                       calls[i + 1].endpoint == camera::EP_FRAME;
        r.check(!stalled || cleared, "frame read ", i, " stalled and 0x81 was not cleared next");
        r.check(
            calls[i].fn != "clear_halt" || calls[i].endpoint != camera::EP_FRAME ||
                (i > 0 && is_frame_read(calls[i - 1]) && calls[i - 1].status == LIBUSB_ERROR_PIPE),
            "halt of 0x81 cleared without a stall before it");
    }
}

// Commands that failed: the last packet transfer or, when it went out, the reply.
size_t failed_commands(const std::vector<Command> &cmds) {
    size_t failed = 0;
    for (const Command &c : cmds)
        failed += c.failed ? 1 : 0;
    return failed;
}

// The notice that the camera sends nothing comes once, when the reads that brought no frame since
// the capture began or the last frame came have waited 5 s or more (of the tool's millisecond
// clock), each counted for its time-out at most: time the process spent elsewhere does not count.
bool silence_due() {
    uint64_t waited_ms = 0;
    for (const sim::Call &c : sim::calls()) {
        if (!is_frame_read(c))
            continue;
        if (is_frame(c)) {
            waited_ms = 0;
            continue;
        }
        waited_ms +=
            std::min<uint64_t>(c.end_us / 1000 - c.time_us / 1000, promised::FRAME_TIMEOUT_MS);
        if (waited_ms >= 5000)
            return true;
    }
    return false;
}

// What standard error says of a run that configured the device and was not stopped by a frame
// it could not save. A stop request: one line with the frames saved. Otherwise, fewer than 45
// frames or a failed command: a summary whose counts are those of the run. Every call through
// (configuration 2 aside) and 45 frames: nothing but the refusals of devices walked past.
void check_report(const RunResult &run, const std::vector<SavedLine> &saved, int device,
                  const std::vector<Command> &cmds, size_t short_frames, Report &r) {
    const std::vector<sim::RaisedSignal> &signals = sim::raised_signals();
    size_t frames = saved.size();
    if (!signals.empty()) {
        int signal = signals[0].signal;
        // A save that failed keeps its status; the stop is said all the same.
        r.check(run.status == 128 + signal || run.status == 2, "exit ", run.status,
                " after signal ", signal);
#ifdef _WIN32
        const char *name = signal == SIGINT ? "Ctrl-C" : "Ctrl-Break";
#else
        const char *name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
#endif
        r.check(has_line(run.err, "interrupted by " + std::string(name) + ": " +
                                      std::to_string(frames) + " frames saved"),
                "no line says the run was interrupted, or it says another count");
        // It stops at its next check: before a command, before a frame read. The call under
        // way when the signal came is made; no command follows it but the shutdown's.
        size_t reads = 0, commands_after = 0;
        const std::vector<sim::Call> &calls = sim::calls();
        for (size_t i = signals[0].before_call; i < calls.size(); i++)
            reads += is_frame_read(calls[i]) ? 1 : 0;
        for (const Command &c : cmds)
            commands_after += c.packet > signals[0].before_call && !c.is_end ? 1 : 0;
        r.check(reads <= 1, reads, " frame reads after the signal");
        r.check(commands_after == 0, commands_after,
                " commands besides CMD_END sent after the signal");
        return;
    }
    r.check(run.status == 0, "exit ", run.status, " after a run that went through");
    size_t reads = transfers(camera::EP_FRAME).size();
    size_t failed = failed_commands(cmds);
    if (frames < promised::FRAMES || failed > 0 || short_frames > 0) {
        std::string summary = summary_start(frames, reads);
        std::string commands = summary_end(failed);
        if (short_frames > 0)
            commands = "; " + std::to_string(short_frames) +
                       (short_frames == 1 ? " short frame" : " short frames") + commands;
        bool found = false;
        for (const std::string &line : lines(run.err))
            found = found ||
                    (line.rfind(summary, 0) == 0 && line.size() >= commands.size() &&
                     line.compare(line.size() - commands.size(), commands.size(), commands) == 0);
        r.check(found, "no summary '", summary, " ...", commands, "' on standard error");
    }
    r.check(has_line(run.err, "no frame for 5 s: ") == silence_due(),
            "the notice of a silent camera is ", silence_due() ? "missing" : "out of place");

    bool all_through = frames == promised::FRAMES;
    for (const sim::Call &c : sim::calls())
        if (c.device == device && c.status < 0 && c.fn != "nanosleep" &&
            !(c.fn == "set_configuration" && c.value == 2))
            all_through = false;
    if (all_through) {
        for (const std::string &line : lines(run.err)) {
            bool of_short_frames = short_frames > 0 && (line.rfind("run summary: ", 0) == 0 ||
                                                        line.find(": the camera sent ") == 3);
            r.check(line.rfind("cannot open USB device ", 0) == 0 || line.rfind("hint: ", 0) == 0 ||
                        of_short_frames,
                    "a run in which every call went through reported: ", line);
        }
    }
}

// A device found gone is said once, with the reason of the call that found it so: before the
// capture when the start-up or the first frame read found it gone, during the capture (with the
// frames saved) when a later read or an FFC did; "disconnected" when it was no longer listed,
// "lost" when it still was.
void check_gone(const RunResult &run, const std::vector<SavedLine> &saved, int device,
                size_t gone_at, Report &r) {
    const std::vector<sim::Call> &calls = sim::calls();
    size_t said = 0;
    for (const std::string &line : lines(run.err))
        said += line.rfind("device disconnected ", 0) == 0 || line.rfind("device lost ", 0) == 0;
    r.check(said <= (gone_at < calls.size() ? 1u : 0u), said, " lines say the device went");
    if (gone_at == calls.size())
        return;
    size_t reads = 0;
    for (size_t i = 0; i <= gone_at; i++)
        reads += is_frame_read(calls[i]) ? 1 : 0;
    int status = static_cast<int>(calls[gone_at].status);
    bool lost = presence_after(gone_at, device) == Presence::Lost;
    std::string line =
        std::string(lost ? "device lost " : "device disconnected ") +
        (reads <= 1 && !(reads == 1 && !is_frame_read(calls[gone_at]))
             ? "before the capture"
             : "during the capture, " + std::to_string(saved.size()) + " frames saved") +
        ": " + libusb_strerror(status) + " (" + libusb_error_name(status) + ")";
    if (lost)
        line += "; it is still plugged in: ";
    r.check(has_line(run.err, line), "no line '", line, "'");
}

// "what failed: reason (NAME)", as the tool writes a failed libusb call.
std::string failure_line(const std::string &what, int64_t status) {
    int error = static_cast<int>(status);
    return what + ": " + libusb_strerror(error) + " (" + libusb_error_name(error) + ")";
}

// Every command that failed has its line, whatever ended the run (a stop included): the start-up's
// by name, the capture's FFC with its argument and frame, the shutdown's CMD_END; and so has every
// clear-halt of the shutdown that failed. A failure of the shutdown after a line said the device
// is gone has none: that explains it.
void check_failure_lines(const RunResult &run, int device, const std::vector<Command> &cmds,
                         const std::set<size_t> &recoveries, size_t gone_at, Report &r) {
    const std::vector<sim::Call> &calls = sim::calls();
    size_t first_read = next_call(0, is_frame_read);
    size_t capture_ffcs = 0;
    bool gone_said = false;
    auto expect = [&](size_t index, const std::string &line) {
        bool repeat = gone_said || gone_at < index;
        gone_said = gone_said || calls[index].status == LIBUSB_ERROR_NO_DEVICE;
        if (!repeat)
            r.check(has_line(run.err, line), "no line '", line, "'");
    };
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call &c = calls[i];
        if (c.fn != "clear_halt" || c.device != device || c.endpoint == camera::EP_FRAME ||
            recoveries.count(i) != 0 || c.status == 0)
            continue;
        char what[64];
        snprintf(what, sizeof(what), "shutdown: cannot clear the halt of endpoint 0x%02x",
                 c.endpoint);
        expect(i, failure_line(what, c.status));
    }
    for (size_t i = 0; i < calls.size(); i++) {
        const sim::Call &c = calls[i];
        // Unplugged meanwhile, it is said disconnected instead (check_gone()).
        if (c.device == device && c.endpoint == camera::EP_FRAME && is_held(c) &&
            presence_after(i, device) != Presence::Disconnected) {
            std::string line = failure_line("cannot clear the halt of endpoint 0x81", c.status) +
                               "; the camera holds control requests, the capture ends";
            r.check(has_line(run.err, line), "no line '", line, "'");
        }
    }
    for (const Command &c : cmds) {
        const Bytes &bytes = calls[c.packet].data;
        bool in_capture = c.packet > first_read && !c.is_end;
        if (in_capture)
            capture_ffcs++;
        if (!c.failed)
            continue;
        size_t last = c.reply != 0 ? c.reply : c.resend != 0 ? c.resend : c.packet;
        std::string what;
        if (c.is_end) {
            expect(last, failure_line("shutdown command CMD_END failed", calls[last].status) +
                             " (the camera may still be streaming)");
            continue;
        }
        if (in_capture) {
            if (capture_ffcs > std::size(promised::CAPTURE_FFCS)) {
                r.fail("a failed FFC beyond the capture's ", std::size(promised::CAPTURE_FFCS));
                continue;
            }
            const promised::Ffc &due = promised::CAPTURE_FFCS[capture_ffcs - 1];
            char ffc[48];
            snprintf(ffc, sizeof(ffc), "FFC(%u) before f%02zu failed", due.argument,
                     due.before_frame);
            what = ffc;
        } else {
            static const std::map<uint8_t, std::string> names = {{0x6B, "CMD_SETUP_1"},
                                                                 {0x6C, "CMD_SETUP_2"},
                                                                 {0x6F, "CMD_SETUP_3"},
                                                                 {0x72, "CMD_FFC"},
                                                                 {0x73, "CMD_BEGIN"}};
            auto name = names.find(bytes.empty() ? 0 : bytes[0]);
            what = "start-up command " + (name == names.end() ? "?" : name->second) + " failed";
        }
        r.check(has_line(run.err, failure_line(what, calls[last].status)), "no line '",
                failure_line(what, calls[last].status), "'");
    }
}

// Frame files of an earlier run beyond this run's last frame are named on standard error, the
// first and the last, whatever ended the run.
void check_earlier_run_note(const RunResult &run, const std::vector<SavedLine> &saved, Report &r) {
    int first = -1, last = -1;
    for (size_t index = saved.size(); index < promised::FRAMES; index++)
        if (fs::exists(fs::symlink_status(output_dir() / test_files::frame_name(int(index))))) {
            first = first < 0 ? int(index) : first;
            last = int(index);
        }
    bool noted = false;
    for (const std::string &line : lines(run.err))
        noted = noted || line.rfind("note: f", 0) == 0;
    if (first < 0) {
        r.check(!noted, "an earlier-run note with no earlier file left");
        return;
    }
    char expected[32];
    if (first == last)
        snprintf(expected, sizeof(expected), "note: f%02d in ", first);
    else
        snprintf(expected, sizeof(expected), "note: f%02d to f%02d in ", first, last);
    r.check(has_line(run.err, expected), "no '", expected, "...' note on standard error");
}

// Every line on standard error is a message the catalogue (the README's troubleshooting table)
// explains; the manual page lists the same ones (tests/shipping/docs_agree.sh).
void check_documented(const RunResult &run, Report &r) {
    if (message_catalogue::keys().empty()) {
        r.fail("the message catalogue is empty: no troubleshooting table in the README");
        return;
    }
    for (const std::string &line : message_catalogue::unlisted(run.err))
        r.fail("standard error says what the README's troubleshooting table does not list: '", line,
               "'");
}

} // namespace

std::vector<std::string> run_violations(const RunResult &run) {
    Report r;
    for (const std::string &m : sim::misuse())
        r.fail("libusb misuse: ", m);
    check_documented(run, r);

    if (sim::calls().empty()) { // help, version or an unknown option: no run at all
        r.check(run.status == 0 ||
                    (run.status == 64 && run.out.empty() && lines(run.err).size() == 1),
                "exit ", run.status, " without a run");
        r.check(snapshot() == run.before, "the output directory changed");
        return r.take();
    }
    // libusb: initialised once, everything it handed out given back, released last.
    if (count("init") != 1) {
        r.fail("libusb_init called ", count("init"), " times");
        return r.take();
    }
    bool init_ok = sim::calls_of("init")[0].status == 0;
    r.check(count("exit") == (init_ok ? 1u : 0u), "libusb_exit called ", count("exit"), " times");
    if (init_ok)
        r.check(sim::calls().back().fn == "exit", "libusb_exit is not the last call");
    r.check(sim::live_contexts() == 0, "libusb context not released");
    r.check(sim::live_lists() == 0, "device list not freed");
    r.check(sim::live_handles() == 0, "device not closed");

    std::vector<int> opened;
    for (const sim::Call &c : sim::calls_of("open"))
        if (c.status == 0)
            opened.push_back(c.device);
    if (opened.size() > 1) {
        r.fail(opened.size(), " devices opened");
        return r.take();
    }
    r.check(count("close") == opened.size(), "libusb_close called ", count("close"), " times");

    check_duration(r);
    std::set<size_t> recoveries;
    std::vector<Command> cmds = commands(r, recoveries);
    std::vector<SavedLine> saved = check_stdout(run, r);
    size_t short_frames = check_files(saved, run.err, r);
    const int device = opened.empty() ? -1 : opened[0];
    const size_t gone_at = opened.empty() ? sim::calls().size() : first_gone(device, cmds);
    check_nothing_lost(run, saved, gone_at, r);
    check_directory(run, saved, r);

    if (opened.empty()) {
        r.check(run.status == 1, "exit ", run.status, " with no device open");
        r.check(run.out == "no device\n", "no device open, yet standard output holds '", run.out,
                "'");
        return r.take();
    }
    check_shutdown(opened[0], cmds, recoveries, r);
    check_stalls(r);
    check_gone(run, saved, device, gone_at, r);
    check_failure_lines(run, device, cmds, recoveries, gone_at, r);
    if (run.status != 2 || count("set_configuration") > 0)
        check_earlier_run_note(run, saved, r);
    if (run.status == 2 && sim::raised_signals().empty())
        r.check(!run.err.empty(), "exit ", run.status, " without a reason");
    else
        check_report(run, saved, opened[0], cmds, short_frames, r);
    return r.take();
}

} // namespace run_invariants
