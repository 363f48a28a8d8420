// SPDX-License-Identifier: MIT
// Whole runs: what the tool says on standard error when a run goes wrong, and a stop request at
// each point of a run (during the start-up, mid-capture, during a save): the device still gets its
// whole shutdown, every file saved is whole and no temporary file remains (the run invariants).
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "case_name.h"
#include "sim_fixture.h"

namespace {

// Frame files are written through write(), which this executable wraps (-Wl,--wrap=write): a
// signal can be raised right before the nth write to a file other than the standard ones, that
// is in the middle of saving a frame.
struct WriteSignal {
    int nth = 0;
    int signal = 0;
} write_signal;

void signal_at_write(int fd) {
    if (fd > 2 && write_signal.nth > 0 && --write_signal.nth == 0)
        sim::signal_now(write_signal.signal);
}

} // namespace

#ifndef _WIN32
extern "C" ssize_t __real_write(int fd, const void *data, size_t size);

extern "C" ssize_t __wrap_write(int fd, const void *data, size_t size) {
    signal_at_write(fd);
    return __real_write(fd, data, size);
}
#endif

namespace {

// The stop requests a test sends: on Windows Ctrl-C and Ctrl-Break, through the console handler
// the tool registers, stand for SIGINT and for the other signals.
#ifdef _WIN32
constexpr int OTHER_STOP = SIGBREAK, THIRD_STOP = SIGBREAK;
#else
constexpr int OTHER_STOP = SIGTERM, THIRD_STOP = SIGHUP;
#endif

std::string interrupted(int signal, int frames) {
#ifdef _WIN32
    const char *name = signal == SIGINT ? "Ctrl-C" : "Ctrl-Break";
#else
    const char *name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
#endif
    return std::string("interrupted by ") + name + ": " + std::to_string(frames) + " frames saved";
}

using namespace sim_fixture;
using test_files::frame_name;
using test_files::output_dir;

// Every start-up command failing with `reason`.
std::vector<std::string> startup_failed(const std::string &reason) {
    std::vector<std::string> out;
    for (const char *name :
         {"CMD_SETUP_1", "CMD_SETUP_2", "CMD_SETUP_3", "CMD_FFC", "CMD_FFC", "CMD_BEGIN"})
        out.push_back(std::string("start-up command ") + name + " failed: " + reason);
    return out;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Configuration 1 refused while interface 0 is held, with `cause`. libusb's WinUSB backend answers
// the request itself, without the camera: nothing is refused there.
std::vector<std::string> configuration_busy(const std::string &cause) {
#ifdef _WIN32
    (void)cause;
    return {};
#else
    return {"cannot set configuration 1: Resource busy (LIBUSB_ERROR_BUSY); " + cause};
#endif
}

camera::DeviceSpec held_by(const char *driver) {
    camera::DeviceSpec device_spec;
    device_spec.interface_driver = driver;
    return device_spec;
}

// Files f03 to f44 of an earlier run, which a run of three frames leaves as they are.
void earlier_run_files() {
    for (int i = 3; i < 45; i++) {
        FILE *f = fopen((output_dir() / frame_name(i)).string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("earlier run", f);
        fclose(f);
    }
}

struct ReportCase {
    const char *name;
    std::function<void()> setup;
    int status;
    size_t frames;
    std::vector<std::string> err; // standard error, line by line
};

const std::string IO = "Input/Output Error (LIBUSB_ERROR_IO)";
const std::string GONE = "No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)";

// The shutdown's CMD_END failing with `reason`.
std::string end_failed(const std::string &reason) {
    return "shutdown command CMD_END failed: " + reason + " (the camera may still be streaming)";
}

const ReportCase report_cases[] = {
    // Stop requests: the run stops at its next check and still takes the device through its
    // shutdown; the exit status is 128 + the signal's number.
    {"signal_before_configuration",
     [] {
         sim::add_camera({});
         sim::raise_signal("open", 1, SIGINT);
     },
     130,
     0,
     {interrupted(SIGINT, 0)}},
    {"signal_during_startup_command",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 2, SIGINT, camera::EP_COMMAND);
     },
     130,
     0,
     {interrupted(SIGINT, 0)}},
    // The start-up cut short by the stop, the camera gone during the shutdown: the capture never
    // began, so no line says the camera went before it; the shutdown's clear-halt that found it
    // gone says so, beside the interrupted line (the failed CMD_END only repeats it).
    {"signal_during_startup_then_gone_in_the_shutdown",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 1, SIGINT, camera::EP_COMMAND);
         sim::on_call(
             "clear_halt", 1, [] { sim::camera_at(0)->unplug(); }, camera::EP_REPLY);
     },
     130,
     0,
     {"shutdown: cannot clear the halt of endpoint 0x82: " + GONE, interrupted(SIGINT, 0)}},
    {"signal_during_startup_pause",
     [] {
         sim::add_camera({});
         sim::raise_signal("nanosleep", 2, OTHER_STOP); // the 500 ms after CMD_BEGIN
     },
     128 + OTHER_STOP,
     0,
     {interrupted(OTHER_STOP, 0)}},
    {"signal_mid_capture",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 8, THIRD_STOP, camera::EP_FRAME);
     },
     128 + THIRD_STOP,
     8,
     {interrupted(THIRD_STOP, 8)}},
    {"signal_during_a_save",
     [] {
         sim::add_camera({});
         write_signal = {12, SIGINT}; // the first write of f11
     },
     130,
     12,
     {interrupted(SIGINT, 12)}},
    {"signal_while_the_camera_is_silent",
     [] {
         sim::add_camera(camera_spec("f*2", camera::After::Silence));
         sim::raise_signal("bulk_transfer", 30, SIGINT, camera::EP_FRAME);
     },
     130,
     2,
     {NO_FRAME_NOTICE, interrupted(SIGINT, 2)}},
    // Read 11 brings frame 10, which needs an FFC first: after a stop request no command goes
    // out but the shutdown's, so it is not saved.
    {"signal_before_a_frame_that_needs_an_ffc",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 11, SIGINT, camera::EP_FRAME);
     },
     130,
     10,
     {interrupted(SIGINT, 10)}},
#ifndef _WIN32
    // A closed terminal: SIGHUP from the kernel, and again from the shell to its job. Repeated
    // requests while the run stops change nothing (only a second SIGINT ends it at once).
    {"hangup_twice",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 8, SIGHUP, camera::EP_FRAME);
         sim::raise_signal("clear_halt", 1, SIGHUP);
     },
     129,
     8,
     {interrupted(SIGHUP, 8)}},
    {"other_requests_while_stopping",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 3, SIGINT, camera::EP_FRAME);
         sim::raise_signal("clear_halt", 1, SIGTERM);
         sim::raise_signal("nanosleep", 3, SIGHUP); // the pause before CMD_END
     },
     130,
     3,
     {interrupted(SIGINT, 3)}},
#endif
    {"signal_with_an_earlier_run_left",
     [] {
         sim::add_camera({});
         earlier_run_files();
         sim::raise_signal("bulk_transfer", 3, SIGINT, camera::EP_FRAME);
     },
     130,
     3,
     {interrupted(SIGINT, 3),
      "note: f03 to f44 in " + output_dir().string() + " are from an earlier run"}},

    // Interface 0 held by another: the claim says by whom, then every transfer fails.
    {"claim_refused_kernel_driver", [] { sim::add_camera(held_by("uvcvideo")); }, 0, 0,
     join(join(join(configuration_busy("a kernel driver holds interface 0"),
                    {"cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); " +
                     busy_cause("a kernel driver holds interface 0")}),
               startup_failed(IO)),
          {end_failed(IO), run_summary(0, 500, 7, "500 failed with LIBUSB_ERROR_IO")})},
    {"claim_refused_other_program", [] { sim::add_camera(held_by("usbfs")); }, 0, 0,
     join(join(join(configuration_busy("another program has the device open"),
                    {"cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); " +
                     busy_cause("another program has the device open")}),
               startup_failed(IO)),
          {end_failed(IO), run_summary(0, 500, 7, "500 failed with LIBUSB_ERROR_IO")})},
    {"configuration_1_busy",
     [] {
         sim::add_camera({});
         sim::inject({"set_configuration", 2, -1, LIBUSB_ERROR_BUSY});
     },
     0,
     45,
     {"cannot set configuration 1: Resource busy (LIBUSB_ERROR_BUSY); " +
      busy_cause("another program has the device open")}},

    // The frame stream. A camera that went away ends the capture; it still gets its shutdown
    // (which fails: CMD_END counts as a failed command).
    {"camera_vanishes_mid_capture",
     [] { sim::add_camera(camera_spec("f*5,gone")); },
     0,
     5,
     {"device disconnected during the capture, 5 frames saved: " + GONE,
      run_summary(5, 6, 1, "1 failed with LIBUSB_ERROR_NO_DEVICE")}},
    {"camera_vanishes_before_the_first_read",
     [] { sim::add_camera(camera_spec("gone")); },
     0,
     0,
     {"device disconnected before the capture: " + GONE,
      run_summary(0, 1, 1, "1 failed with LIBUSB_ERROR_NO_DEVICE")}},
    // libusb's Windows backend fails a transfer to a removed camera with IO (some with PIPE), not
    // NO_DEVICE: the device list tells, and the capture ends at once instead of burning its reads.
    {"camera_removed_mid_capture_fails_with_IO",
     [] {
         sim::report_gone_as(LIBUSB_ERROR_IO);
         sim::add_camera(camera_spec("f*5,gone"));
     },
     0,
     5,
     {"device disconnected during the capture, 5 frames saved: " + IO,
      run_summary(5, 6, 1, "1 failed with LIBUSB_ERROR_IO")}},
    {"camera_removed_mid_capture_fails_with_PIPE",
     [] {
         sim::report_gone_as(LIBUSB_ERROR_PIPE);
         sim::add_camera(camera_spec("f*5,gone"));
     },
     0,
     5,
     {"device disconnected during the capture, 5 frames saved: Pipe error (LIBUSB_ERROR_PIPE)",
      run_summary(5, 6, 1, "1 failed with LIBUSB_ERROR_PIPE")}},
    {"camera_removed_during_the_startup_fails_with_IO",
     [] {
         sim::report_gone_as(LIBUSB_ERROR_IO);
         sim::add_camera({});
         sim::on_call(
             "bulk_transfer", 3, [] { sim::camera_at(0)->unplug(); }, camera::EP_COMMAND);
     },
     0,
     0,
     {"start-up command CMD_SETUP_3 failed: " + IO, "device disconnected before the capture: " + IO,
      run_summary(0, 0, 2)}},
    // A read fails with IO, and the camera is unplugged before the tool looks for it: gone.
    {"camera_removed_after_a_failed_read",
     [] {
         sim::add_camera({});
         sim::inject({"bulk_transfer", 6, camera::EP_FRAME, LIBUSB_ERROR_IO});
         sim::on_call("get_device_list", 2, [] { sim::camera_at(0)->unplug(); });
     },
     0,
     5,
     {"device disconnected during the capture, 5 frames saved: " + IO,
      run_summary(5, 6, 1, "1 failed with LIBUSB_ERROR_IO")}},
    // NO_DEVICE from a camera that is still listed: its handle is dead (a reset, another program),
    // but nothing was unplugged. libusb on Windows cannot tell (sim_windows_test.cpp).
    {"camera_lost_but_still_listed",
     [] {
         sim::add_camera({});
         sim::inject({"bulk_transfer", 6, camera::EP_FRAME, LIBUSB_ERROR_NO_DEVICE});
     },
     0,
     5,
     {
#ifdef _WIN32
         "device disconnected during the capture, 5 frames saved: " + GONE,
#else
         "device lost during the capture, 5 frames saved: " + GONE +
             "; it is still plugged in: it was reset, or another program took it",
#endif
         run_summary(5, 6, 0, "1 failed with LIBUSB_ERROR_NO_DEVICE")}},
    {"camera_vanishes_during_the_startup",
     [] {
         sim::add_camera({});
         sim::on_call(
             "bulk_transfer", 3, [] { sim::camera_at(0)->unplug(); }, camera::EP_COMMAND);
     },
     0,
     0,
     {"start-up command CMD_SETUP_3 failed: " + GONE,
      "device disconnected before the capture: " + GONE, run_summary(0, 0, 2)}},

    // A frame that came short is saved whole, zero-filled, and said so; the summary counts it.
    {"short_frame_said_and_counted",
     [] { sim::add_camera(camera_spec("f,f:100", camera::After::Frames)); },
     0,
     45,
     {"f01: the camera sent 100 of 38,456 bytes; the rest of the file is zeros",
      "run summary: 45 of 45 frames saved in 45 reads; 1 short frame; 0 commands failed"}},
    // A frame the camera split over two reads: the next read carried exactly the rest. The file
    // keeps the first read; the line says what came, not that bytes were lost.
    {"split_frame_said_as_such",
     [] { sim::add_camera(camera_spec("f,split:20000,f,split:38000", camera::After::Frames)); },
     0,
     45,
     {"f01: the camera sent 20,000 of 38,456 bytes and the other 18,456 in the next read; the "
      "file holds the first read, the rest zeros (please report it with a recording of a run)",
      "f03: the camera sent 38,000 of 38,456 bytes and the other 456 in the next read; the file "
      "holds the first read, the rest zeros (please report it with a recording of a run)",
      "run summary: 45 of 45 frames saved in 47 reads (2 not frames); 2 short frames; 0 commands "
      "failed"}},
    // A read after a short frame that is not its rest: more or fewer bytes, a failed read, a
    // frame, or none, the capture being over.
    {"short_frame_whose_next_read_is_not_its_rest",
     [] {
         sim::add_camera(
             camera_spec("f,f:100,x:38357,f:100,x:38355,f:100,err:IO,f:100,f*39,f:20000",
                         camera::After::Frames));
     },
     0,
     45,
     {"f01: the camera sent 100 of 38,456 bytes; the rest of the file is zeros",
      "f02: the camera sent 100 of 38,456 bytes; the rest of the file is zeros",
      "f03: the camera sent 100 of 38,456 bytes; the rest of the file is zeros",
      "f04: the camera sent 100 of 38,456 bytes; the rest of the file is zeros",
      "f44: the camera sent 20,000 of 38,456 bytes; the rest of the file is zeros",
      "run summary: 45 of 45 frames saved in 48 reads (1 failed with LIBUSB_ERROR_IO, 2 not "
      "frames); 5 short frames; 0 commands failed"}},
    // Time the process spent stopped (SIGSTOP, a suspended machine) in the middle of a read is not
    // time the camera was silent: two silent reads are no notice.
    {"stopped_process_is_no_silent_camera",
     [] {
         sim::add_camera(camera_spec("f,quiet*2", camera::After::Frames));
         sim::on_call(
             "bulk_transfer", 3, [] { sim::advance(10000000); }, camera::EP_FRAME);
     },
     0,
     45,
     {}},
    // A lost reply of the shutdown's CMD_END after a stop: said beside the interrupted line.
    {"end_reply_lost_after_a_stop",
     [] {
         sim::add_camera({});
         sim::raise_signal("bulk_transfer", 2, SIGINT, camera::EP_COMMAND);
         sim::inject({"bulk_transfer", 3, camera::EP_REPLY, LIBUSB_ERROR_TIMEOUT});
     },
     130,
     0,
     {end_failed("Operation timed out (LIBUSB_ERROR_TIMEOUT)"), interrupted(SIGINT, 0)}},

    // Stalled command endpoints stay halted until cleared: the tool clears them, and sends a
    // packet the camera refused once more. A stalled reply read loses that reply only.
    {"camera_stalls_begin",
     [] {
         camera::DeviceSpec device_spec;
         device_spec.stalled_packets = {5};
         sim::add_camera(device_spec);
     },
     0,
     45,
     {}},
    {"camera_stalls_a_reply",
     [] {
         camera::DeviceSpec device_spec;
         device_spec.stalled_replies = {1};
         sim::add_camera(device_spec);
     },
     0,
     45,
     {"start-up command CMD_SETUP_2 failed: Pipe error (LIBUSB_ERROR_PIPE)",
      run_summary(45, 45, 1)}},
    {"camera_falls_silent",
     [] { sim::add_camera(camera_spec("f*3", camera::After::Silence)); },
     0,
     3,
     {NO_FRAME_NOTICE, run_summary(3, 500, 0, "497 timed out")}},
    {"four_silent_reads_are_no_notice",
     [] { sim::add_camera(camera_spec("f*3,quiet*4", camera::After::Frames)); },
     0,
     45,
     {}},
    // A halt stays until it is cleared: without the clear, every later read would stall.
    {"stall_recovered", [] { sim::add_camera(camera_spec("f*3,stall,f*42")); }, 0, 45, {}},
    {"every_kind_of_read",
     [] {
         sim::add_camera(camera_spec("f,r,stall,err:IO,err:OVERFLOW,quiet,x:40,f:27,c=9,r",
                                     camera::After::Silence));
     },
     0,
     2,
     {NO_FRAME_NOTICE,
      run_summary(2, 500, 0,
                  "491 timed out, 1 failed with LIBUSB_ERROR_IO, 1 failed with "
                  "LIBUSB_ERROR_OVERFLOW, 1 failed with LIBUSB_ERROR_PIPE, 2 not frames, "
                  "2 repeats")}},
    {"earlier_run_files_named",
     [] {
         sim::add_camera(camera_spec("f*3,x*497"));
         earlier_run_files();
     },
     0,
     3,
     {run_summary(3, 500, 0, "497 not frames"),
      "note: f03 to f44 in " + output_dir().string() + " are from an earlier run"}},
    {"one_earlier_file_named",
     [] {
         sim::add_camera(camera_spec("f*44,x*456"));
         FILE *f = fopen((output_dir() / "f44.bin").string().c_str(), "wb");
         ASSERT_NE(f, nullptr);
         fclose(f);
     },
     0,
     44,
     {run_summary(44, 500, 0, "456 not frames"),
      "note: f44 in " + output_dir().string() + " is from an earlier run"}},
};

class Reports : public SimRunTest, public testing::WithParamInterface<ReportCase> {
  protected:
#ifdef _WIN32
    void SetUp() override {
        SimRunTest::SetUp();
        sim::on_tool_write(signal_at_write);
    }
    void TearDown() override {
        sim::on_tool_write(nullptr);
        write_signal = {};
    }
#else
    void TearDown() override {
        write_signal = {};
    }
#endif
};

TEST_P(Reports, SayWhatHappened) {
    const ReportCase &c = GetParam();
    c.setup();
    RunResult run = run_tool();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(lines(run.err), c.err);
    EXPECT_EQ(saved_counters(run.out).size(), c.frames);
}

INSTANTIATE_TEST_SUITE_P(Runs, Reports, testing::ValuesIn(report_cases), test_files::CaseName());

// The notice of a silent camera follows the clock, not a count of reads: reads that fail at once
// may go on for long without one, and five time-outs bring it after the fifth.
TEST_F(SimRunTest, SilenceNoticeFollowsTheClock) {
    sim::add_camera(camera_spec("f,quiet*5,f*44"));
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.err), std::vector<std::string>{NO_FRAME_NOTICE});

    sim::reset();
    fresh_output_dir();
    sim::add_camera(camera_spec("f,stall*450,f*44"));
    run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

} // namespace
