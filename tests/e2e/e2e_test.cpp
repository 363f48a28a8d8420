// SPDX-License-Identifier: MIT
// End-to-end: the real usb_series binary, linked with the system's libusb, against emulated
// cameras (usb_emulator). What the tool prints and writes is checked against what the cameras
// report having seen; time is checked only as lower bounds (a pause lasts at least so long).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "camera_model.h"
#include "emulated_run.h"
#include "frame_dir_fixture.h"
#include "promised.h"
#include "scoped_mount.h"
#include "unwritable_dir.h"

namespace fs = std::filesystem;
using namespace test_files;
using namespace e2e;

namespace {

const std::string OUTPUT = output_dir().string();                    // compiled into usb_series_e2e
const std::string OUTPUT_ROOT = output_dir().parent_path().string(); // only the tests use it

const std::string SETUP_1 = "6bb6b66b", SETUP_2 = "6cb6b66b", SETUP_3 = "6fb6b66b";
const std::string FFC_0 = "72b6b66b00000000", FFC_1 = "72b6b66b01000000";
const std::string BEGIN = "73b6b66b", END = "74b6b66b";

// A short run: three frames, then reads without a frame up to the 500-read limit.
const std::string THREE_FRAMES = "f*3,x:20*497";
const std::string THREE_FRAMES_SUMMARY =
    "run summary: 3 of 45 frames saved in 500 reads (497 not frames); 0 commands failed";

std::string saved_line(int index, uint32_t cnt) {
    char line[64];
    snprintf(line, sizeof(line), "saved f%02d cnt=%u type=%u\n", index, cnt,
             camera::frame_type(cnt));
    return line;
}

// The output of a run whose first `frames` reads were frames 0, 1, 2, ...
std::string consecutive_output(int frames) {
    std::string out;
    for (int i = 0; i < frames; i++) {
        if (const promised::Ffc *ffc = promised::ffc_before(static_cast<size_t>(i)))
            out +=
                "  FFC(" + std::to_string(ffc->argument) + ") at frame " + std::to_string(i) + "\n";
        out += saved_line(i, static_cast<uint32_t>(i));
    }
    return out;
}

// What a camera is asked in a run whose first `frames` reads were frames 0, 1, 2, ... and which
// made `reads` reads in all.
std::vector<std::string> consecutive_calls(int frames, int reads) {
    std::vector<std::string> calls = {"open", "set_configuration 2", "set_configuration 1",
                                      "claim_interface 0"};
    auto command = [&calls](const std::string &packet) {
        calls.push_back("out " + packet);
        calls.push_back("in 0x82");
    };
    for (const std::string &packet : {SETUP_1, SETUP_2, SETUP_3, FFC_0, FFC_0, BEGIN})
        command(packet);
    for (int i = 0; i < reads; i++) {
        calls.push_back("in 0x81");
        const promised::Ffc *ffc = promised::ffc_before(static_cast<size_t>(i));
        if (i < frames && ffc != nullptr)
            command(ffc->argument == 1 ? FFC_1 : FFC_0);
    }
    calls.push_back("clear_halt 0x03");
    calls.push_back("clear_halt 0x82");
    command(END);
    return calls;
}

std::set<std::string> frame_names(int count) {
    std::set<std::string> names;
    for (int i = 0; i < count; i++)
        names.insert(frame_name(i));
    return names;
}

// A frame file holds the bytes the camera delivered (fill_frame), zero-padded to 38,456 bytes.
void expect_frame_file(int index, uint32_t cnt, size_t delivered) {
    SCOPED_TRACE(frame_name(index) + " cnt=" + std::to_string(cnt));
    Bytes sent(delivered);
    camera::fill_frame(cnt, sent.data(), sent.size());
    Bytes want = frame_file(sent.data(), sent.size());
    Bytes file = read_file(output_dir() / frame_name(index));
    ASSERT_EQ(file.size(), want.size());
    auto differ = std::mismatch(file.begin(), file.end(), want.begin());
    EXPECT_TRUE(differ.first == file.end())
        << "first difference at byte " << (differ.first - file.begin());
}

size_t count_op(const std::vector<TranscriptLine> &events, const std::string &op,
                const std::string &endpoint) {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const TranscriptLine &e) {
            return e.op == op && e.field("ep") == endpoint;
        }));
}

// Index of the first event at or after `from` that is `op` with `key`=`value`; events.size()
// when there is none.
size_t find(const std::vector<TranscriptLine> &events, const std::string &op,
            const std::string &key, const std::string &value, size_t from = 0) {
    for (size_t i = from; i < events.size(); i++)
        if (events[i].op == op && events[i].field(key) == value)
            return i;
    return events.size();
}

size_t find_op(const std::vector<TranscriptLine> &events, const std::string &op) {
    return static_cast<size_t>(std::find_if(events.begin(), events.end(),
                                            [&](const TranscriptLine &e) { return e.op == op; }) -
                               events.begin());
}

// How long the tool let pass between the end of the call before event `i` (its reap, or the
// control request itself) and the start of event `i`.
double quiet_before(const std::vector<TranscriptLine> &events, size_t i) {
    return i > 0 && i < events.size() ? events[i].ms - events[i - 1].ms : -1;
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { fs::remove_all(OUTPUT_ROOT); }
};

TEST_F(EndToEnd, FullRunSavesFortyFiveFramesAsTheCameraSentThem) {
    EmulatedRun run = run_emulated({});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");

    // 45 saved lines and four FFC lines, each just before the saved line of its frame.
    EXPECT_EQ(test_files::lines(run.out).size(), 49u);
    EXPECT_EQ(run.out, consecutive_output(45));

    EXPECT_EQ(entries(output_dir()), frame_names(45));
    for (int i = 0; i < 45; i++)
        expect_frame_file(i, static_cast<uint32_t>(i), camera::FRAME_SIZE);

    // Configuration 2, then 1, interface 0, then the start-up packets, each followed by one reply
    // read; the capture's FFCs after the reads of their frames; no read after the 45th frame;
    // halts cleared on 0x03 then 0x82, then CMD_END and its reply read.
    EXPECT_EQ(run.calls(1), consecutive_calls(45, 45));

    std::vector<TranscriptLine> events = run.of(1);
    for (const TranscriptLine &e : events) {
        SCOPED_TRACE(e.op + " at " + std::to_string(e.ms) + " ms");
        if (e.op == "in" || e.op == "out" || e.op == "set_configuration" ||
            e.op == "claim_interface" || e.op == "clear_halt") {
            EXPECT_EQ(e.field("result"), "done");
        }
        if (e.op == "in") {
            EXPECT_EQ(e.number("req"),
                      e.field("ep") == "0x81" ? promised::READ_SIZE : promised::REPLY_SIZE);
        }
        if (e.op == "reap") {
            EXPECT_EQ(e.field("status"), "0");
        }
    }
    EXPECT_EQ(count_op(events, "reap", "0x81"), promised::FRAMES); // one URB per read

    // Pauses, as lower bounds only.
    size_t begin = find(events, "out", "data", BEGIN);
    EXPECT_GE(quiet_before(events, begin), 300.0);
    EXPECT_GE(quiet_before(events, find(events, "in", "ep", "0x81")), 500.0);
    for (size_t i = find(events, "out", "data", FFC_1, begin); i < events.size();
         i = std::min(find(events, "out", "data", FFC_1, i + 1),
                      find(events, "out", "data", FFC_0, i + 1))) {
        size_t next_read = find(events, "in", "ep", "0x81", i);
        SCOPED_TRACE("read after the FFC at " + std::to_string(events[i].ms) + " ms");
        EXPECT_GE(quiet_before(events, next_read), 150.0);
    }
    EXPECT_GE(quiet_before(events, find(events, "out", "data", END)), 100.0);
}

TEST_F(EndToEnd, WithoutTheCameraOnlyNoDeviceIsPrinted) {
    struct Bus {
        std::vector<std::string> options;
        bool hint; // no USB device at all: USB itself may be out of reach
    };
    const Bus buses[] = {
        {{"--devices=0"}, true},                    // nothing attached
        {{"--devices=0", "--other-device"}, false}, // only a device of another vendor
    };
    for (const Bus &bus : buses) {
        SCOPED_TRACE(bus.options.back());
        fs::remove_all(OUTPUT_ROOT);
        EmulatedRun run = run_emulated(bus.options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "no device\n");
        EXPECT_EQ(run.err.rfind("hint: no USB device is visible at all: ", 0) == 0, bus.hint)
            << run.err;
        EXPECT_EQ(test_files::lines(run.err).size(), bus.hint ? 1u : 0u);
        EXPECT_TRUE(run.events.empty()) << "the other vendor's device was touched";
        EXPECT_FALSE(fs::exists(OUTPUT_ROOT));
    }
}

TEST_F(EndToEnd, OfTwoCamerasOnlyTheFirstListedIsOpened) {
    // Another product id, too: only the vendor id counts.
    EmulatedRun run = run_emulated({"--devices=2", "--product=0xbeef", "--stream=" + THREE_FRAMES});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, consecutive_output(3));
    EXPECT_EQ(run.calls(1), consecutive_calls(3, 500));
    EXPECT_TRUE(run.of(2).empty()) << "the second camera was touched";
}

TEST_F(EndToEnd, ACameraThatRefusesToOpenIsReportedAndTheNextOneUsed) {
    struct Case {
        const char *refusal;
        std::string reason;
        bool hint; // only a permission problem is the user's to mend
    };
    const Case cases[] = {
        {"ACCESS", "Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS)", true},
        {"NO_DEVICE", "No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal);
        fs::remove_all(OUTPUT_ROOT);
        EmulatedRun run = run_emulated({"--devices=2", std::string("--refuse-open=1:") + c.refusal,
                                        "--stream=" + THREE_FRAMES});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.cameras.count(1), 1u);
        std::vector<std::string> err = test_files::lines(run.err);
        ASSERT_EQ(err.size(), c.hint ? 3u : 2u) << run.err;
        EXPECT_EQ(err.back(), THREE_FRAMES_SUMMARY);
        EXPECT_EQ(err[0], "cannot open USB device 833c:0001 (bus " +
                              std::to_string(run.cameras[1].bus) + ", address " +
                              std::to_string(run.cameras[1].address) + "): " + c.reason);
        if (c.hint) {
            EXPECT_EQ(err[1].rfind("hint: ", 0), 0u) << err[1];
        }

        for (const TranscriptLine &e : run.of(1)) // at most the failed open itself
            EXPECT_TRUE(e.op == "open" && e.field("result") == "error") << e.op;
        EXPECT_EQ(run.out, consecutive_output(3));
        EXPECT_EQ(run.calls(2), consecutive_calls(3, 500));
        EXPECT_EQ(entries(output_dir()), frame_names(3));
    }
}

// Configuration 2 refused, or held until the kernel's 5 s time-out ends the ioctl (libusb:
// LIBUSB_ERROR_OTHER): either way the run goes on with configuration 1.
TEST_F(EndToEnd, ACameraThatRefusesOrHoldsConfigurationTwoIsStillStarted) {
    struct Case {
        const char *option;
        const char *result;   // of SET_CONFIGURATION 2, in the transcript
        uint32_t at_least_ms; // from it to SET_CONFIGURATION 1
    };
    for (const Case &c :
         {Case{"--refuse-config2=BUSY", "error", 0},
          Case{"--hold-control=set-config:2", "silence", camera::CONTROL_TIMEOUT_MS}}) {
        SCOPED_TRACE(c.option);
        EmulatedRun run = run_emulated({c.option, "--stream=" + THREE_FRAMES});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.calls(1), consecutive_calls(3, 500));
        std::vector<TranscriptLine> events = run.of(1);
        size_t config2 = find(events, "set_configuration", "value", "2");
        size_t config1 = find(events, "set_configuration", "value", "1");
        ASSERT_LT(config1, events.size());
        EXPECT_EQ(events[config2].field("result"), c.result);
        EXPECT_EQ(events[config1].field("result"), "done");
        EXPECT_GE(events[config1].ms - events[config2].ms, c.at_least_ms);
        EXPECT_EQ(run.out, consecutive_output(3));
    }
}

TEST_F(EndToEnd, AReplyThatNeverComesCostsTwoSecondsAndTheRunGoesOn) {
    EmulatedRun run = run_emulated({"--drop-reply=0"}); // the reply to CMD_SETUP_1
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.calls(1), consecutive_calls(45, 45));
    EXPECT_EQ(run.out, consecutive_output(45));

    std::vector<TranscriptLine> events = run.of(1);
    size_t reply = find(events, "in", "ep", "0x82");
    size_t discard = find(events, "discard", "ep", "0x82");
    ASSERT_LT(discard, events.size());
    EXPECT_EQ(events[reply].field("result"), "silence");
    // From the moment the packet's transfer ended to the moment libusb gave up on the reply.
    EXPECT_GE(events[discard].ms - events[reply - 1].ms, promised::COMMAND_TIMEOUT_MS);
    EXPECT_EQ(events[discard + 1].op, "reap");
    EXPECT_EQ(events[discard + 1].field("status"), "ENOENT");
    EXPECT_EQ(events[discard + 2].field("data"), SETUP_2);
}

// No read follows the one that found the camera gone; the shutdown is still attempted.
TEST_F(EndToEnd, ACameraThatVanishesMidStreamEndsTheCapture) {
    EmulatedRun run = run_emulated({"--stream=f*5,gone"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, consecutive_output(5));
    EXPECT_EQ(run.err, "device disconnected during the capture, 5 frames saved: No such device (it "
                       "may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)\n"
                       "run summary: 5 of 45 frames saved in 6 reads (1 failed with "
                       "LIBUSB_ERROR_NO_DEVICE); 1 command failed\n");
    EXPECT_EQ(entries(output_dir()), frame_names(5));
    std::vector<TranscriptLine> events = run.of(1);
    EXPECT_EQ(count_op(events, "in", "0x81"), 6u);
    size_t vanished = find_op(events, "vanished");
    ASSERT_LT(vanished, events.size());
    size_t in_flight = find(events, "reap", "ep", "0x81", vanished);
    ASSERT_LT(in_flight, events.size());
    EXPECT_EQ(events[in_flight].field("status"), "ESHUTDOWN");
    EXPECT_LT(find_op(events, "removed"), events.size()); // the remove uevent
    // The shutdown sequence still runs: its packet fails like everything else.
    size_t end = find(events, "out", "data", END);
    ASSERT_LT(end, events.size());
    EXPECT_EQ(events[end].field("result"), "gone");
}

TEST_F(EndToEnd, FramesSentOverTwoReadsAreSaidSo) {
    // Every frame split over two reads, through the real libusb: one read per frame is kept, and
    // each line says the next read carried the rest; after the 45th frame no read follows.
    EmulatedRun run = run_emulated({"--stream=split:20000*45"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(entries(output_dir()), frame_names(45));
    expect_frame_file(0, 0, 20000);
    expect_frame_file(44, 44, 20000);
    std::vector<std::string> err = test_files::lines(run.err);
    ASSERT_EQ(err.size(), 46u) << run.err;
    for (int i = 0; i < 44; i++)
        EXPECT_EQ(err[i], "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                              ": the camera sent 20,000 of 38,456 bytes and the other 18,456 in "
                              "the next read; the file holds the first read, the rest zeros "
                              "(please report it with a recording of a run)");
    EXPECT_EQ(err[44],
              "f44: the camera sent 20,000 of 38,456 bytes; the rest of the file is zeros");
    EXPECT_EQ(err[45], "run summary: 45 of 45 frames saved in 89 reads (44 not frames); 45 short "
                       "frames; 0 commands failed");
}

TEST_F(EndToEnd, ReadsThatBringNoNewFrameUseUpTheFiveHundredReads) {
    // A frame, a time-out after part of one, a 28-byte frame, junk, a 27-byte frame, a repeat of
    // it at full length, bus errors, counters that go back, then stalls to the limit.
    EmulatedRun run = run_emulated(
        {"--stream=f,part:1000,f:28,x:20,f:27,r,err:IO,err:OVERFLOW,c=7,c=5,stall*490"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, saved_line(0, 0) + saved_line(1, 1) + saved_line(2, 2) + saved_line(3, 7) +
                           saved_line(4, 5));
    EXPECT_EQ(entries(output_dir()), frame_names(5));
    expect_frame_file(0, 0, camera::FRAME_SIZE);
    expect_frame_file(1, 1, 28);
    expect_frame_file(2, 2, camera::FRAME_SIZE);
    expect_frame_file(3, 7, camera::FRAME_SIZE);
    expect_frame_file(4, 5, camera::FRAME_SIZE);
    // The 28-byte frame is said, and counted; the failed reads found the camera still listed.
    std::vector<std::string> err = test_files::lines(run.err);
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "f01: the camera sent 28 of 38,456 bytes; the rest of the file is zeros");
    EXPECT_EQ(err[1].substr(err[1].rfind(')') + 1), "; 1 short frame; 0 commands failed");

    std::vector<TranscriptLine> events = run.of(1);
    EXPECT_EQ(count_op(events, "in", "0x81"), promised::READS);
    // libusb gave up on the partial frame no sooner than the 1000 ms time-out.
    size_t discard = find(events, "discard", "ep", "0x81");
    ASSERT_LT(discard, events.size());
    EXPECT_EQ(events[discard - 1].field("result"), "silence");
    EXPECT_GE(events[discard].ms - events[discard - 2].ms, promised::FRAME_TIMEOUT_MS);
    std::vector<std::string> statuses;
    for (const TranscriptLine &e : events)
        if (e.op == "reap" && e.field("ep") == "0x81" && e.field("status") != "0")
            statuses.push_back(e.field("status") + "/" + e.field("len"));
    std::vector<std::string> want = {"ENOENT/1000", "EPROTO/0", "EOVERFLOW/0"};
    want.insert(want.end(), 490, "EPIPE/0");
    EXPECT_EQ(statuses, want);
    EXPECT_EQ(run.calls(1).back(), "in 0x82"); // the shutdown sequence ran to its end
}

TEST_F(EndToEnd, AGroupInTheScriptRepeatsPartOfTheStream) {
    // Every seventh read fails, as a group says it: the whole series still comes, in order.
    EmulatedRun run = run_emulated({"--stream=(f*6,err:IO)*8"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, consecutive_output(45));
    EXPECT_EQ(run.err, "");
    std::vector<std::string> statuses;
    for (const TranscriptLine &e : run.of(1))
        if (e.op == "reap" && e.field("ep") == "0x81")
            statuses.push_back(e.field("status"));
    std::vector<std::string> want;
    for (size_t read = 1; read <= 52; read++) // 45 frames and the 7 failed reads among them
        want.push_back(read % 7 == 0 ? "EPROTO" : "0");
    EXPECT_EQ(statuses, want);
}

TEST_F(EndToEnd, AMissingOutputDirectoryIsCreatedPrivate) {
    ASSERT_FALSE(fs::exists(OUTPUT_ROOT));
    EmulatedRun run = run_emulated({"--stream=" + THREE_FRAMES});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(lstat(OUTPUT.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(entries(output_dir()), frame_names(3));
}

TEST_F(EndToEnd, FilesOfAnEarlierRunAreReplacedOnlyWhereThisRunSavesFrames) {
    fs::create_directories(OUTPUT);
    fs::permissions(OUTPUT, fs::perms::owner_all);
    for (const std::string name : {"f00.bin", "f01.tmp", "f30.tmp", "f45.bin"}) {
        FILE *f = fopen((OUTPUT + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("earlier run", f);
        fclose(f);
    }
    EmulatedRun run = run_emulated({"--stream=" + THREE_FRAMES});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_frame_file(0, 0, camera::FRAME_SIZE);
    EXPECT_EQ(read_text(OUTPUT + "/f45.bin"), "earlier run");
    // The temporary files a killed run left are cleared, f30.tmp beyond this run's frames too.
    EXPECT_EQ(entries(output_dir()),
              (std::set<std::string>{"f00.bin", "f01.bin", "f02.bin", "f45.bin"}));
}

TEST_F(EndToEnd, AnUnfitOutputDirectoryStopsTheRunBeforeAnyCommand) {
    struct Case {
        const char *what;
        void (*make)();
        std::string reason;
    };
    const std::string elsewhere = OUTPUT_ROOT + "/elsewhere";
    static const auto symlink_to_elsewhere = [] {
        fs::create_directories(OUTPUT_ROOT + "/elsewhere");
        fs::create_directory_symlink(OUTPUT_ROOT + "/elsewhere", OUTPUT);
    };
    static const auto writable_by_group = [] {
        fs::create_directories(OUTPUT);
        fs::permissions(OUTPUT, fs::perms::owner_all | fs::perms::group_all);
    };
    static const auto without_owner_write = [] {
        fs::create_directories(OUTPUT);
        fs::permissions(OUTPUT, fs::perms::owner_read | fs::perms::owner_exec);
    };
    const Case cases[] = {
        {"symbolic link", +symlink_to_elsewhere, "is a symbolic link"},
        {"group-writable", +writable_by_group, "writable by group or others (mode 0770)"},
        {"read-only", +without_owner_write, "not writable and searchable by its owner (mode 0500)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(OUTPUT_ROOT);
        c.make();
        EmulatedRun run = run_emulated({"--stream=" + THREE_FRAMES});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "refusing output directory " + OUTPUT + ": " + c.reason + "\n");
        EXPECT_EQ(run.calls(1), std::vector<std::string>{"open"}); // opened, then let go
        EXPECT_TRUE(entries(output_dir()).empty());
        EXPECT_TRUE(entries(elsewhere).empty());
    }
}

// A directory that passes every check on owner and mode but cannot take a file: the run says so
// before the camera is sent a single packet, and leaves the directory as it was.
TEST_F(EndToEnd, AnUnwritableOutputDirectoryStopsTheRunBeforeAnyCommand) {
    struct Case {
        const char *what;
        Unwritable how;
    };
    const Case cases[] = {
        {"read-only mount", Unwritable::read_only_mount},
        {"immutable", Unwritable::immutable},
        {"append-only", Unwritable::append_only},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(OUTPUT_ROOT);
        fs::create_directories(OUTPUT);
        fs::permissions(OUTPUT, fs::perms::owner_all);
        EmulatedRun run;
        {
            ScopedUnwritable unwritable(OUTPUT, c.how);
            if (!unwritable.skip_reason().empty())
                GTEST_SKIP() << unwritable.skip_reason();
            ASSERT_EQ(unwritable.error(), 0) << strerror(unwritable.error());
            run = run_emulated({"--stream=" + THREE_FRAMES});
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "cannot write to output directory " + OUTPUT + ": " +
                               test_files::unwritable_reason(c.how) + "\n");
        EXPECT_EQ(run.calls(1), std::vector<std::string>{"open"}); // no packet on 0x03
        EXPECT_TRUE(entries(output_dir()).empty());
    }
}

// The tool under the emulator holds only what it opens itself: none of the emulator's own
// descriptors (its transcript among them) reaches it.
TEST_F(EndToEnd, TheToolInheritsNoDescriptorOfTheEmulator) {
    const std::string log = std::string(E2E_WORK_DIR) + "/inherit.log";
    const std::string command =
        std::string(E2E_EMULATOR) + " --log " + log + " -- /bin/sh -c 'ls -l /proc/$$/fd' 2>&1";
    FILE *child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string listing;
    char chunk[512];
    while (fgets(chunk, sizeof(chunk), child) != nullptr)
        listing += chunk;
    EXPECT_EQ(pclose(child), 0) << listing;
    EXPECT_NE(listing.find("0 ->"), std::string::npos) << listing; // the listing did come
    EXPECT_EQ(listing.find(log), std::string::npos) << listing;
}

// Another program holds the directory's lock: this one names it (from /proc/locks) and lets the
// camera go without a command.
TEST_F(EndToEnd, ASecondRunOnTheSameDirectoryIsRefused) {
    fs::create_directories(OUTPUT);
    fs::permissions(OUTPUT, fs::perms::owner_all);
    int other_run = open(OUTPUT.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other_run, 0);
    ASSERT_EQ(flock(other_run, LOCK_EX | LOCK_NB), 0);
    EmulatedRun run = run_emulated({"--stream=" + THREE_FRAMES});
    close(other_run);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(run.err, "cannot lock output directory " + OUTPUT + ": held by " + comm + " (pid " +
                           std::to_string(getpid()) + ")\n");
    EXPECT_EQ(run.calls(1), std::vector<std::string>{"open"});
    EXPECT_TRUE(entries(output_dir()).empty());
}

// Once the run holds its directory, nothing done to the path steers a frame elsewhere: the
// directory is moved away mid-run (during three silent reads) and a link put in its place.
TEST_F(EndToEnd, SwappingTheDirectoryMidRunChangesNothing) {
    const std::string moved = OUTPUT_ROOT + "/moved", elsewhere = OUTPUT_ROOT + "/elsewhere";
    fs::create_directories(elsewhere);
    bool swapped_in_time = false;
    std::thread other_user([&] {
        for (int i = 0; i < 2000 && !fs::exists(OUTPUT + "/f02.bin"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        swapped_in_time = fs::exists(OUTPUT + "/f02.bin") && !fs::exists(OUTPUT + "/f03.bin");
        fs::rename(OUTPUT, moved);
        fs::create_directory_symlink(elsewhere, OUTPUT);
    });
    EmulatedRun run = run_emulated({"--stream=f*3,quiet*3"}); // then frames up to the 45th
    other_user.join();
    ASSERT_TRUE(swapped_in_time) << "the swap came after the silent reads";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(entries(elsewhere).empty()) << "frames went through the link";
    EXPECT_EQ(entries(moved), frame_names(45));
}

TEST_F(EndToEnd, AFrameThatCannotBeWrittenEndsTheRunWithStatusTwo) {
    // The file size limit makes the write fail; SIGXFSZ at its default action would kill a tool
    // that did not set it aside itself.
    EmulatedRun run = run_emulated({"--file-size-limit=20000", "--stream=" + THREE_FRAMES});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cannot save " + OUTPUT + "/f00.bin: File too large\n");
    EXPECT_TRUE(entries(output_dir()).empty()) << "a partial or temporary file was left";
    // The device is still taken through its shutdown after the one read.
    EXPECT_EQ(run.calls(1), consecutive_calls(1, 1));
}

TEST_F(EndToEnd, ADiskThatFillsUpMidFrameEndsTheRunWithStatusTwo) {
    // A tmpfs over the output directory with room for twelve frame files and half of another.
    fs::create_directories(OUTPUT);
    const long page = sysconf(_SC_PAGESIZE);
    const long pages = 12 * ((camera::FRAME_SIZE + page - 1) / page) + 5;
    test_files::ScopedMount tmpfs(OUTPUT, "usb_series_e2e", "tmpfs", 0,
                                  "mode=0700,size=" + std::to_string(pages * page));
    if (tmpfs.error() != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(tmpfs.error());

    EmulatedRun run = run_emulated({});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, consecutive_output(12));
    EXPECT_EQ(run.err, "cannot save " + OUTPUT + "/f12.bin: No space left on device\n");
    EXPECT_EQ(entries(output_dir()), frame_names(12)) << "a partial or temporary file was left";
    for (int i = 0; i < 12; i++)
        expect_frame_file(i, static_cast<uint32_t>(i), camera::FRAME_SIZE);
    // No read after the frame that could not be saved, and the shutdown all the same.
    EXPECT_EQ(run.calls(1), consecutive_calls(12, 13));
}

} // namespace

namespace {

// Ctrl-C (or kill, or timeout) mid-capture: the tool stops before its next read, still takes the
// camera through the whole shutdown, and leaves only whole files, one per saved line.
TEST_F(EndToEnd, AStopRequestMidCaptureStillShutsTheCameraDown) {
    struct Case {
        int signal;
        const char *line;
    };
    for (const Case &c : {Case{SIGINT, "interrupted by SIGINT: 5 frames saved\n"},
                          Case{SIGTERM, "interrupted by SIGTERM: 5 frames saved\n"}}) {
        SCOPED_TRACE(c.line);
        fs::remove_all(OUTPUT_ROOT);
        RunControl control;
        control.signal_after = saved_line(4, 4);
        control.signal = c.signal;
        EmulatedRun run = run_emulated({"--stream=f*5", "--then=silence"}, control);
        EXPECT_EQ(run.status, 128 + c.signal);
        EXPECT_EQ(run.out, consecutive_output(5));
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(entries(output_dir()), frame_names(5)) << "a temporary file was left";
        for (int i = 0; i < 5; i++)
            expect_frame_file(i, static_cast<uint32_t>(i), camera::FRAME_SIZE);

        // The silent read under way when the signal came, at most, then the shutdown.
        std::vector<std::string> calls = run.calls(1);
        std::vector<std::string> want = consecutive_calls(5, 6);
        ASSERT_GE(calls.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()),
                  std::vector<std::string>(want.end() - 6, want.end()));
        EXPECT_LE(count_op(run.of(1), "in", "0x81"), 7u);
    }
}

// The emulator's --signal-at: the stop request comes while the tool waits in the named call, so the
// run ends the same way every time (a replay puts a recorded Ctrl-C there).
TEST_F(EndToEnd, ASignalAtAnExactCallEndsTheRunThereEveryTime) {
    struct Case {
        const char *option;
        int status;
        size_t frame_reads; // submitted, counting the one the signal came in
        const char *err;
    };
    for (const Case &c :
         {Case{"--signal-at=INT:bulk_transfer:3:0x81", 130, 3, // the frame it brought is saved
               "interrupted by SIGINT: 2 frames saved\n"},
          Case{"--signal-at=15:set_configuration:2", 143, 0,
               "interrupted by SIGTERM: 0 frames saved\n"},
          Case{"--signal-at=HUP:clear_halt:1:0x81", 129, 2,
               "interrupted by SIGHUP: 1 frames saved\n"}}) {
        SCOPED_TRACE(c.option);
        fs::remove_all(OUTPUT_ROOT);
        EmulatedRun run = run_emulated({c.option, "--stream=f,stall,f*3", "--then=silence"});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(count_op(run.of(1), "in", "0x81"), c.frame_reads);
        EXPECT_EQ(count_op(run.of(1), "signal", ""), 1u);
    }
}

// A halt is kept until the host clears it: one stall costs one read, not the rest of the series.
TEST_F(EndToEnd, AStalledFrameEndpointIsClearedAndTheSeriesGoesOn) {
    EmulatedRun run = run_emulated({"--stream=f*3,stall,f*42"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, consecutive_output(45));
    EXPECT_EQ(entries(output_dir()), frame_names(45));
    std::vector<TranscriptLine> events = run.of(1);
    size_t stall = find(events, "reap", "status", "EPIPE");
    ASSERT_LT(stall, events.size());
    EXPECT_EQ(events[stall + 1].op, "clear_halt");
    EXPECT_EQ(events[stall + 1].field("ep"), "0x81");
    EXPECT_EQ(events[stall + 1].field("result"), "done");
    // After the failed read the tool asks usbfs whether the camera is still there (its driver,
    // through the handle), then reads on: the next read brings frame 3.
    size_t next = stall + 2;
    while (next < events.size() && events[next].op == "getdriver")
        next++;
    ASSERT_LT(next, events.size());
    EXPECT_EQ(events[next].op, "in");
    EXPECT_EQ(count_op(events, "in", "0x81"), 46u);
}

// Interface 0 held by a kernel driver or another program: usbfs refuses the configuration and the
// claim with EBUSY (as a real kernel does), and the tool says who holds it (usbfs names the
// driver), then each failed command (the shutdown's too) and why the run saved nothing. Every read
// fails with IO while the camera stays listed: the capture goes on.
TEST_F(EndToEnd, ABusyInterfaceIsExplained) {
    struct Case {
        const char *driver;
        const char *cause;
    };
    for (const Case &c : {Case{"uvcvideo", "the kernel driver uvcvideo holds interface 0"},
                          Case{"usbfs", "another program has the device open"}}) {
        SCOPED_TRACE(c.driver);
        fs::remove_all(OUTPUT_ROOT);
        EmulatedRun run = run_emulated({std::string("--busy-interface=") + c.driver});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        std::vector<std::string> err = test_files::lines(run.err);
        ASSERT_EQ(err.size(), 10u) << run.err;
        EXPECT_EQ(err[0],
                  std::string("cannot set configuration 1: Resource busy (LIBUSB_ERROR_BUSY); ") +
                      c.cause);
        EXPECT_EQ(err[1],
                  std::string("cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); ") +
                      c.cause);
        EXPECT_EQ(err[2], "start-up command CMD_SETUP_1 failed: Input/Output Error "
                          "(LIBUSB_ERROR_IO)");
        EXPECT_EQ(err[8], "shutdown command CMD_END failed: Input/Output Error (LIBUSB_ERROR_IO) "
                          "(the camera may still be streaming)");
        EXPECT_EQ(err[9], "run summary: 0 of 45 frames saved in 500 reads (500 failed with "
                          "LIBUSB_ERROR_IO); 7 commands failed");
        EXPECT_LT(find(run.of(1), "getdriver", "driver", c.driver), run.of(1).size());
    }
}

// Standard output on a full device: the progress lines are lost, and the run says so at its end.
TEST_F(EndToEnd, ProgressLinesThatCannotBeWrittenAreReported) {
    RunControl control;
    control.stdout_path = "/dev/full";
    EmulatedRun run = run_emulated({}, control);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "cannot write progress lines to standard output: No space left on device\n");
    EXPECT_EQ(entries(output_dir()), frame_names(45));
}

// Standard output closed: the device node libusb opens must not become descriptor 1.
TEST_F(EndToEnd, AClosedStandardOutputLendsItsNumberToNothing) {
    RunControl control;
    control.stdout_closed = true;
    EmulatedRun run = run_emulated({}, control);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.calls(1), consecutive_calls(45, 45));
    EXPECT_EQ(entries(output_dir()), frame_names(45));
    for (int i = 0; i < 45; i++)
        expect_frame_file(i, static_cast<uint32_t>(i), camera::FRAME_SIZE);
}

// A refused CMD_BEGIN (0x03 STALLs, and stays halted until cleared): the halt is cleared and the
// same packet sent once more, which the camera takes; the run goes through.
TEST_F(EndToEnd, AStalledBeginIsClearedAndSentAgain) {
    EmulatedRun run = run_emulated({"--stall-packet=5"}); // the sixth packet: CMD_BEGIN
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, consecutive_output(45));
    std::vector<std::string> calls = run.calls(1);
    std::vector<std::string> want = consecutive_calls(45, 45);
    auto begin = std::find(want.begin(), want.end(), "out " + BEGIN);
    ASSERT_NE(begin, want.end());
    want.insert(begin, {"out " + BEGIN, "clear_halt 0x03"});
    EXPECT_EQ(calls, want);
}

// SIGTERM (kill, timeout, a service manager) while the tool waits to write a progress line to a
// pipe nobody reads: the write gives up, the line counts as lost, and the camera gets its shutdown.
TEST_F(EndToEnd, SigtermWhileStandardOutputIsBlockedStillShutsTheCameraDown) {
    RunControl control;
    control.stdout_blocked = true;
    control.signal = SIGTERM;
    EmulatedRun run = run_emulated({}, control);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.err, "interrupted by SIGTERM: 1 frames saved\n"
                       "cannot write progress lines to standard output: " +
                           std::string(strerror(EINTR)) + "\n");
    EXPECT_EQ(entries(output_dir()), frame_names(1));
    std::vector<std::string> calls = run.calls(1);
    std::vector<std::string> want = consecutive_calls(1, 1);
    EXPECT_EQ(calls, want);
}

// SIGTERM mid-capture while standard error is a pipe nobody reads (a terminal held with Ctrl-S
// holds both): the line that would say so waits for good, so it is given up and the run ends.
TEST_F(EndToEnd, SigtermWhileStandardErrorIsBlockedStillEndsTheRun) {
    RunControl control;
    control.stderr_blocked = true;
    control.signal_after = "saved f02";
    control.signal = SIGTERM;
    EmulatedRun run = run_emulated({"--stream=f*3", "--then=silence"}, control);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.out, consecutive_output(3));
    EXPECT_EQ(entries(output_dir()), frame_names(3));
    std::vector<std::string> calls = run.calls(1);
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"in 0x81", "clear_halt 0x03", "clear_halt 0x82",
                                        "out " + END, "in 0x82"}));
}

// A closed terminal: the tool runs in the foreground of an interactive shell on a pseudo-terminal,
// which is then closed. The kernel sends SIGHUP to the foreground job, the shell sends it again;
// the camera must still get its whole shutdown.
TEST_F(EndToEnd, AClosedTerminalStillShutsTheCameraDown) {
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string log = std::string(E2E_WORK_DIR) + "/" + test->name() + ".log";
    fs::remove(log);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        setsid();
        int tty = open(slave.c_str(), O_RDWR); // the session's controlling terminal
        if (tty < 0)
            _exit(127);
        dup2(tty, 0), dup2(tty, 1), dup2(tty, 2);
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string command = std::string(E2E_EMULATOR) + " --log " + log +
                                " --stream=f*3 --then=silence -- " + E2E_TOOL + "\n";
    ASSERT_EQ(write(master, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    // Watched, not timed: the terminal closes once the tool has said it saved f02 (it then waits
    // on a camera that sends nothing).
    std::string seen;
    char chunk[512];
    const std::string f02 = "saved f02 cnt=2 type=2"; // the terminal ends lines with "\r\n"
    while (seen.find(f02) == std::string::npos) {
        ssize_t n = read(master, chunk, sizeof(chunk));
        ASSERT_GT(n, 0) << "the terminal ended before the tool saved f02: " << seen;
        seen.append(chunk, static_cast<size_t>(n));
    }
    close(master);
    int wait_status = 0;
    ASSERT_EQ(waitpid(shell, &wait_status, 0), shell);
    // The shell is gone; the emulator writes its transcript's last line when the tool has ended.
    while (read_text(log).find("# command exit status") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    EmulatedRun run;
    parse_transcript(log, run);
    EXPECT_NE(read_text(log).find("# command exit status " + std::to_string(128 + SIGHUP)),
              std::string::npos)
        << read_text(log);
    std::vector<std::string> calls = run.calls(1);
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"in 0x81", "clear_halt 0x03", "clear_halt 0x82",
                                        "out " + END, "in 0x82"}));
    EXPECT_EQ(entries(output_dir()), frame_names(3));
}

} // namespace
