// SPDX-License-Identifier: MIT
// usb_emulator: runs a command against emulated USB cameras (vendor 0x833C). The cameras live in a
// umockdev testbed; the command runs unmodified under umockdev's preload library, so the real
// libusb finds the cameras in the testbed's sysfs and talks to their usbfs nodes, whose ioctls
// this process answers from the camera model.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <getopt.h>
#include <glib-unix.h>
#include <libusb.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "camera_options.h"
#include "recorded_camera.h"
#include "usbfs_camera.h"

namespace {

// Status 125 is reserved for the emulator's own failures, so a command that itself exits 1 stays
// distinguishable; 126 and 127 come only from exec_child when execvpe fails.
constexpr int EXIT_EMULATOR_FAILED = 125; // as env(1) and timeout(1) do
constexpr int EXIT_CANNOT_EXECUTE = 126;
constexpr int EXIT_NOT_FOUND = 127;
// The extra device is given only this vendor ID on an otherwise default DeviceSpec, so no camera
// option or refusal reaches it.
constexpr uint16_t OTHER_VENDOR = 0x1d6b; // a device the tool must walk past
// The same name serves twice: enter_mock_environment checks and extends the emulator's own
// LD_PRELOAD with it, and run() checks and sets it in the command's environment.
constexpr char PRELOAD_LIBRARY[] = "libumockdev-preload.so.0";

// The camera, fault and script sections come from the shared camera option code, so this text only
// adds the options that the take lambda in parse_options handles.
void print_usage() {
    printf("usage: usb_emulator [OPTION]... [--] COMMAND [ARGUMENT]...\n"
           "\n"
           "Runs COMMAND against emulated USB cameras (vendor 833c) and exits with its status.\n"
           "COMMAND runs unmodified, with the system's libusb, under umockdev's preload library\n"
           "(LD_PRELOAD=libumockdev-preload.so.0, UMOCKDEV_DIR=<testbed>). It inherits standard\n"
           "input, output and error.\n"
           "\n"
           "Cameras:\n"
           "  -n, --devices=N            cameras to attach (default 1; 0 for none)\n"
           "      --other-device         also attach a device of another vendor (%04x), listed\n"
           "                             before the cameras\n",
           OTHER_VENDOR);
    fputs(camera::STREAM_OPTIONS_HELP, stdout);
    fputs("      --refuse-open=K[:ERR]  camera K (1 = the first libusb lists) cannot be opened:\n"
          "                             ERR is ACCESS (node mode 000; default) or NO_DEVICE (no\n"
          "                             node). As root, COMMAND runs without CAP_DAC_OVERRIDE and\n"
          "                             CAP_DAC_READ_SEARCH so that the mode holds.\n",
          stdout);
    fputs(camera::FAULT_OPTIONS_HELP, stdout);
    fputs("      --busy-interface=DRIVER  interface 0 is held by DRIVER (\"usbfs\": another\n"
          "                             program): the claim fails with EBUSY, every transfer\n"
          "                             with an I/O error, and USBDEVFS_GETDRIVER names DRIVER\n"
          "\n",
          stdout);
    camera::print_script_help(stdout, "usbfs carries IO, PIPE, OVERFLOW, NO_DEVICE, NO_MEM and\n"
                                      "TIMEOUT (= quiet); any other name arrives as IO");
    fputs(
        "\n"
        "Run:\n"
        "  -l, --log=FILE             write every call the cameras saw, with its time (ms since\n"
        "                             the emulator started), reaps and discards included\n"
        "      --file-size-limit=N    RLIMIT_FSIZE of COMMAND in bytes, SIGXFSZ at its default\n"
        "      --signal-at=SIG:CALL:N[:EP]\n"
        "                             send signal SIG (INT, TERM, HUP or a number) to COMMAND\n"
        "                             while it waits in its Nth CALL (bulk_transfer,\n"
        "                             set_configuration or clear_halt) on endpoint EP (any when\n"
        "                             left out) that a camera sees: a stop request at an exact\n"
        "                             point (scripts/replay puts a recorded Ctrl-C there)\n"
        "  -h, --help                 this text\n"
        "\n"
        "Measuring (for the benchmarks only; no test needs these):\n"
        "      --cpu                  print the CPU time of COMMAND and of the emulator at the "
        "end\n"
        "                             (standard error, and the log)\n"
        "      --no-fifo              leave the device nodes plain files: libusb then polls them\n"
        "                             without pause (to measure what the FIFOs save)\n"
        "\n"
        "Exit status: COMMAND's; 128+N when it died of signal N; 125 when the emulator failed;\n"
        "126 when COMMAND could not be run, 127 when it was not found.\n",
        stdout);
}

struct Options {
    int devices = 1;
    bool other_device = false;
    camera::DeviceSpec camera; // what the camera options describe, shared by every camera
    std::vector<std::pair<int, int>> refused; // camera number, libusb error
    std::string interface_driver;
    // Stays -1 unless --file-size-limit is given; exec_child sets RLIMIT_FSIZE only for values of
    // 0 or more.
    long long file_size_limit = -1;
    SignalAt signal_at;
    std::string log;
    bool cpu = false;
    bool fifo = true;
    // Built from argv after the options and ended with a nullptr, because execvpe needs a
    // null-terminated array.
    std::vector<char *> command;
};

// Parses K[:ERR]. For example, "3" gives {3, LIBUSB_ERROR_ACCESS} and "2:NO_DEVICE" gives {2,
// LIBUSB_ERROR_NO_DEVICE}. K must lie in 1..64 here, and parse_options checks it against --devices
// only after every option has been read. When error_named yields 0 for the name, the option is
// rejected.
bool parse_refusal(const std::string &text, std::pair<int, int> &refusal) {
    size_t colon = text.find(':');
    long long number = 0;
    if (!camera::parse_number(text.substr(0, colon).c_str(), 1, 64, number))
        return false;
    refusal.first = static_cast<int>(number);
    refusal.second = LIBUSB_ERROR_ACCESS;
    if (colon != std::string::npos)
        refusal.second = camera::error_named(text.substr(colon + 1),
                                             {LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NO_DEVICE});
    return refusal.second != 0;
}

// SIG:CALL:N[:EP], as --signal-at takes it.
bool parse_signal_at(const std::string &text, SignalAt &at) {
    // Splits on every colon and keeps empty fields. "INT:bulk_transfer:3:0x81" gives four parts,
    // while "INT::3" gives three with an empty CALL, which the call check below rejects.
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4)
        return false;
    const std::pair<const char *, int> names[] = {
        {"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    long long number = 0;
    // A symbolic name is tried first; only when none matches is the field read as a number in
    // 1..SIGRTMAX, so "2" and "INT" end the same way.
    at.signal = 0;
    for (const auto &name : names)
        if (parts[0] == name.first)
            at.signal = name.second;
    if (at.signal == 0 && camera::parse_number(parts[0].c_str(), 1, SIGRTMAX, number))
        at.signal = static_cast<int>(number);
    at.call = parts[1];
    if (at.signal == 0 ||
        (at.call != "bulk_transfer" && at.call != "set_configuration" && at.call != "clear_halt") ||
        !camera::parse_number(parts[2].c_str(), 1, 1000000, number))
        return false;
    at.nth = static_cast<int>(number);
    // Without EP, at.endpoint is left as it was; count_call treats -1 as matching any endpoint.
    if (parts.size() == 4) {
        char *end = nullptr;
        // Base 0 accepts "0x81", "0201" and "129" for the same endpoint; the empty check is needed
        // because strtol on "" succeeds with 0.
        long endpoint = strtol(parts[3].c_str(), &end, 0);
        if (parts[3].empty() || *end != '\0' || endpoint < 0 || endpoint > 0xFF)
            return false;
        at.endpoint = static_cast<int>(endpoint);
    }
    return true;
}

// --replay: a recording, or the camera options trace_compare --camera wrote for one.
bool read_replay(const std::string &path, camera::DeviceSpec &device_spec, std::string &error) {
    // Only the first two bytes are examined: a leading '#' or "--" selects the options-file
    // reader. A shorter or unreadable file falls through to read_recorded_camera, which reports
    // its own error.
    char start[2] = {};
    FILE *f = fopen(path.c_str(), "re");
    if (f != nullptr) {
        size_t n = fread(start, 1, sizeof start, f);
        fclose(f);
        if (n == 2 && (start[0] == '#' || (start[0] == '-' && start[1] == '-')))
            return camera::read_options_file(path, device_spec, error);
    }
    return trace::read_recorded_camera(path, device_spec, error);
}

int parse_options(int argc, char *argv[], Options &options) {
    // Installed before parsing, so a --replay option met during parse_front_end_options already
    // goes through read_replay.
    camera::replay_reader = read_replay;
    enum {
        OPT_OTHER = 256,
        OPT_REFUSE_OPEN,
        OPT_BUSY,
        OPT_FSIZE,
        OPT_CPU,
        OPT_NO_FIFO,
        OPT_SIGNAL_AT,
    };
    // Returning NotMine for codes it does not know lets the shared parser handle the camera
    // options; Bad makes the parse fail.
    auto take = [&options](int code, const char *optarg) {
        std::string arg = optarg != nullptr ? optarg : "";
        long long number = 0;
        bool ok = true;
        switch (code) {
        case 'n':
            // Allows 0 to 32 cameras; 0 still runs the command, with at most the other vendor's
            // device attached.
            ok = camera::parse_number(optarg, 0, 32, number);
            options.devices = static_cast<int>(number);
            break;
        case OPT_OTHER:
            options.other_device = true;
            break;
        case OPT_REFUSE_OPEN: {
            std::pair<int, int> refusal;
            ok = parse_refusal(arg, refusal);
            options.refused.push_back(refusal);
            break;
        }
        case OPT_BUSY:
            // The name must be non-empty and under 256 bytes.
            ok = !arg.empty() && arg.size() < 256;
            options.interface_driver = arg;
            break;
        case 'l':
            options.log = arg;
            break;
        case OPT_FSIZE:
            ok = camera::parse_number(optarg, 0, 1LL << 40, options.file_size_limit);
            break;
        case OPT_CPU:
            options.cpu = true;
            break;
        case OPT_NO_FIFO:
            options.fifo = false;
            break;
        case OPT_SIGNAL_AT:
            ok = parse_signal_at(arg, options.signal_at);
            break;
        default:
            return camera::Parsed::NotMine;
        }
        return ok ? camera::Parsed::Ok : camera::Parsed::Bad;
    };
    const camera::FrontEnd front_end = {
        "usb_emulator",
        {
            {"devices", required_argument, nullptr, 'n'},
            {"other-device", no_argument, nullptr, OPT_OTHER},
            {"refuse-open", required_argument, nullptr, OPT_REFUSE_OPEN},
            {"busy-interface", required_argument, nullptr, OPT_BUSY},
            {"log", required_argument, nullptr, 'l'},
            {"file-size-limit", required_argument, nullptr, OPT_FSIZE},
            {"cpu", no_argument, nullptr, OPT_CPU},
            {"no-fifo", no_argument, nullptr, OPT_NO_FIFO},
            {"signal-at", required_argument, nullptr, OPT_SIGNAL_AT},
        },
        "n:l:",
        take,
        print_usage};
    // A non-negative result means parsing ended the run, for example after --help or a bad option:
    // 0 exits successfully, and anything else is reported as 125. A negative result means carry
    // on.
    int parsed = camera::parse_front_end_options(argc, argv, front_end, options.camera);
    if (parsed >= 0)
        return parsed == 0 ? 0 : EXIT_EMULATOR_FAILED;
    // This check waits until all options are read, because -n may follow --refuse-open on the
    // command line.
    for (const auto &refusal : options.refused) {
        if (refusal.first > options.devices) {
            fprintf(stderr, "usb_emulator: --refuse-open=%d: there are only %d cameras\n",
                    refusal.first, options.devices);
            return EXIT_EMULATOR_FAILED;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "usb_emulator: no command given; try --help\n");
        return EXIT_EMULATOR_FAILED;
    }
    options.command.assign(argv + optind, argv + argc);
    options.command.push_back(nullptr);
    // -1 tells main to continue; any other value is the exit status.
    return -1;
}

// Each camera starts from the shared spec and gets the busy-interface driver. If --refuse-open
// names the same camera twice, the last one wins because the loop keeps overwriting.
camera::DeviceSpec camera_spec(const Options &options, int number) {
    camera::DeviceSpec device_spec = options.camera;
    device_spec.interface_driver = options.interface_driver;
    for (const auto &refusal : options.refused)
        if (refusal.first == number)
            device_spec.open_error = refusal.second;
    return device_spec;
}

// As root the child would open a mode-000 node all the same: take away the two capabilities
// that let it, for good (bounding set too, or the exec would hand them back).
void drop_file_access_override() {
    // The bounding-set drops come first: once a capability is out of the bounding set, exec cannot
    // give it back to the permitted set, even for root.
    prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // If capget fails, only the bounding-set and ambient changes take effect.
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    // Both capabilities are numbered below 32, so clearing them in the first 32-bit word is
    // enough.
    uint32_t keep = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    data[0].effective &= keep;
    data[0].permitted &= keep;
    data[0].inheritable &= keep;
    syscall(SYS_capset, &header, data);
}

// Everything the child needs is prepared before fork, so exec_child does no allocation.
struct Child {
    char **argv;
    char **envp;
    long long file_size_limit;
    bool drop_access_override;
};

// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const Child &child) {
    // A blocked-signal mask survives exec, so it is emptied to give the command a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (child.file_size_limit >= 0) {
        // Soft and hard limits are equal, so the command cannot raise its own limit.
        rlimit limit{static_cast<rlim_t>(child.file_size_limit),
                     static_cast<rlim_t>(child.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
        // At the default disposition, a write past the limit ends the command with SIGXFSZ, and
        // the emulator then reports 128+SIGXFSZ.
        signal(SIGXFSZ, SIG_DFL);
    }
    if (child.drop_access_override)
        drop_file_access_override();
    execvpe(child.argv[0], child.argv, child.envp);
    // errno is saved before the writes below, since they may change it.
    int error = errno;
    static const char prefix[] = "usb_emulator: cannot run ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    ignored = write(STDERR_FILENO, child.argv[0], strlen(child.argv[0]));
    ignored = write(STDERR_FILENO, ": ", 2);
    ignored = write(STDERR_FILENO, strerror(error), strlen(strerror(error)));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE);
}

// status keeps 125 unless on_child_exit records an exit or a death by signal.
struct Run {
    GMainLoop *loop = nullptr;
    UMockdevTestbed *testbed = nullptr;
    pid_t child = -1;
    int status = EXIT_EMULATOR_FAILED;
};

// For example, a command killed by SIGINT (2) gives status 130, and one that exits with 3 gives 3.
// Any other wait status leaves status as it was, but the loop still stops.
void on_child_exit(GPid, gint wait_status, gpointer data) {
    auto *run = static_cast<Run *>(data);
    if (WIFEXITED(wait_status))
        run->status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        run->status = 128 + WTERMSIG(wait_status);
    g_main_loop_quit(run->loop);
}

// The command, once started: the one thing the signal handler needs.
volatile pid_t forward_to = -1;

// Ctrl-C and friends are meant for the command: pass them on, and wait for it to end. A signal
// that the kernel sent from the terminal (Ctrl-C, a hang-up) went to the whole foreground process
// group, which the command shares with the emulator: it has that one already, and a second Ctrl-C
// would end it at once instead of letting it stop cleanly.
extern "C" void forward_signal(int signal, siginfo_t *info, void *) {
    // SI_KERNEL marks terminal-generated signals, which the command's group already received; only
    // signals sent by a process, such as kill(1), are passed on.
    if (forward_to > 0 && info->si_code != SI_KERNEL)
        kill(forward_to, signal);
}

struct Removal {
    UsbfsCamera *camera;
    UMockdevTestbed *testbed;
};

// Runs once from the main loop's idle handler, outside the ioctl worker thread, and frees the
// Removal that on_vanished allocated.
gboolean remove_camera(gpointer data) {
    auto *removal = static_cast<Removal *>(data);
    removal->camera->remove(removal->testbed);
    delete removal;
    return G_SOURCE_REMOVE;
}

// Converts a timeval to milliseconds; 1 s and 500 µs give 1000.5.
double ms(const timeval &t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
}

std::string cpu_report(uint64_t wall_us) {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    // RUSAGE_CHILDREN only counts children that have been waited for; the child watch has already
    // reaped the command by the time this is called.
    getrusage(RUSAGE_CHILDREN, &children);
    char text[200];
    snprintf(text, sizeof(text),
             "cpu: command %.1f ms (user %.1f, system %.1f), emulator %.1f ms (user %.1f, "
             "system %.1f), wall %.1f ms",
             ms(children.ru_utime) + ms(children.ru_stime), ms(children.ru_utime),
             ms(children.ru_stime), ms(self.ru_utime) + ms(self.ru_stime), ms(self.ru_utime),
             ms(self.ru_stime), static_cast<double>(wall_us) / 1000.0);
    return text;
}

int run(const Options &options) {
    // Shared holds the mutex, transcript, signal_at and command pid, which every camera reads from
    // the testbed's worker thread; it must outlive the cameras and the testbed.
    Shared shared;
    if (!options.log.empty()) {
        int error = shared.transcript.open(options.log);
        if (error != 0) {
            fprintf(stderr, "usb_emulator: cannot write %s: %s\n", options.log.c_str(),
                    strerror(error));
            return EXIT_EMULATOR_FAILED;
        }
    }

    shared.signal_at = options.signal_at;
    Run state;
    state.testbed = umockdev_testbed_new();
    state.loop = g_main_loop_new(nullptr, FALSE);

    // libusb lists the device added last first: add the other vendor's device last so that the
    // tool has to walk past it, and camera 1 just before it.
    int count = options.devices + (options.other_device ? 1 : 0);
    std::vector<std::unique_ptr<UsbfsCamera>> cameras;
    for (int i = 0; i < count; i++) {
        bool other = i == options.devices;
        int number = other ? count : options.devices - i;
        camera::DeviceSpec device_spec = camera_spec(options, number);
        if (other)
            device_spec = camera::DeviceSpec{}, device_spec.vendor = OTHER_VENDOR;
        device_spec.bus = 1;
        device_spec.address = static_cast<uint8_t>(2 + i);
        cameras.push_back(std::make_unique<UsbfsCamera>(number, 1 + i, device_spec, shared));
        UsbfsCamera &camera = *cameras.back();
// GCC 12's analyser takes a plain new for one that may return null; it throws instead.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-possible-null-dereference"
#endif
        // Removal is deferred to the main loop through g_idle_add rather than done inside the
        // ioctl. state is captured by reference, which holds because the loop only runs inside
        // this call.
        camera.on_vanished = [&state](UsbfsCamera &gone) {
            g_idle_add(remove_camera, new Removal{&gone, state.testbed});
        };
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
        std::string error;
        if (!camera.attach(state.testbed, options.fifo, error)) {
            fprintf(stderr, "usb_emulator: %s\n", error.c_str());
            return EXIT_EMULATOR_FAILED;
        }
    }

    gchar *root = umockdev_testbed_get_root_dir(state.testbed);
    gchar **env = g_get_environ();
    // LD_PRELOAD is replaced only when the library is absent. After enter_mock_environment it is
    // normally already present, so the inherited value passes through unchanged.
    const gchar *preload = g_environ_getenv(env, "LD_PRELOAD");
    if (preload == nullptr || strstr(preload, PRELOAD_LIBRARY) == nullptr)
        env = g_environ_setenv(env, "LD_PRELOAD", PRELOAD_LIBRARY, TRUE);
    // The preload library inside the command uses UMOCKDEV_DIR to redirect sysfs and /dev to the
    // testbed.
    env = g_environ_setenv(env, "UMOCKDEV_DIR", root, TRUE);

    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.transcript.remark("usb_emulator transcript: <ms since start> <device> <event>");
        shared.transcript.remark(std::string("testbed ") + root);
        // Reversed creation order is the order libusb lists them: the other device first, then
        // camera 1, 2 and so on.
        for (auto it = cameras.rbegin(); it != cameras.rend(); ++it)
            shared.transcript.remark((*it)->describe());
        std::string command = "command";
        for (char *arg : options.command)
            if (arg != nullptr)
                command += std::string(" ") + arg;
        shared.transcript.remark(command);
    }
    g_free(root);

    // Only ACCESS refusals rely on file mode; a NO_DEVICE refusal removes the node, which even
    // root cannot open. So capabilities are dropped only as root and only for ACCESS.
    bool refuses = false;
    for (const auto &refusal : options.refused)
        refuses = refuses || refusal.second == LIBUSB_ERROR_ACCESS;
    Child child{const_cast<char **>(options.command.data()), env, options.file_size_limit,
                refuses && geteuid() == 0};
    // Flushed before fork so that anything the emulator printed appears before the command's
    // output.
    fflush(stdout);
    fflush(stderr);
    {
        // The cameras count the command's calls from its first: it is known before it makes one.
        std::lock_guard<std::mutex> lock(shared.mutex);
        state.child = fork();
        if (state.child == 0)
            exec_child(child);
        // count_call sends --signal-at signals to this pid and does nothing while it is 0 or
        // below.
        shared.command = state.child;
    }
    g_strfreev(env);
    if (state.child < 0) {
        fprintf(stderr, "usb_emulator: cannot fork: %s\n", strerror(errno));
        return EXIT_EMULATOR_FAILED;
    }

    // glib reaps the child and calls on_child_exit from within the loop, which is what ends
    // g_main_loop_run.
    g_child_watch_add(state.child, on_child_exit, &state);
    // The pid is set before the handlers are installed, so every forwarded signal has a target.
    // SA_RESTART lets calls interrupted by a forwarded signal resume instead of failing with
    // EINTR.
    forward_to = state.child;
    struct sigaction forward = {};
    forward.sa_sigaction = forward_signal;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&forward.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &forward, nullptr);
    g_main_loop_run(state.loop);

    // Closes whatever client the command left open, so the model logs those closes and in-flight
    // URBs are dropped before the exit line.
    for (auto &camera : cameras)
        camera->command_exited();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        // The same timestamp is used for the exit line and the wall time of the CPU report.
        uint64_t now = shared.transcript.now_us();
        shared.transcript.remark("command exit status " + std::to_string(state.status) + " after " +
                                 Transcript::ms_text(now) + " ms");
        if (options.cpu) {
            std::string report = cpu_report(now);
            shared.transcript.remark(report);
            fprintf(stderr, "usb_emulator: %s\n", report.c_str());
        }
        shared.transcript.close();
    }
    // The testbed goes first: its worker thread calls into the cameras until it is gone.
    g_object_unref(state.testbed);
    // Only after the testbed is gone can the cameras be destroyed, since its worker thread holds
    // pointers to them until then.
    cameras.clear();
    g_main_loop_unref(state.loop);
    return state.status;
}

// umockdev sends uevents through libudev, which must see the testbed's sysfs: the emulator itself
// runs under the preload library too, as umockdev-wrapper would run it.
void enter_mock_environment(char *argv[]) {
    // If the library is already preloaded, the process has restarted under it and carries on.
    // Otherwise it is appended after any existing preloads, and the same argv is exec'd again, so
    // options are parsed a second time in the new image.
    const char *preload = getenv("LD_PRELOAD");
    if (preload != nullptr && strstr(preload, PRELOAD_LIBRARY) != nullptr)
        return;
    std::string preloads = PRELOAD_LIBRARY;
    if (preload != nullptr && *preload != '\0')
        preloads = std::string(preload) + ":" + preloads;
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "usb_emulator: cannot restart under %s: %s\n", PRELOAD_LIBRARY,
            strerror(errno));
    // Reached only if execv fails, since a successful exec does not return.
    exit(EXIT_EMULATOR_FAILED);
}

} // namespace

// Options are parsed before the restart, so --help and bad options exit without the re-exec; after
// it, run() does the work.
int main(int argc, char *argv[]) {
    Options options;
    int status = parse_options(argc, argv, options);
    if (status >= 0)
        return status;
    enter_mock_environment(argv);
    return run(options);
}
