// SPDX-License-Identifier: MIT
// A simulated libusb-1.0 for whole-run tests of the tool, linked in place of the real library.
//
// It defines every libusb_* function the tool calls, routes them to camera::Camera instances (and
// to plain devices of other vendors), and keeps a simulated clock in microseconds: a transfer that
// the device leaves unanswered costs exactly its time-out (a control request the camera holds, the
// Linux kernel's 5 s, then LIBUSB_ERROR_OTHER as libusb on Linux reports it), and the tool's pause
// (nanosleep() on POSIX, Sleep() on Windows, both taken over by this library and recorded as
// "nanosleep") advances the clock at once instead of sleeping; the tool's clock (CLOCK_BOOTTIME
// through clock_gettime() on POSIX, GetTickCount64() on Windows, taken over too) reads it. Every
// call is recorded with the clock at its start and end, so tests can check what was sent, in which
// order and when. Built for Windows, it answers libusb_set_configuration() as libusb's WinUSB
// backend does, without the camera (winusb_configuration()).
//
// Faults the device model does not produce itself are injected per call: "the 7th bulk_transfer
// returns LIBUSB_ERROR_IO with 12 bytes transferred". Actions run before a given call, so a test
// can change the world mid-run (unplug, a file size limit) at an exact point.
//
// The state is global, as a C library's is: call reset() before each run. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libusb.h>

#include "camera_model.h"

namespace sim {

// A listed device that is not the camera. It refuses to open, as a device of another user would.
struct OtherDevice {
    uint16_t vendor = 0x046D;
    uint16_t product = 0xC31C;
    uint8_t bus = 1;
    uint8_t address = 9;
};

// One call made into the simulated library.
struct Call {
    uint64_t time_us = 0;    // simulated clock when the call was made
    uint64_t end_us = 0;     // and when it returned
    std::string fn;          // libusb function without its prefix ("bulk_transfer"), or "nanosleep"
    int device = -1;         // index of the addressed device, in the order added; -1 for none
    int endpoint = -1;       // bulk_transfer, clear_halt
    int64_t value = 0;       // configuration, interface, requested length, requested pause (µs)
    unsigned timeout_ms = 0; // bulk_transfer
    // bulk_transfer OUT: the bytes handed over; IN that delivered a frame (has_cnt): the bytes
    // delivered, up to the 38,456 a frame file holds.
    std::vector<uint8_t> data;
    // get_device_list: the indices of the devices listed, one byte each.
    int64_t status = 0;   // return value (the count for get_device_list; -1 for nanosleep)
    int transferred = 0;  // bulk_transfer: bytes reported to the caller
    bool has_cnt = false; // a frame read that delivered a frame: its counter
    uint32_t cnt = 0;
    bool injected = false; // the status came from an injected fault
    bool gone = false;     // the addressed camera had vanished (unplugged) when the call returned
    // Bytes on standard output when the call was made, when that is a regular file (a test
    // capturing it); -1 otherwise. Shows whether a line was flushed before the tool went on.
    int64_t stdout_bytes = -1;
};

// A fault planted in the nth call of one libusb function.
struct Fault {
    std::string fn;              // "init", "get_device_list", "get_device_descriptor", "open",
                                 // "set_configuration", "claim_interface", "bulk_transfer",
                                 // "clear_halt" (and on Windows "get_configuration")
    int nth = 1;                 // 1-based, counting only the calls that match fn and endpoint
    int endpoint = -1;           // bulk_transfer, clear_halt: count calls on this endpoint only
    int error = LIBUSB_ERROR_IO; // what the call returns; for get_device_list a count of 0 or
                                 // more lists only that many of the devices; 0 for init and
                                 // open is no fault
    int transferred = 0;         // bulk_transfer: bytes reported as moved
    bool reaches_device = false; // the device sees the call and its result is then replaced (a
                                 // packet that went out, a reply taken off the endpoint)
};

// Clears everything: no devices, clock at 0, no calls, faults, actions or misuse.
void reset();

// Runs `body` in a world of its own, empty as after reset(), and then puts the current one back as
// it was: a second run of the tool from an on_call() action, at an exact point of the first (two
// runs on one output directory), records its calls apart from the first's.
void isolated(const std::function<void()> &body);

// Devices are listed in the order added; the returned reference stays valid until reset().
camera::Camera &add_camera(camera::DeviceSpec device_spec);
void add_other(OtherDevice device);

void inject(Fault fault);
// Runs `action` right before the nth call of `fn` (counted as for faults; "nanosleep" counts the
// pauses) is handled.
void on_call(const std::string &fn, int nth, std::function<void()> action, int endpoint = -1);
// A signal raised in the process right before the nth call of `fn` is handled (as for on_call).
struct RaisedSignal {
    int signal = 0;
    size_t before_call = 0; // index in calls() of the first call made after it
};
void raise_signal(const std::string &fn, int nth, int signal, int endpoint = -1);
// Raises `signal` now, and records it as raise_signal() does.
void signal_now(int signal);
const std::vector<RaisedSignal> &raised_signals();

// The nth nanosleep() returns -1 with errno EINTR after `after_us`, the time left in *rem. (POSIX:
// Windows' Sleep() cannot be cut short.)
void interrupt_sleep(int nth, uint64_t after_us);
// What libusb_get_version() reports.
const libusb_version &version();

// What a transfer to a device that vanished returns: LIBUSB_ERROR_NO_DEVICE (the default, as on
// Linux), or LIBUSB_ERROR_IO or LIBUSB_ERROR_PIPE, as libusb's Windows backend reports a transfer
// submitted to a removed device. A vanished device is no longer listed either way. reset() puts
// the default back.
void report_gone_as(int error);

// A control request (set_configuration, claim_interface, clear_halt) that times out costs this
// long, as the kernel's time-out for each on Linux (USB_CTRL_SET_TIMEOUT).
constexpr uint64_t CONTROL_TIMEOUT_US = 5000000;

// Time passes outside any call: the process was stopped, or the machine suspended.
void advance(uint64_t us);

uint64_t now_us();
const std::vector<Call> &calls();
std::vector<Call> calls_of(const std::string &fn);
// Ways the caller broke libusb's rules (a handle used after close, a list freed twice, ...).
const std::vector<std::string> &misuse();

// What is still held at the moment: contexts not exited, lists not freed, handles not closed.
int live_contexts();
int live_lists();
int live_handles();

// The device behind index `device` (as in Call::device), or nullptr when it is not a camera.
camera::Camera *camera_at(int device);

#ifdef _WIN32
// Windows' console control handlers: SetConsoleCtrlHandler() in the test executable registers them
// here (recorded as "set_console_ctrl_handler", value 1 to add, 0 to remove), never with the real
// console. console_event(CTRL_C_EVENT) or (CTRL_BREAK_EVENT) delivers an event as Windows does:
// on a new thread, latest handler first, until one returns TRUE; it waits for that thread and
// returns whether a handler took the event. From an on_call() action it lands at an exact point of
// the run. SetConsoleCtrlHandler(NULL, TRUE) makes Ctrl-C reach no handler, as a process started in
// a new process group inherits it, until SetConsoleCtrlHandler(NULL, FALSE). The list and that
// state survive until reset().
using ConsoleHandler = int(__stdcall *)(unsigned long);
const std::vector<ConsoleHandler> &console_handlers();
bool console_event(unsigned long type);

// libusb's WinUSB backend: the configuration Windows chose when it bound WinUSB (that of the first
// configuration descriptor), which libusb takes as the active one. libusb_set_configuration() to it
// succeeds and to any other fails with LIBUSB_ERROR_NOT_SUPPORTED, both without reaching the
// camera; libusb_get_configuration() answers it. reset() puts 1 back.
void winusb_configuration(int value);

// A full disk, as RLIMIT_FSIZE gives it on POSIX: the tool's _write() calls (the C runtime's import
// slot taken over, as kernel32's Sleep is) write no file beyond `bytes`; a write that would is cut
// short, one that starts at the limit fails with EFBIG. -1 lifts the limit; reset() leaves it as it
// is.
void limit_file_size(int64_t bytes);
// Runs `hook` before each _write() of the tool (standard output and error included), as
// -Wl,--wrap=write lets a POSIX test do; an empty hook ends it.
void on_tool_write(std::function<void(int fd)> hook);
#endif

} // namespace sim
