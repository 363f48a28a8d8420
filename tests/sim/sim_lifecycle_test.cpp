// SPDX-License-Identifier: MIT
// Whole runs: finding and opening the device, the start-up and shutdown sequences with their
// pauses, the command channel's failures, and the arguments that start no run.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"

#include "promised.h"
#include "sim_fixture.h"
#ifdef __linux__
#include "scoped_mount.h"
#endif

namespace {

using namespace sim_fixture;
using test_files::output_dir;

using LifecycleTest = SimRunTest;

const std::vector<std::string> startup_calls = {
    "init",
    "get_device_list",
    "get_device_descriptor #0",
    "open #0",
    "free_device_list",
    "set_configuration #0 2",
    "set_configuration #0 1",
    "claim_interface #0 0",
    "out 03 6b b6 b6 6b",
    "in 82",
    "out 03 6c b6 b6 6b",
    "in 82",
    "out 03 6f b6 b6 6b",
    "in 82",
    "out 03 72 b6 b6 6b 00 00 00 00",
    "in 82",
    "out 03 72 b6 b6 6b 00 00 00 00",
    "in 82",
    "nanosleep 300000us",
    "out 03 73 b6 b6 6b",
    "in 82",
    "nanosleep 500000us",
};

const std::vector<std::string> shutdown_calls = {
    "clear_halt #0 03",
    "clear_halt #0 82",
    "nanosleep 100000us",
    "out 03 74 b6 b6 6b",
    "in 82",
    "close #0",
    "exit",
};

TEST_F(LifecycleTest, StartupAndShutdownInOrderWithExactPauses) {
    sim::add_camera(camera_spec("f*3"));
    RunResult run = run_tool();
    ASSERT_EQ(run.status, 0) << run.err;

    const auto &calls = sim::calls();
    size_t first_read = next_call(0, is_frame_read);
    size_t last_read = first_read;
    for (size_t i = first_read; i < calls.size(); i++)
        if (is_frame_read(calls[i]))
            last_read = i;
    ASSERT_LT(last_read, calls.size());
    EXPECT_EQ(describe(std::vector<sim::Call>(calls.begin(), calls.begin() + first_read)),
              startup_calls);
    EXPECT_EQ(describe(std::vector<sim::Call>(calls.begin() + last_read + 1, calls.end())),
              shutdown_calls);

    // The pauses, in simulated time: nothing happens on the bus during them.
    size_t begin = next_call(0, [](const sim::Call &c) { return c.data == packet(0x73); });
    size_t end = next_call(0, [](const sim::Call &c) { return c.data == packet(0x74); });
    EXPECT_EQ(calls[begin].time_us - calls[begin - 2].end_us, promised::PAUSE_BEFORE_BEGIN_US);
    EXPECT_EQ(calls[first_read].time_us - calls[begin + 1].end_us, promised::PAUSE_AFTER_BEGIN_US);
    EXPECT_EQ(calls[end].time_us - calls[end - 2].end_us, promised::PAUSE_BEFORE_END_US);

    for (const sim::Call &c : transfers(camera::EP_COMMAND)) {
        EXPECT_EQ(c.timeout_ms, promised::COMMAND_TIMEOUT_MS) << describe(c);
    }
    for (const sim::Call &c : transfers(camera::EP_REPLY)) {
        EXPECT_EQ(c.value, promised::REPLY_SIZE) << "reply read size";
        EXPECT_EQ(c.timeout_ms, promised::COMMAND_TIMEOUT_MS);
    }
    for (const sim::Call &c : transfers(camera::EP_FRAME)) {
        EXPECT_EQ(c.value, promised::READ_SIZE) << "frame read size";
        EXPECT_EQ(c.timeout_ms, promised::FRAME_TIMEOUT_MS);
    }
}

// A signal that cuts a pause short does not shorten it: the pause resumes for the time left.
class InterruptedPause : public SimRunTest, public testing::WithParamInterface<int> {};

TEST_P(InterruptedPause, ResumesForTheTimeLeft) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows' Sleep() cannot be cut short by a signal";
#endif
    const int nth = GetParam(); // of the 7 pauses of a full run: 300, 500, 150 x 4, 100 ms
    using namespace promised;
    const uint64_t pauses[] = {PAUSE_BEFORE_BEGIN_US, PAUSE_AFTER_BEGIN_US, PAUSE_AFTER_FFC_US,
                               PAUSE_AFTER_FFC_US,    PAUSE_AFTER_FFC_US,   PAUSE_AFTER_FFC_US,
                               PAUSE_BEFORE_END_US};
    sim::add_camera(camera::DeviceSpec{}); // frames without end: a full run of 45
    sim::interrupt_sleep(nth, 40000);
    RunResult run = run_tool();
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<sim::Call> sleeps = sim::calls_of("nanosleep");
    ASSERT_EQ(sleeps.size(), 8u);
    const sim::Call &cut = sleeps[static_cast<size_t>(nth - 1)];
    const sim::Call &rest = sleeps[static_cast<size_t>(nth)];
    EXPECT_EQ(cut.status, -1);
    EXPECT_EQ(static_cast<uint64_t>(cut.value), pauses[nth - 1]);
    EXPECT_EQ(static_cast<uint64_t>(rest.value), pauses[nth - 1] - 40000);
    EXPECT_EQ(rest.time_us, cut.end_us) << "resumed at once";
    // Replies and frames come at once here, so a run's time is its pauses: 1.5 s in all.
    EXPECT_EQ(sim::now_us(), promised::PAUSES_OF_A_RUN_US);
}

INSTANTIATE_TEST_SUITE_P(EachPause, InterruptedPause, testing::Values(1, 2, 3, 6, 7));

struct DiscoveryCase {
    const char *name;
    std::function<void()> setup;
    int status;
    int used;                     // device the run was made on; -1 for none
    std::vector<int> untouched;   // devices never opened
    std::vector<std::string> err; // standard error; "HINT" stands for the permission hint
};

camera::DeviceSpec camera_at(uint8_t bus, uint8_t address, int open_error = 0,
                             uint16_t product = 0x0001) {
    camera::DeviceSpec device_spec;
    device_spec.bus = bus;
    device_spec.address = address;
    device_spec.open_error = open_error;
    device_spec.product = product;
    return device_spec;
}

#ifdef _WIN32
const std::string hint_start = "hint: bind the WinUSB driver";
#else
// Where udev reads rules from: the hint after a refused open depends on whether the rule is in one.
const char *const udev_rule_dirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/lib/udev/rules.d",
                                      "/usr/lib/udev/rules.d"};

bool udev_rule_installed() {
    for (const char *dir : udev_rule_dirs)
        if (std::filesystem::exists(std::filesystem::path(dir) / "60-usb-series.rules"))
            return true;
    return false;
}

const std::string install_hint = "hint: install udev/60-usb-series.rules";
const std::string installed_hint =
    "hint: the udev rule 60-usb-series.rules is installed: check that you are in group plugdev "
    "(log in again after joining it) or logged in at the machine's seat, then replug the device";
// The machine the tests run on may have the package installed.
const std::string hint_start = udev_rule_installed() ? installed_hint : install_hint;
#endif

const char access_refused[] = "cannot open USB device 833c:0001 (bus 1, address 5): Access denied "
                              "(insufficient permissions) (LIBUSB_ERROR_ACCESS)";

const DiscoveryCase discovery_cases[] = {
    {"no_device",
     [] {},
     1,
     -1,
     {},
     {"hint: no USB device is visible at all: in a container, pass /dev/bus/usb through; in WSL, "
      "attach the device with usbipd; in a virtual machine, turn on USB passthrough for it"}},
    {"other_vendor_only", [] { sim::add_other({}); }, 1, -1, {0}, {}},
    {"any_product_after_other_vendor",
     [] {
         sim::add_other({});
         sim::add_camera(camera_at(2, 7, 0, 0xBEEF));
     },
     0,
     1,
     {0},
     {}},
    {"first_of_two_cameras",
     [] {
         sim::add_camera(camera_at(1, 5));
         sim::add_camera(camera_at(1, 6));
     },
     0,
     0,
     {1},
     {}},
    {"first_refuses_second_used",
     [] {
         sim::add_camera(camera_at(1, 5, LIBUSB_ERROR_ACCESS));
         sim::add_camera(camera_at(1, 6));
     },
     0,
     1,
     {},
     {access_refused, "HINT"}},
    {"only_camera_refuses",
     [] { sim::add_camera(camera_at(1, 5, LIBUSB_ERROR_ACCESS)); },
     1,
     -1,
     {},
     {access_refused, "HINT"}},
    {"both_refuse_one_hint",
     [] {
         sim::add_camera(camera_at(1, 5, LIBUSB_ERROR_ACCESS));
         sim::add_camera(camera_at(3, 12, LIBUSB_ERROR_BUSY, 0x0002));
     },
     1,
     -1,
     {},
     {access_refused,
      "cannot open USB device 833c:0002 (bus 3, address 12): Resource busy (LIBUSB_ERROR_BUSY)",
      "HINT"}},
    // A camera unplugged between the listing and the open: no permission to fix, so no hint.
    {"camera_gone_before_open_no_hint",
     [] { sim::add_camera(camera_at(1, 5, LIBUSB_ERROR_NO_DEVICE)); },
     1,
     -1,
     {},
     {"cannot open USB device 833c:0001 (bus 1, address 5): No such device (it may have been "
      "disconnected) (LIBUSB_ERROR_NO_DEVICE)"}},
    {"unreadable_descriptor_skipped",
     [] {
         sim::add_camera(camera_at(1, 5));
         sim::add_camera(camera_at(1, 6));
         sim::inject({"get_device_descriptor", 1, -1, LIBUSB_ERROR_IO});
     },
     0,
     1,
     {0},
     {}},
    {"only_descriptor_unreadable",
     [] {
         sim::add_camera(camera_at(1, 5));
         sim::inject({"get_device_descriptor", 1, -1, LIBUSB_ERROR_NOT_SUPPORTED});
     },
     1,
     -1,
     {0},
     {}},
    {"enumeration_fails",
     [] {
         sim::add_camera(camera_at(1, 5));
         sim::inject({"get_device_list", 1, -1, LIBUSB_ERROR_NO_MEM});
     },
     1,
     -1,
     {0},
     {"cannot list USB devices: Insufficient memory (LIBUSB_ERROR_NO_MEM)"}},
    {"init_fails",
     [] {
         sim::add_camera(camera_at(1, 5));
         sim::inject({"init", 1, -1, LIBUSB_ERROR_OTHER});
     },
     1,
     -1,
     {0},
     {"cannot initialise libusb: Other error (LIBUSB_ERROR_OTHER)"}},
};

class Discovery : public SimRunTest, public testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, UsesFirstMatchingDeviceThatOpens) {
    const DiscoveryCase &c = GetParam();
    c.setup();
    RunResult run = run_tool();
    EXPECT_EQ(run.status, c.status);

    std::vector<std::string> err = lines(run.err);
    ASSERT_EQ(err.size(), c.err.size()) << run.err;
    for (size_t i = 0; i < err.size(); i++) {
        if (c.err[i] == "HINT") {
            EXPECT_EQ(err[i].rfind(hint_start, 0), 0u) << err[i];
        } else {
            EXPECT_EQ(err[i], c.err[i]);
        }
    }

    for (const sim::Call &call : sim::calls_of("open"))
        for (int device : c.untouched) {
            EXPECT_NE(call.device, device) << "device " << device << " was opened";
        }
    if (c.used < 0) {
        EXPECT_EQ(run.out, "no device\n");
        EXPECT_TRUE(test_files::entries(output_dir()).empty());
        return;
    }
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
    for (const sim::Call &call : sim::calls()) {
        if (call.fn == "bulk_transfer" || call.fn == "set_configuration" || call.fn == "close") {
            EXPECT_EQ(call.device, c.used) << describe(call);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, Discovery, testing::ValuesIn(discovery_cases),
                         test_files::CaseName());

TEST_F(LifecycleTest, FailedInitTouchesNothingElse) {
    sim::add_camera(camera::DeviceSpec{});
    sim::inject({"init", 1, -1, LIBUSB_ERROR_OTHER});
    RunResult run = run_tool();
    EXPECT_EQ(describe(sim::calls()), std::vector<std::string>{"init"});
    EXPECT_EQ(run.out, "no device\n");
}

#ifdef __linux__
// The permission hint fits the machine: where the rule is in one of udev's rule directories (here
// a tmpfs over each directory there is, in the test's own mount namespace), installing it again is
// no advice, and the hint names what else to check; where none holds it, it says to install it.
TEST_F(LifecycleTest, PermissionHintKnowsWhetherTheRuleIsInstalled) {
    std::vector<std::unique_ptr<test_files::ScopedMount>> mounts;
    std::vector<std::string> dirs;
    for (const char *dir : udev_rule_dirs)
        if (std::filesystem::is_directory(dir)) {
            mounts.push_back(
                std::make_unique<test_files::ScopedMount>(dir, "tmpfs", "tmpfs", 0, "size=64k"));
            if (mounts.back()->error() != 0)
                GTEST_SKIP() << "cannot mount over " << dir << ": "
                             << strerror(mounts.back()->error());
            dirs.push_back(dir);
        }
    if (dirs.empty())
        GTEST_SKIP() << "none of udev's rule directories is here";
    for (const std::string &dir : dirs) {
        SCOPED_TRACE(dir);
        for (bool installed : {false, true}) {
            std::filesystem::path rule = std::filesystem::path(dir) / "60-usb-series.rules";
            if (installed)
                test_files::write_file(rule, {});
            sim::reset();
            sim::add_camera(camera_at(1, 5, LIBUSB_ERROR_ACCESS));
            RunResult run = run_tool();
            std::filesystem::remove(rule);
            EXPECT_EQ(run.status, 1);
            std::vector<std::string> err = lines(run.err);
            ASSERT_EQ(err.size(), 2u) << run.err;
            EXPECT_EQ(err[1].rfind(installed ? installed_hint : install_hint, 0), 0u) << err[1];
        }
    }
}
#endif

// Failures the device or the host may produce on the way: none stops the run or changes what is
// sent next. The tool says why a configuration, the claim or any command failed (the start-up's,
// the capture's FFC, the shutdown's CMD_END) and why a clear-halt of the shutdown failed, and sums
// up a run with a failed command; a rejected configuration 2 stays unsaid.
struct FailureCase {
    const char *name;
    std::function<void()> setup;
    size_t frames;                // saved in the run
    std::vector<std::string> err; // standard error
};

sim::Fault on_endpoint(const char *fn, int endpoint, int nth, int error, bool reaches_device,
                       int transferred = 0) {
    sim::Fault f;
    f.fn = fn;
    f.endpoint = endpoint;
    f.nth = nth;
    f.error = error;
    f.reaches_device = reaches_device;
    f.transferred = transferred;
    return f;
}

// Command packets of a full run, counted on endpoint 0x03: SETUP_1..3 (1-3), FFC (4, 5),
// BEGIN (6), FFC at frames 10..40 (7-10), END (11).
const FailureCase failure_cases[] = {
    {"configuration_2_rejected",
     [] {
         camera::DeviceSpec device_spec;
         device_spec.config2_error = LIBUSB_ERROR_BUSY;
         sim::add_camera(device_spec);
     },
     45,
     {}},
    {"configuration_1_rejected",
     [] {
         sim::add_camera({});
         sim::inject({"set_configuration", 2, -1, LIBUSB_ERROR_NOT_FOUND});
     },
     45,
     {"cannot set configuration 1: Entity not found (LIBUSB_ERROR_NOT_FOUND)"}},
    {"claim_rejected",
     [] {
         sim::add_camera({});
         sim::inject({"claim_interface", 1, -1, LIBUSB_ERROR_BUSY});
     },
     45,
     {"cannot claim interface 0: Resource busy (LIBUSB_ERROR_BUSY); " +
      busy_cause("another program has the device open")}},
    {"clear_halts_fail",
     [] {
         sim::add_camera({});
         sim::inject({"clear_halt", 1, camera::EP_COMMAND, LIBUSB_ERROR_IO});
         sim::inject({"clear_halt", 1, camera::EP_REPLY, LIBUSB_ERROR_PIPE});
     },
     45,
     {"shutdown: cannot clear the halt of endpoint 0x03: Input/Output Error (LIBUSB_ERROR_IO)",
      "shutdown: cannot clear the halt of endpoint 0x82: Pipe error (LIBUSB_ERROR_PIPE)"}},
    // A STALLed packet was not taken: sent once more after the halt is cleared, it goes. Only a
    // second STALL fails the command.
    {"setup_1_packet_stalls",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 1, LIBUSB_ERROR_PIPE, false));
     },
     45,
     {}},
    {"setup_1_packet_stalls_twice",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 1, LIBUSB_ERROR_PIPE, false));
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 2, LIBUSB_ERROR_PIPE, false));
     },
     45,
     {"start-up command CMD_SETUP_1 failed: Pipe error (LIBUSB_ERROR_PIPE)",
      run_summary(45, 45, 1)}},
    {"startup_ffc_packet_fails",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 5, LIBUSB_ERROR_IO, false));
     },
     45,
     {"start-up command CMD_FFC failed: Input/Output Error (LIBUSB_ERROR_IO)",
      run_summary(45, 45, 1)}},
    {"begin_status_lost",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 6, LIBUSB_ERROR_IO, true));
     },
     45,
     {"start-up command CMD_BEGIN failed: Input/Output Error (LIBUSB_ERROR_IO)",
      run_summary(45, 45, 1)}},
    {"begin_never_arrives",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 6, LIBUSB_ERROR_IO, false));
     },
     0,
     {"start-up command CMD_BEGIN failed: Input/Output Error (LIBUSB_ERROR_IO)", NO_FRAME_NOTICE,
      run_summary(0, 500, 1, "500 timed out")}},
    {"loop_ffc_packet_fails",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 8, LIBUSB_ERROR_IO, false));
     },
     45,
     {"FFC(0) before f20 failed: Input/Output Error (LIBUSB_ERROR_IO)", run_summary(45, 45, 1)}},
    {"end_packet_fails",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, promised::END,
                                 LIBUSB_ERROR_NO_DEVICE, false));
     },
     45,
     {"shutdown command CMD_END failed: No such device (it may have been disconnected) "
      "(LIBUSB_ERROR_NO_DEVICE) (the camera may still be streaming)",
      run_summary(45, 45, 1)}},
    {"reply_read_fails",
     [] {
         sim::add_camera({});
         sim::inject(
             on_endpoint("bulk_transfer", camera::EP_REPLY, 2, LIBUSB_ERROR_OVERFLOW, true));
     },
     45,
     {"start-up command CMD_SETUP_2 failed: Overflow (LIBUSB_ERROR_OVERFLOW)",
      run_summary(45, 45, 1)}},
    // Only the status counts: a packet sent short with status 0 went out, and its reply is read.
    {"short_send_counts_as_sent",
     [] {
         sim::add_camera({});
         sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 1, 0, true, 2));
     },
     45,
     {}},
};

class Failure : public SimRunTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, RunGoesOnUnchangedAndSaysWhy) {
    const FailureCase &c = GetParam();
    c.setup();
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.err), c.err);
    EXPECT_EQ(saved_counters(run.out).size(), c.frames);

    // The commands sent: a packet sent once more after its STALL is the same command.
    std::vector<Bytes> sent;
    const std::vector<sim::Call> &calls = sim::calls();
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].fn == "bulk_transfer" && calls[i].endpoint == camera::EP_COMMAND &&
            !(i > 0 && calls[i - 1].fn == "clear_halt" &&
              calls[i - 1].endpoint == camera::EP_COMMAND))
            sent.push_back(calls[i].data);
    std::vector<Bytes> expected = {packet(0x6B),    packet(0x6C),    packet(0x6F),
                                   packet(0x72, 0), packet(0x72, 0), packet(0x73)};
    if (c.frames == 45)
        for (const promised::Ffc &ffc : promised::CAPTURE_FFCS)
            expected.push_back(packet(0x72, ffc.argument));
    expected.push_back(packet(0x74));
    EXPECT_EQ(sent, expected);

    std::vector<std::string> setup;
    for (const sim::Call &call : sim::calls())
        if (call.fn == "set_configuration" || call.fn == "claim_interface")
            setup.push_back(describe(call));
    EXPECT_EQ(setup, (std::vector<std::string>{"set_configuration #0 2", "set_configuration #0 1",
                                               "claim_interface #0 0"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, Failure, testing::ValuesIn(failure_cases), test_files::CaseName());

// A device that takes packets but never replies costs one 2000 ms time-out per command; each
// command is named, and counted.
TEST_F(LifecycleTest, MissingRepliesCostTheirTimeOut) {
    camera::DeviceSpec device_spec;
    device_spec.silent_replies = true;
    sim::add_camera(device_spec);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> err;
    for (const char *name :
         {"CMD_SETUP_1", "CMD_SETUP_2", "CMD_SETUP_3", "CMD_FFC", "CMD_FFC", "CMD_BEGIN"})
        err.push_back(std::string("start-up command ") + name +
                      " failed: Operation timed out (LIBUSB_ERROR_TIMEOUT)");
    for (const char *ffc :
         {"FFC(1) before f10", "FFC(0) before f20", "FFC(1) before f30", "FFC(0) before f40"})
        err.push_back(std::string(ffc) + " failed: Operation timed out (LIBUSB_ERROR_TIMEOUT)");
    err.push_back("shutdown command CMD_END failed: Operation timed out (LIBUSB_ERROR_TIMEOUT) "
                  "(the camera may still be streaming)");
    err.push_back(run_summary(45, 45, promised::COMMANDS));
    EXPECT_EQ(lines(run.err), err);
    EXPECT_EQ(saved_counters(run.out).size(), 45u);

    std::vector<sim::Call> replies = transfers(camera::EP_REPLY);
    ASSERT_EQ(replies.size(), promised::COMMANDS);
    const uint64_t timeout_us = promised::COMMAND_TIMEOUT_MS * 1000ull;
    for (const sim::Call &reply : replies) {
        EXPECT_EQ(reply.status, LIBUSB_ERROR_TIMEOUT);
        EXPECT_EQ(reply.end_us - reply.time_us, timeout_us);
    }
    std::vector<sim::Call> packets = transfers(camera::EP_COMMAND);
    EXPECT_EQ(packets[promised::BEGIN - 1].time_us - packets[promised::SETUP_1 - 1].time_us,
              (promised::BEGIN - 1) * timeout_us + promised::PAUSE_BEFORE_BEGIN_US);
    // A reply time-out for every command and the pauses: 300, 500, 4 x 150 and 100 ms.
    EXPECT_EQ(sim::now_us(), promised::COMMANDS * timeout_us + promised::PAUSES_OF_A_RUN_US);
}

struct HeldCase {
    const char *name;
    camera::HeldControl held;
    const char *fn;
    int64_t target; // the configuration or endpoint of the held call
};

const HeldCase held_cases[] = {
    {"configuration_2",
     {camera::HeldControl::Request::SetConfiguration, 2},
     "set_configuration",
     2},
    {"any_configuration",
     {camera::HeldControl::Request::SetConfiguration, 0},
     "set_configuration",
     2},
    {"halt_of_0x03", {camera::HeldControl::Request::ClearHalt, 0x03}, "clear_halt", 0x03},
    {"any_halt", {camera::HeldControl::Request::ClearHalt, 0}, "clear_halt", 0x03},
};

class HeldControl : public SimRunTest, public testing::WithParamInterface<HeldCase> {};

// A control request the camera holds costs the kernel's 5 s on the simulated clock and ends as
// libusb ends it on Linux (LIBUSB_ERROR_OTHER, measured on the real stack); the camera does
// nothing it asked for, and whatever the run does next starts when the call has returned.
TEST_P(HeldControl, CostsTheKernelsTimeOutAndDoesNothing) {
#ifdef _WIN32
    if (GetParam().held.request == camera::HeldControl::Request::SetConfiguration)
        GTEST_SKIP() << "libusb's WinUSB backend sends no SET_CONFIGURATION "
                        "(sim_windows_test.cpp, WinUsbConfiguration)";
#endif
    camera::DeviceSpec device_spec = camera_spec("f*3");
    device_spec.held_controls = {GetParam().held};
    camera::Camera &cam = sim::add_camera(device_spec);
    RunResult run = run_tool();
    const auto &calls = sim::calls();
    auto target = [&](const sim::Call &c) {
        return c.fn == GetParam().fn &&
               (c.fn == std::string("clear_halt") ? c.endpoint : c.value) == GetParam().target;
    };
    auto held = std::find_if(calls.begin(), calls.end(), target);
    ASSERT_NE(held, calls.end());
    EXPECT_EQ(held->status, held_clear_error()); // and on Linux a held configuration's
    EXPECT_EQ(held->end_us - held->time_us, camera::CONTROL_TIMEOUT_MS * 1000ull);
    ASSERT_NE(held + 1, calls.end());
    EXPECT_EQ((held + 1)->time_us, held->end_us);
    auto event = std::find_if(cam.log().begin(), cam.log().end(),
                              [&](const camera::Event &e) { return e.op == GetParam().fn; });
    ASSERT_NE(event, cam.log().end());
    EXPECT_EQ(event->result, camera::Result::Silence);
}

INSTANTIATE_TEST_SUITE_P(Requests, HeldControl, testing::ValuesIn(held_cases),
                         test_files::CaseName());

// Both configurations held: the kernel counts the camera unconfigured, so interface 0 is missing,
// the claim fails and usbfs refuses every transfer, as measured on the real stack (the first lines
// of standard error are the ones it printed there).
TEST_F(LifecycleTest, EveryConfigurationHeldLeavesNoInterfaceToUse) {
#ifdef _WIN32
    GTEST_SKIP() << "libusb's WinUSB backend sends no SET_CONFIGURATION "
                    "(sim_windows_test.cpp, WinUsbConfiguration)";
#endif
    camera::DeviceSpec device_spec = camera_spec("f*3");
    device_spec.held_controls = {{camera::HeldControl::Request::SetConfiguration, 0}};
    sim::add_camera(device_spec);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> err = lines(run.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], "cannot set configuration 1: Other error (LIBUSB_ERROR_OTHER)");
    EXPECT_EQ(err[1], "cannot claim interface 0: Entity not found (LIBUSB_ERROR_NOT_FOUND)");
    size_t transfers_made = 0;
    for (const sim::Call &c : sim::calls()) {
        if (c.fn == "bulk_transfer") {
            transfers_made++;
            EXPECT_EQ(c.status, LIBUSB_ERROR_IO);
        } else if (c.fn == "clear_halt") {
            EXPECT_EQ(c.status, LIBUSB_ERROR_NOT_FOUND);
        }
    }
    EXPECT_GE(transfers_made, promised::READS);
}

// A stalled frame read whose clear the camera holds leaves 0x81 halted: every later read would
// stall again and each clear cost the kernel's 5 s (500 of them: 42 minutes). The capture ends
// there, says why, and the shutdown asks for no other control request: CMD_END alone.
TEST_F(LifecycleTest, HeldClearOfAStalledReadEndsTheCapture) {
    camera::DeviceSpec device_spec = camera_spec("f*3,stall,f*3");
    device_spec.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_FRAME}};
    sim::add_camera(device_spec);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(transfers(camera::EP_FRAME).size(), 4u);
    EXPECT_EQ(sim::calls_of("clear_halt").size(), 1u);
    std::vector<std::string> err = lines(run.err);
    const int held = held_clear_error();
    EXPECT_NE(std::find(err.begin(), err.end(),
                        "cannot clear the halt of endpoint 0x81: " +
                            std::string(libusb_strerror(held)) + " (" + libusb_error_name(held) +
                            "); the camera holds control requests, the capture ends"),
              err.end())
        << run.err;
    std::vector<sim::Call> packets = transfers(camera::EP_COMMAND);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().data[0], camera::OPCODE_END);
}

// A packet that times out costs its 2000 ms, and no reply is waited for after it.
TEST_F(LifecycleTest, PacketTimeOutSkipsTheReply) {
    sim::add_camera({});
    sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 2, LIBUSB_ERROR_TIMEOUT, false));
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    std::vector<sim::Call> packets = transfers(camera::EP_COMMAND);
    ASSERT_GE(packets.size(), 3u);
    const uint64_t timeout_us = promised::COMMAND_TIMEOUT_MS * 1000ull;
    EXPECT_EQ(packets[1].end_us - packets[1].time_us, timeout_us);
    EXPECT_EQ(packets[2].time_us, packets[1].end_us);
    EXPECT_EQ(sim::now_us(), timeout_us + promised::PAUSES_OF_A_RUN_US);
}

#ifdef _WIN32
const char INTERRUPTED_BY_CTRL_C[] = "interrupted by Ctrl-C: 0 frames saved";
#else
const char INTERRUPTED_BY_CTRL_C[] = "interrupted by SIGINT: 0 frames saved";
#endif

// What the run asked of the device from the call at `from` on.
std::vector<std::string> device_calls_from(size_t from) {
    std::vector<std::string> out;
    const std::vector<sim::Call> &calls = sim::calls();
    for (size_t i = from; i < calls.size(); i++)
        if (calls[i].device >= 0 || calls[i].fn == "nanosleep")
            out.push_back(describe(calls[i]));
    return out;
}

// A camera that holds a control request costs the system's time-out for it (5 s on Linux). A stop
// that comes while SET_CONFIGURATION 2 is held is looked at before the next configuration step:
// no configuration 1, no claim, and no shutdown, since the camera was sent no command. The run
// ends after the one hold instead of two holds and a shutdown.
TEST_F(LifecycleTest, StopDuringAHeldConfigurationEndsAfterThatHold) {
    sim::add_camera({});
    sim::inject(on_endpoint("set_configuration", -1, 1, LIBUSB_ERROR_TIMEOUT, true));
    sim::raise_signal("set_configuration", 1, SIGINT);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(lines(run.err), std::vector<std::string>{INTERRUPTED_BY_CTRL_C});
    size_t open = next_call(0, [](const sim::Call &c) { return c.fn == "open"; });
    EXPECT_EQ(device_calls_from(open + 1),
              (std::vector<std::string>{"set_configuration #0 2", "close #0"}));
    EXPECT_EQ(sim::now_us(), sim::CONTROL_TIMEOUT_US);
}

// The shutdown of a camera that holds CLEAR_FEATURE, after a stop: the first clear-halt's time-out
// is said, no control request follows it, and CMD_END's packet and reply wait 0.5 s each at most
// (the reply is lost here): 5 s + 0.1 s + 0.5 s in all, where a camera holding both clear-halts
// cost two holds and a 2 s reply, 12.1 s.
TEST_F(LifecycleTest, HeldClearHaltAfterAStopEndsTheShutdownSoon) {
    camera::DeviceSpec device_spec;
    device_spec.dropped_replies = {2}; // SETUP_1, SETUP_2, then CMD_END
    sim::add_camera(device_spec);
    sim::raise_signal("bulk_transfer", 2, SIGINT, camera::EP_COMMAND);
    sim::inject(on_endpoint("clear_halt", camera::EP_COMMAND, 1, LIBUSB_ERROR_TIMEOUT, true));
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(lines(run.err),
              (std::vector<std::string>{
                  "shutdown: cannot clear the halt of endpoint 0x03: Operation timed out "
                  "(LIBUSB_ERROR_TIMEOUT)",
                  "shutdown command CMD_END failed: Operation timed out (LIBUSB_ERROR_TIMEOUT) "
                  "(the camera may still be streaming)",
                  INTERRUPTED_BY_CTRL_C}));
    size_t shutdown = next_call(0, [](const sim::Call &c) { return c.fn == "clear_halt"; });
    ASSERT_LT(shutdown, sim::calls().size());
    EXPECT_EQ(device_calls_from(shutdown),
              (std::vector<std::string>{"clear_halt #0 03", "nanosleep 100000us",
                                        "out 03 74 b6 b6 6b", "in 82", "close #0"}));
    std::vector<sim::Call> replies = transfers(camera::EP_REPLY);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().timeout_ms, promised::STOPPING_COMMAND_TIMEOUT_MS);
    EXPECT_EQ(replies.back().end_us - sim::calls()[shutdown].time_us,
              sim::CONTROL_TIMEOUT_US + promised::PAUSE_BEFORE_END_US +
                  promised::STOPPING_COMMAND_TIMEOUT_MS * 1000ull);
}

struct ArgumentsCase {
    const char *name;
    std::vector<std::string> args;
    const char *out_starts_with;
};

const ArgumentsCase no_run_cases[] = {
    {"short_help", {"-h"}, "usage: usb_series"},
    {"long_help", {"--help"}, "usage: usb_series"},
    {"help_after_other", {"frames=3", "--help"}, "usage: usb_series"},
    {"first_request_counts", {"-V", "-h"}, "usb_series " USB_SERIES_VERSION " "},
    {"short_version", {"-V"}, "usb_series " USB_SERIES_VERSION " (libusb 1.0.99.7)\n"},
    {"long_version", {"--version"}, "usb_series " USB_SERIES_VERSION " (libusb 1.0.99.7)\n"},
};

class NoRun : public SimRunTest, public testing::WithParamInterface<ArgumentsCase> {};

// Asking for help or the version must not start a capture that replaces the last run's files.
TEST_P(NoRun, TouchesNeitherUsbNorFiles) {
    const ArgumentsCase &c = GetParam();
    sim::add_camera({});
    fs::remove_all(output_dir().parent_path());
    RunResult run = run_tool(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(c.out_starts_with, 0), 0u) << run.out;
    EXPECT_TRUE(sim::calls().empty()) << describe(sim::calls()[0]);
    EXPECT_FALSE(fs::exists(output_dir().parent_path()));
}

INSTANTIATE_TEST_SUITE_P(Arguments, NoRun, testing::ValuesIn(no_run_cases), test_files::CaseName());

// Whatever looks like an option the tool does not have is refused before USB or a file is
// touched: a mistyped --help must not start a capture that replaces the last run's files.
TEST_F(LifecycleTest, UnknownOptionsAreRefusedBeforeAnything) {
    const std::vector<std::vector<std::string>> cases = {
        {"-?"},
        {"-help"},
        {"--hlep"},
        {"-hV"},
        {"--version=1"},
        {"-"},
        {"--help", "-x"},
        {"frames", "--frames=3"},
        // Dashes that typeset text puts where "-" was meant (UTF-8): hyphen U+2010, em dash
        // U+2014, horizontal bar U+2015, minus sign U+2212.
        {"\u2010x"},
        {"\u2014help"},
        {"\u2015V"},
        {"\u2212h"}};
    for (const std::vector<std::string> &args : cases) {
        const std::string &unknown = args.back();
        SCOPED_TRACE(unknown);
        sim::reset();
        sim::add_camera({});
        fs::remove_all(output_dir().parent_path());
        RunResult run = run_tool(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "unknown option '" + unknown +
                               "' (usage: usb_series [-h | --help] [-V | --version])\n");
        EXPECT_TRUE(sim::calls().empty());
        EXPECT_FALSE(fs::exists(output_dir().parent_path()));
    }
}

TEST_F(LifecycleTest, HelpSaysWhereFramesGoAndWhatExitStatusesMean) {
    RunResult run = run_tool({"--help"});
    EXPECT_NE(run.out.find(OUTPUT_DIR), std::string::npos) << run.out;
    for (const char *status : {"  0  ", "  1  ", "  2  "}) {
        EXPECT_NE(run.out.find(status), std::string::npos) << status;
    }
}

TEST_F(LifecycleTest, ArgumentsThatAreNoOptionsAreIgnored) {
    sim::add_camera({});
    // U+2016 and U+2211 are the UTF-8 neighbours of the dashes: no option.
    RunResult run = run_tool({"frames=3", "x", "help", "\u2016x", "\u2211"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(saved_counters(run.out).size(), 45u);
}

// A camera that held the shutdown's clear of 0x03 is asked no other control request, not even
// the clear that would let a stalled CMD_END go once more: the stop's shutdown stays within one
// held request, the pause and CMD_END's shortened waits.
TEST_F(LifecycleTest, AHeldClearIsNotFollowedByTheClearOfAStalledEnd) {
    camera::DeviceSpec device_spec;
    device_spec.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_COMMAND}};
    sim::add_camera(device_spec);
    sim::raise_signal("bulk_transfer", 2, SIGINT, camera::EP_COMMAND);
    sim::inject(on_endpoint("bulk_transfer", camera::EP_COMMAND, 3, LIBUSB_ERROR_PIPE, false));
    RunResult run = run_tool();
    ASSERT_EQ(sim::calls_of("clear_halt").size(), 1u);
    const sim::Call held = sim::calls_of("clear_halt")[0];
    EXPECT_LE(sim::now_us() - held.time_us,
              camera::CONTROL_TIMEOUT_MS * 1000ull + promised::PAUSE_BEFORE_END_US +
                  2 * promised::STOPPING_COMMAND_TIMEOUT_MS * 1000ull);
    EXPECT_NE(run.err.find("shutdown command CMD_END failed: Pipe error (LIBUSB_ERROR_PIPE)"),
              std::string::npos)
        << run.err;
}

// The same for a stalled reply of CMD_END: 0x82 is left halted rather than held once more.
TEST_F(LifecycleTest, AHeldClearIsNotFollowedByTheClearOfAStalledEndReply) {
    camera::DeviceSpec device_spec;
    device_spec.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_COMMAND}};
    device_spec.stalled_replies = {2}; // CMD_END's: the stop leaves two start-up commands
    sim::add_camera(device_spec);
    sim::raise_signal("bulk_transfer", 2, SIGINT, camera::EP_COMMAND);
    RunResult run = run_tool();
    ASSERT_EQ(sim::calls_of("clear_halt").size(), 1u);
    EXPECT_NE(run.err.find("shutdown command CMD_END failed: Pipe error (LIBUSB_ERROR_PIPE)"),
              std::string::npos)
        << run.err;
}

// And when the held clear was the shutdown's second, of 0x82 itself.
TEST_F(LifecycleTest, AHeldClearOf0x82LeavesTheStalledEndReplyAsItIs) {
    camera::DeviceSpec device_spec;
    device_spec.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_REPLY}};
    device_spec.stalled_replies = {2};
    sim::add_camera(device_spec);
    sim::raise_signal("bulk_transfer", 2, SIGINT, camera::EP_COMMAND);
    RunResult run = run_tool();
    EXPECT_EQ(sim::calls_of("clear_halt").size(), 2u); // 0x03, then 0x82 held; none after
}

// libusb's Windows backend answers any failed clear-halt with LIBUSB_ERROR_NO_DEVICE. A camera
// that is still there is not taken for gone by it: the shutdown's later failure (CMD_END's lost
// reply) still has its line.
TEST_F(LifecycleTest, ANoDeviceClearOfAPresentCameraHidesNoLaterFailure) {
    camera::DeviceSpec device_spec = camera_spec("f*50");
    device_spec.dropped_replies = {10}; // 6 start-up commands, 4 FFCs, then CMD_END
    sim::add_camera(device_spec);
    sim::inject(on_endpoint("clear_halt", camera::EP_COMMAND, 1, LIBUSB_ERROR_NO_DEVICE, false));
    RunResult run = run_tool();
    std::vector<std::string> err = lines(run.err);
    EXPECT_NE(std::find(err.begin(), err.end(),
                        "shutdown command CMD_END failed: Operation timed out "
                        "(LIBUSB_ERROR_TIMEOUT) (the camera may still be streaming)"),
              err.end())
        << run.err;
    EXPECT_EQ(sim::calls_of("clear_halt").size(), 2u); // 0x82 is still cleared
}

// A camera unplugged while it holds the clear of a stalled read is disconnected, not a camera
// that holds control requests, and its shutdown's failures say nothing more.
TEST_F(LifecycleTest, UnpluggedWhileHoldingTheClearOfAStallIsDisconnected) {
    camera::DeviceSpec device_spec = camera_spec("f*3,stall,f*3");
    device_spec.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_FRAME}};
    sim::add_camera(device_spec);
    sim::inject(on_endpoint("clear_halt", camera::EP_FRAME, 1, LIBUSB_ERROR_NO_DEVICE, true));
    // Gone by the time the held clear returns: the tool's look at the device list finds no camera.
    sim::on_call("get_device_list", 2, [] { sim::camera_at(0)->unplug(); });
    RunResult run = run_tool();
    EXPECT_EQ(lines(run.err),
              (std::vector<std::string>{
                  "device disconnected during the capture, 3 frames saved: Pipe error "
                  "(LIBUSB_ERROR_PIPE)",
                  "run summary: 3 of 45 frames saved in 4 reads (1 failed with "
                  "LIBUSB_ERROR_PIPE); 1 command failed"}))
        << run.err;
}

// A failed read sends the tool to the device list; a camera listed there whose descriptor cannot
// be read is still there, not disconnected (the fuzzer found the capture ended as a disconnection).
TEST_F(LifecycleTest, AnUnreadableDescriptorInTheListIsNoDisconnection) {
    sim::add_camera(camera_spec("f*3,err:IO,f*42"));
    // #1 is discovery's; #2 is the look at the list after the failed read.
    sim::inject({"get_device_descriptor", 2, -1, LIBUSB_ERROR_IO});
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(saved_counters(run.out).size(), promised::FRAMES);
    EXPECT_EQ(run.err.find("disconnected"), std::string::npos) << run.err;
}

// A camera whose last read of the capture fails but which is still there when the tool looks, and
// which is unplugged only as the shutdown begins: the read did not find it gone, and the capture
// says no disconnection (the shutdown's clear says what it met).
TEST_F(LifecycleTest, ACameraUnpluggedAtTheShutdownWasNotGoneAtTheLastFailedRead) {
    sim::add_camera(camera_spec("f*3,(err:IO)*600"));
    sim::on_call("clear_halt", 1, [] { sim::camera_at(0)->unplug(); });
    RunResult run = run_tool();
    const std::vector<sim::Call> transfers = sim::calls_of("bulk_transfer");
    EXPECT_EQ(std::count_if(transfers.begin(), transfers.end(),
                            [](const sim::Call &c) { return c.endpoint == camera::EP_FRAME; }),
              static_cast<long>(promised::READS))
        << "the capture ran to its last read";
    EXPECT_EQ(run.err.find("device disconnected"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("shutdown: cannot clear the halt of endpoint 0x03"), std::string::npos)
        << run.err;
}

// A camera that stalls a start-up packet and holds the clear that recovers it: the command channel
// goes on as ever (the packet once more, its reply), and the shutdown still clears its halts.
TEST_F(LifecycleTest, AHeldClearOfAStalledStartUpPacketIsARecovery) {
    camera::DeviceSpec device_spec = camera_spec("f*3");
    device_spec.stalled_packets = {0};
    device_spec.held_controls = {{camera::HeldControl::Request::ClearHalt, camera::EP_COMMAND}};
    sim::add_camera(device_spec);
    RunResult run = run_tool();
    EXPECT_EQ(run.status, 0);
}

} // namespace
