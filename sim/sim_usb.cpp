// SPDX-License-Identifier: MIT
// The simulated libusb-1.0: the libusb_* functions the tool calls, and nanosleep(), backed by the
// camera model and a simulated clock. See sim_usb.h.
#include "sim_usb.h"
#include "little_endian.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// libusb declares these types opaque; the simulation gives them the little state it needs.
struct libusb_context {
    bool live = true;
};
struct libusb_device {
    int index = 0;
};
struct libusb_device_handle {
    int device = 0;
    bool open = true;
};

namespace sim {

namespace {

struct Slot {
    std::unique_ptr<camera::Camera> camera; // null for another vendor's device
    OtherDevice other;
    std::unique_ptr<libusb_device> device;
};

struct ArmedFault {
    Fault fault;
    int seen = 0;
};

struct Action {
    std::string fn;
    int nth = 0;
    int endpoint = -1;
    std::function<void()> run;
    int seen = 0;
};

struct State {
    uint64_t now = 0;
    std::vector<Slot> slots;
    std::vector<Call> calls;
    std::vector<ArmedFault> faults;
    std::vector<Action> actions;
    std::vector<std::string> misuse;
    std::vector<RaisedSignal> signals;
    std::vector<std::unique_ptr<libusb_context>> contexts;
    std::vector<std::unique_ptr<libusb_device_handle>> handles;
    std::vector<libusb_device **> lists;
    int sleeps = 0;
    int gone_status = LIBUSB_ERROR_NO_DEVICE;
#ifdef _WIN32
    int winusb_configuration = 1; // the one Windows chose when it bound WinUSB
#endif
    int interrupt_nth = 0;
    uint64_t interrupt_after_us = 0;
#ifdef _WIN32
    std::vector<ConsoleHandler> console_handlers; // registered, latest last
    bool ctrl_c_ignored = false; // SetConsoleCtrlHandler(NULL, TRUE), or a new process group's
#endif
};

State &state() {
    static State s;
    return s;
}

bool matches(const std::string &want_fn, int want_endpoint, const std::string &fn, int endpoint) {
    return want_fn == fn && (want_endpoint < 0 || want_endpoint == endpoint);
}

// Counts this call for every action and fault that watches it, runs the actions that are due and
// returns the fault that is due, if any.
const Fault *before_call(const std::string &fn, int endpoint = -1) {
    State &s = state();
    for (size_t i = 0; i < s.actions.size(); i++) {
        Action &a = s.actions[i];
        if (matches(a.fn, a.endpoint, fn, endpoint) && ++a.seen == a.nth)
            a.run(); // may add actions: index, not iterator
    }
    const Fault *due = nullptr;
    for (ArmedFault &armed : s.faults)
        if (matches(armed.fault.fn, armed.fault.endpoint, fn, endpoint) &&
            ++armed.seen == armed.fault.nth && due == nullptr)
            due = &armed.fault;
    return due;
}

// Starts the record of a call; returns its index (the vector may grow before it is finished).
size_t record(const char *fn, int device = -1) {
    State &s = state();
    Call c;
    c.time_us = s.now;
    c.end_us = s.now;
    c.fn = fn;
    c.device = device;
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode))
        c.stdout_bytes = static_cast<int64_t>(out.st_size);
    s.calls.push_back(std::move(c));
    return s.calls.size() - 1;
}

Call &at(size_t index) {
    return state().calls[index];
}

int64_t finish(size_t index, int64_t status, bool injected = false) {
    Call &c = at(index);
    c.status = status;
    c.injected = injected;
    c.end_us = state().now;
    const std::vector<Slot> &slots = state().slots;
    if (c.device >= 0 && static_cast<size_t>(c.device) < slots.size() &&
        slots[static_cast<size_t>(c.device)].camera)
        c.gone = slots[static_cast<size_t>(c.device)].camera->gone();
    return status;
}

void complain(const std::string &what) {
    state().misuse.push_back(what);
}

bool known_context(libusb_context *context) {
    for (const auto &c : state().contexts)
        if (c.get() == context)
            return c->live;
    return false;
}

// The slot of a device pointer handed out by get_device_list, or -1.
int index_of(libusb_device *device) {
    const State &s = state();
    for (size_t i = 0; i < s.slots.size(); i++)
        if (s.slots[i].device.get() == device)
            return static_cast<int>(i);
    return -1;
}

// The slot behind an open handle, or -1 (and a complaint) for a closed or unknown one.
int open_slot(libusb_device_handle *handle, const char *fn) {
    for (const auto &h : state().handles)
        if (h.get() == handle && h->open)
            return h->device;
    complain(std::string(fn) + " on a handle that is not open");
    return -1;
}

// A frame file holds no more of a read than a whole frame: the rest need not be kept.
constexpr int kFrameFileSize = camera::FRAME_SIZE;

namespace le = little_endian;

// set_configuration, claim_interface and clear_halt: one control request each. `answer`, when
// given, is what the backend makes of the device's status (an injected fault is the library's own).
template <typename Op>
int control(const char *fn, libusb_device_handle *handle, int endpoint, int64_t value, Op op,
            int (*answer)(int) = nullptr) {
    int slot = open_slot(handle, fn);
    const Fault *fault = before_call(fn, endpoint);
    size_t index = record(fn, slot);
    at(index).endpoint = endpoint;
    at(index).value = value;
    if (slot < 0)
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
    camera::Camera &cam = *state().slots[static_cast<size_t>(slot)].camera;
    int status = 0;
    const size_t logged = cam.log().size(); // a request the backend answers itself logs nothing
    if (fault == nullptr || fault->reaches_device)
        status = op(cam, state().now);
    if (cam.log().size() > logged && cam.log().back().result == camera::Result::Silence) {
        // A request the camera holds: the kernel waits out its time-out, and usbfs ends the call
        // with the error libusb reports for it then.
        state().now += static_cast<uint64_t>(camera::CONTROL_TIMEOUT_MS) * 1000;
        status = camera::held_control_error();
    }
    if (answer != nullptr)
        status = answer(status);
    if (fault != nullptr)
        status = fault->error;
    if (status == LIBUSB_ERROR_TIMEOUT)
        state().now += CONTROL_TIMEOUT_US; // the kernel waited for the device all that time
    return static_cast<int>(finish(index, status, fault != nullptr));
}

// get_bus_number and get_device_address: one field of where the device sits.
uint8_t device_number(const char *fn, libusb_device *device, uint8_t camera::DeviceSpec::*of_camera,
                      uint8_t OtherDevice::*of_other) {
    int slot = index_of(device);
    size_t index = record(fn, slot);
    if (slot < 0) {
        complain(std::string(fn) + " of an unknown device");
        return static_cast<uint8_t>(finish(index, 0));
    }
    const Slot &s = state().slots[static_cast<size_t>(slot)];
    return static_cast<uint8_t>(
        finish(index, s.camera ? s.camera->device_spec().*of_camera : s.other.*of_other));
}

} // namespace

void reset() {
    State &s = state();
    for (libusb_device **list : s.lists)
        delete[] list;
    s = State{};
}

void isolated(const std::function<void()> &body) {
    State outer = std::move(state());
    state() = State{};
    body();
    reset();
    state() = std::move(outer);
}

camera::Camera &add_camera(camera::DeviceSpec device_spec) {
    State &s = state();
    Slot slot;
    slot.camera = std::make_unique<camera::Camera>(std::move(device_spec));
    slot.device = std::make_unique<libusb_device>();
    slot.device->index = static_cast<int>(s.slots.size());
    s.slots.push_back(std::move(slot));
    return *s.slots.back().camera;
}

void add_other(OtherDevice device) {
    State &s = state();
    Slot slot;
    slot.other = device;
    slot.device = std::make_unique<libusb_device>();
    slot.device->index = static_cast<int>(s.slots.size());
    s.slots.push_back(std::move(slot));
}

void inject(Fault fault) {
    state().faults.push_back(ArmedFault{std::move(fault), 0});
}

void on_call(const std::string &fn, int nth, std::function<void()> action, int endpoint) {
    Action a;
    a.fn = fn;
    a.nth = nth;
    a.endpoint = endpoint;
    a.run = std::move(action);
    state().actions.push_back(std::move(a));
}

void raise_signal(const std::string &fn, int nth, int signal, int endpoint) {
    on_call(
        fn, nth, [signal] { signal_now(signal); }, endpoint);
}

void signal_now(int signal) {
    state().signals.push_back({signal, state().calls.size()});
#ifdef _WIN32
    // What a console sends: Ctrl-C or Ctrl-Break, through the handlers the tool registered.
    console_event(signal == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT);
#else
    raise(signal);
#endif
}

const std::vector<RaisedSignal> &raised_signals() {
    return state().signals;
}

void interrupt_sleep(int nth, uint64_t after_us) {
    state().interrupt_nth = nth;
    state().interrupt_after_us = after_us;
}

const libusb_version &version() {
    // Not a real release, so a test sees that the tool prints what the library reports.
    static const libusb_version v = {1, 0, 99, 7, "", "simulated"};
    return v;
}

void report_gone_as(int error) {
    state().gone_status = error;
}

void advance(uint64_t us) {
    state().now += us;
}

uint64_t now_us() {
    return state().now;
}

const std::vector<Call> &calls() {
    return state().calls;
}

std::vector<Call> calls_of(const std::string &fn) {
    std::vector<Call> out;
    for (const Call &c : state().calls)
        if (c.fn == fn)
            out.push_back(c);
    return out;
}

const std::vector<std::string> &misuse() {
    return state().misuse;
}

int live_contexts() {
    int n = 0;
    for (const auto &c : state().contexts)
        n += c->live ? 1 : 0;
    return n;
}

int live_lists() {
    return static_cast<int>(state().lists.size());
}

int live_handles() {
    int n = 0;
    for (const auto &h : state().handles)
        n += h->open ? 1 : 0;
    return n;
}

camera::Camera *camera_at(int device) {
    State &s = state();
    if (device < 0 || static_cast<size_t>(device) >= s.slots.size())
        return nullptr;
    return s.slots[static_cast<size_t>(device)].camera.get();
}

#ifdef _WIN32
namespace {
int64_t file_size_limit = -1; // per process, as RLIMIT_FSIZE is; not cleared by reset()
std::function<void(int fd)> write_hook;
} // namespace

void limit_file_size(int64_t bytes) {
    file_size_limit = bytes;
}

void on_tool_write(std::function<void(int fd)> hook) {
    write_hook = std::move(hook);
}

void winusb_configuration(int value) {
    state().winusb_configuration = value;
}

const std::vector<ConsoleHandler> &console_handlers() {
    return state().console_handlers;
}

namespace {

struct ConsoleEvent {
    ConsoleHandler handler;
    unsigned long type;
};

DWORD WINAPI console_thread(void *argument) {
    const ConsoleEvent *event = static_cast<const ConsoleEvent *>(argument);
    return event->handler(event->type);
}

} // namespace

bool console_event(unsigned long type) {
    // As Windows does: the handlers run on a thread of their own, the latest registered first,
    // until one returns TRUE. The caller waits for it, so the test stays deterministic.
    if (type == CTRL_C_EVENT && state().ctrl_c_ignored)
        return false; // no handler sees it
    const std::vector<ConsoleHandler> handlers = state().console_handlers;
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        ConsoleEvent event{*it, type};
        HANDLE thread = CreateThread(nullptr, 0, console_thread, &event, 0, nullptr);
        if (thread == nullptr)
            return false;
        WaitForSingleObject(thread, INFINITE);
        DWORD handled = FALSE;
        GetExitCodeThread(thread, &handled);
        CloseHandle(thread);
        if (handled)
            return true;
    }
    return false;
}
#endif

} // namespace sim

using namespace sim;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **context) {
    const Fault *fault = before_call("init");
    size_t index = record("init");
    if (fault != nullptr && fault->error != 0) // success is the plain call
        return static_cast<int>(finish(index, fault->error, true));
    if (context == nullptr) {
        complain("init without a context of its own");
        return static_cast<int>(finish(index, LIBUSB_ERROR_INVALID_PARAM));
    }
    state().contexts.push_back(std::make_unique<libusb_context>());
    *context = state().contexts.back().get();
    return static_cast<int>(finish(index, 0));
}

void LIBUSB_CALL libusb_exit(libusb_context *context) {
    size_t index = record("exit");
    if (!known_context(context))
        complain("exit of a context that is not live");
    else
        for (auto &c : state().contexts)
            if (c.get() == context)
                c->live = false;
    finish(index, 0);
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *context, libusb_device ***list) {
    const Fault *fault = before_call("get_device_list");
    size_t index = record("get_device_list");
    if (!known_context(context))
        complain("get_device_list on a context that is not live");
    if (fault != nullptr && fault->error < 0)
        return finish(index, fault->error, true); // the list is left as it was
    State &s = state();
    std::vector<size_t> present; // a vanished device is no longer enumerated
    for (size_t i = 0; i < s.slots.size(); i++)
        if (!s.slots[i].camera || !s.slots[i].camera->gone())
            present.push_back(i);
    size_t listed = present.size();
    if (fault != nullptr && static_cast<size_t>(fault->error) < listed)
        listed = static_cast<size_t>(fault->error); // devices missed by the enumeration
    auto *devices = new libusb_device *[listed + 1];
    for (size_t i = 0; i < listed; i++) {
        devices[i] = s.slots[present[i]].device.get();
        at(index).data.push_back(static_cast<uint8_t>(present[i]));
    }
    devices[listed] = nullptr;
    s.lists.push_back(devices);
    *list = devices;
    return finish(index, static_cast<int64_t>(listed), fault != nullptr);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
    size_t index = record("free_device_list");
    at(index).value = unref_devices;
    auto &lists = state().lists;
    bool found = false;
    for (size_t i = 0; i < lists.size() && !found; i++) {
        if (lists[i] == list) {
            delete[] list;
            lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(i));
            found = true;
        }
    }
    if (!found)
        complain("free_device_list of a list that is not live");
    if (unref_devices == 0)
        complain("free_device_list keeps a reference to every device: they leak");
    finish(index, 0);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *device,
                                             struct libusb_device_descriptor *descriptor) {
    int slot = index_of(device);
    const Fault *fault = before_call("get_device_descriptor");
    size_t index = record("get_device_descriptor", slot);
    if (slot < 0) {
        complain("get_device_descriptor of an unknown device");
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
    }
    const Slot &s = state().slots[static_cast<size_t>(slot)];
    // Filled even when a fault is injected: only the status may tell the caller it is not valid.
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = s.camera ? s.camera->device_spec().vendor : s.other.vendor;
    descriptor->idProduct = s.camera ? s.camera->device_spec().product : s.other.product;
    descriptor->bNumConfigurations = s.camera ? 2 : 1;
    if (fault != nullptr)
        return static_cast<int>(finish(index, fault->error, true));
    return static_cast<int>(finish(index, 0));
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *device) {
    return device_number("get_bus_number", device, &camera::DeviceSpec::bus, &OtherDevice::bus);
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *device) {
    return device_number("get_device_address", device, &camera::DeviceSpec::address,
                         &OtherDevice::address);
}

int LIBUSB_CALL libusb_open(libusb_device *device, libusb_device_handle **handle) {
    int slot = index_of(device);
    const Fault *fault = before_call("open");
    if (fault != nullptr && fault->error == 0)
        fault = nullptr; // only the device can let itself be opened
    size_t index = record("open", slot);
    if (slot < 0) {
        complain("open of an unknown device");
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
    }
    State &s = state();
    camera::Camera *cam = s.slots[static_cast<size_t>(slot)].camera.get();
    int status = LIBUSB_ERROR_ACCESS; // another vendor's device is not ours to open
    if (cam != nullptr && (fault == nullptr || fault->reaches_device))
        status = cam->open(s.now);
    bool injected = fault != nullptr;
    if (injected)
        status = fault->error;
    if (status == 0) {
        s.handles.push_back(std::make_unique<libusb_device_handle>());
        s.handles.back()->device = slot;
        *handle = s.handles.back().get();
    }
    return static_cast<int>(finish(index, status, injected)); // on failure *handle is untouched
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
    int slot = open_slot(handle, "close");
    size_t index = record("close", slot);
    if (slot >= 0) {
        handle->open = false;
        state().slots[static_cast<size_t>(slot)].camera->close(state().now);
    }
    finish(index, 0);
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *handle, int configuration) {
#ifdef _WIN32
    // libusb's WinUSB backend never sends SET_CONFIGURATION: it claims an interface for the
    // request (which fails for a removed device: NOT_FOUND), then completes a request for the
    // active configuration at once and refuses any other with NOT_SUPPORTED. The camera sees none.
    const int active = state().winusb_configuration;
    return control("set_configuration", handle, -1, configuration,
                   [configuration, active](camera::Camera &cam, uint64_t) -> int {
                       if (cam.gone())
                           return LIBUSB_ERROR_NOT_FOUND;
                       return configuration == active ? 0 : LIBUSB_ERROR_NOT_SUPPORTED;
                   });
#else
    return control("set_configuration", handle, -1, configuration,
                   [configuration](camera::Camera &cam, uint64_t now) {
                       return cam.set_configuration(now, configuration);
                   });
#endif
}

#ifdef _WIN32
// libusb's WinUSB backend answers from what the hub said at enumeration, asking the device nothing.
int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *handle, int *configuration) {
    int slot = open_slot(handle, "get_configuration");
    const Fault *fault = before_call("get_configuration");
    size_t index = record("get_configuration", slot);
    if (slot < 0)
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
    if (fault != nullptr)
        return static_cast<int>(finish(index, fault->error, true));
    *configuration = state().winusb_configuration;
    at(index).value = *configuration;
    return static_cast<int>(finish(index, 0));
}
#endif

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int number) {
    return control(
        "claim_interface", handle, -1, number,
        [number](camera::Camera &cam, uint64_t now) { return cam.claim_interface(now, number); });
}

#ifdef _WIN32
// libusb's WinUSB backend answers any failure of WinUsb_ResetPipe with NO_DEVICE, whatever the
// device did (refused the request, held it, or went); NOT_FOUND (an endpoint of no claimed
// interface) is its own, found before the call.
static int reset_pipe_answer(int status) {
    return status == 0 || status == LIBUSB_ERROR_NOT_FOUND ? status : LIBUSB_ERROR_NO_DEVICE;
}
#endif

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint) {
    return control(
        "clear_halt", handle, endpoint, 0,
        [endpoint](camera::Camera &cam, uint64_t now) { return cam.clear_halt(now, endpoint); },
#ifdef _WIN32
        reset_pipe_answer);
#else
        nullptr);
#endif
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
    int slot = open_slot(handle, "get_device");
    return slot < 0 ? nullptr : state().slots[static_cast<size_t>(slot)].device.get();
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *handle, int interface_number) {
    int slot = open_slot(handle, "kernel_driver_active");
    size_t index = record("kernel_driver_active", slot);
    at(index).value = interface_number;
    if (slot < 0)
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
#ifdef _WIN32
    // libusb's Windows backends have no such call: its core answers NOT_SUPPORTED, for a removed
    // device too (NO_DEVICE only for one that hotplug marked detached: 1.0.26 has no hotplug on
    // Windows).
    return static_cast<int>(finish(index, LIBUSB_ERROR_NOT_SUPPORTED));
#else
    camera::Camera &cam = *state().slots[static_cast<size_t>(slot)].camera;
    if (cam.gone())
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
    // As on Linux: 1 for a kernel driver, 0 for none or for a program that claimed it (usbfs).
    std::string driver = cam.driver(interface_number);
    return static_cast<int>(finish(index, !driver.empty() && driver != "usbfs" ? 1 : 0));
#endif
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *transferred,
                                     unsigned int timeout) {
    int slot = open_slot(handle, "bulk_transfer");
    const Fault *fault = before_call("bulk_transfer", endpoint);
    size_t index = record("bulk_transfer", slot);
    State &s = state();
    {
        Call &c = at(index);
        c.endpoint = endpoint;
        c.value = length;
        c.timeout_ms = timeout;
    }
    if (transferred != nullptr)
        *transferred = 0;
    if (slot < 0)
        return static_cast<int>(finish(index, LIBUSB_ERROR_NO_DEVICE));
    if (length < 0 || (length > 0 && data == nullptr)) {
        complain("bulk_transfer with a bad buffer");
        return static_cast<int>(finish(index, LIBUSB_ERROR_INVALID_PARAM));
    }
    bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (!in)
        at(index).data.assign(data, data + length);

    camera::Camera &cam = *s.slots[static_cast<size_t>(slot)].camera;
    int status = 0;
    int moved = 0;
    bool waited = false; // the device left the transfer to run into its time-out
    if (fault == nullptr || fault->reaches_device) {
        camera::Transfer t = in ? cam.in(s.now, endpoint, data, static_cast<size_t>(length))
                                : cam.out(s.now, endpoint, data, static_cast<size_t>(length));
        if (t.delay_us > 0 && timeout > 0 && t.delay_us >= uint64_t{timeout} * 1000) {
            t.result = camera::Result::Silence; // the host gave up before the camera answered
            t.length = 0;
        } else {
            s.now += t.delay_us;
        }
        moved = static_cast<int>(t.length);
        switch (t.result) {
        case camera::Result::Done:
            break;
        case camera::Result::Silence:
            status = LIBUSB_ERROR_TIMEOUT;
            waited = true;
            break;
        case camera::Result::Stall:
            status = LIBUSB_ERROR_PIPE;
            break;
        case camera::Result::Gone:
            status = s.gone_status;
            break;
        case camera::Result::Error:
            status = t.error;
            break;
        }
    }
    if (fault != nullptr) {
        if (in && !fault->reaches_device)
            for (int i = 0; i < fault->transferred && i < length; i++)
                data[i] = 0xEE; // bytes from nowhere: no device sent them
        status = fault->error;
        moved = fault->transferred < length ? fault->transferred : length;
        waited = waited || status == LIBUSB_ERROR_TIMEOUT;
    }
    if (waited) {
        if (timeout == 0)
            complain("bulk_transfer without a time-out on a silent endpoint never returns");
        s.now += static_cast<uint64_t>(timeout) * 1000;
    }
    if (transferred != nullptr)
        *transferred = moved;

    Call &c = at(index);
    c.transferred = moved;
    if (in && status == 0 && moved >= 8 && le::get32(data) == camera::MAGIC) {
        c.has_cnt = true;
        c.cnt = le::get32(data + 4);
        c.data.assign(data, data + (moved < kFrameFileSize ? moved : kFrameFileSize));
    }
    return static_cast<int>(finish(index, status, fault != nullptr));
}

const char *LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    default:
        return "**UNKNOWN**";
    }
}

const char *LIBUSB_CALL libusb_strerror(int code) {
    switch (code) {
    case LIBUSB_SUCCESS:
        return "Success";
    case LIBUSB_ERROR_IO:
        return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
        return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
        return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
        return "Entity not found";
    case LIBUSB_ERROR_BUSY:
        return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
        return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
        return "Overflow";
    case LIBUSB_ERROR_PIPE:
        return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
        return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
        return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "Operation not supported or unimplemented on this platform";
    default:
        return "Other error";
    }
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
    return &sim::version();
}

namespace {

// One pause of the tool, nanosleep() on POSIX and Sleep() on Windows: the clock advances at once.
// Recorded as "nanosleep" on both, so that one suite reads both. Returns the time left when the
// test cut this pause short (interrupt_sleep), 0 when it ran in full.
uint64_t simulated_pause(uint64_t us) {
    State &s = state();
    before_call("nanosleep"); // actions only: a pause does not fail
    size_t index = record("nanosleep");
    at(index).value = static_cast<int64_t>(us);
    if (++s.sleeps == s.interrupt_nth && s.interrupt_after_us < us) {
        s.now += s.interrupt_after_us;
        finish(index, -1);
        return us - s.interrupt_after_us;
    }
    s.now += us;
    finish(index, 0);
    return 0;
}

} // namespace

#ifdef _WIN32
// The tool calls Sleep() and SetConsoleCtrlHandler() through the import table: the linker takes
// these import slots instead of kernel32's, for every caller in the test executable.
static void WINAPI simulated_sleep(DWORD ms) {
    simulated_pause(static_cast<uint64_t>(ms) * 1000); // Sleep cannot be cut short
}

// Not recorded among the calls: the tool registers its handler before each run, and the runs'
// call sequences are the same on both platforms. console_handlers() shows what is registered.
static BOOL WINAPI simulated_set_console_ctrl_handler(PHANDLER_ROUTINE handler, BOOL add) {
    std::vector<ConsoleHandler> &handlers = state().console_handlers;
    if (handler == nullptr) { // Ctrl-C ignored (TRUE) or turned back on (FALSE), for the process
        state().ctrl_c_ignored = add != FALSE;
        return TRUE;
    }
    if (add) {
        handlers.push_back(handler);
        return TRUE;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if (*it == handler) {
            handlers.erase(std::next(it).base());
            return TRUE;
        }
    return FALSE;
}

// The C runtime's _write() as the tool calls it (the runtime's own calls do not come here): past
// the file size limit a write is cut short, and one that starts there fails with EFBIG.
static int __cdecl limited_write(int fd, const void *data, unsigned int size) {
    using Write = int(__cdecl *)(int, const void *, unsigned int);
    static const Write real = reinterpret_cast<Write>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_write")));
    if (write_hook)
        write_hook(fd);
    if (file_size_limit >= 0) {
        int64_t at = _telli64(fd);
        if (at >= file_size_limit) {
            errno = EFBIG;
            return -1;
        }
        if (at + size > file_size_limit)
            size = static_cast<unsigned int>(file_size_limit - at);
    }
    return real(fd, data, size);
}

// The tool's clock: the simulated one, in milliseconds.
static ULONGLONG WINAPI simulated_tick_count() {
    return state().now / 1000;
}

using SleepFunction = void(WINAPI *)(DWORD);
SleepFunction __imp_Sleep = simulated_sleep;
using TickCountFunction = ULONGLONG(WINAPI *)();
TickCountFunction __imp_GetTickCount64 = simulated_tick_count;
using SetConsoleCtrlHandlerFunction = BOOL(WINAPI *)(PHANDLER_ROUTINE, BOOL);
SetConsoleCtrlHandlerFunction __imp_SetConsoleCtrlHandler = simulated_set_console_ctrl_handler;
using WriteFunction = int(__cdecl *)(int, const void *, unsigned int);
WriteFunction __imp__write = limited_write;
#else
// Overrides libc's for the whole test executable: a pause advances the simulated clock at once.
int nanosleep(const struct timespec *request, struct timespec *remaining) {
    if (request == nullptr || request->tv_sec < 0 || request->tv_nsec < 0 ||
        request->tv_nsec >= 1000000000L) {
        errno = EINVAL;
        return -1;
    }
    uint64_t us = static_cast<uint64_t>(request->tv_sec) * 1000000 +
                  (static_cast<uint64_t>(request->tv_nsec) + 999) / 1000;
    uint64_t left = simulated_pause(us);
    if (left == 0)
        return 0;
    if (remaining != nullptr) {
        remaining->tv_sec = static_cast<time_t>(left / 1000000);
        remaining->tv_nsec = static_cast<long>(left % 1000000) * 1000;
    }
    errno = EINTR;
    return -1;
}

// The tool's clock (CLOCK_BOOTTIME) is the simulated one. Every other clock stays real: the test
// framework and the benchmarks time themselves with CLOCK_MONOTONIC and the wall clock.
int clock_gettime(clockid_t clock, struct timespec *now) {
    using Real = int (*)(clockid_t, struct timespec *);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (clock != CLOCK_BOOTTIME)
        return real(clock, now);
    uint64_t us = state().now;
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return 0;
}
#endif

} // extern "C"
