// SPDX-License-Identifier: MIT
// usbip_camera: puts one camera (the camera model, vendor 0x833C, or another vendor's device that
// behaves alike) on this machine's USB bus through USB/IP. It makes a socket pair, hands one end
// to the kernel's virtual host controller (vhci_hcd) by writing "PORT FD DEVID SPEED" to its
// attach file, and answers the host's requests on the other end (usbip_device.h) until the camera
// vanishes, the host lets go of it, or a signal ends the run; the port is detached on the way out.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <libusb.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "camera_options.h"
#include "transcript.h"
#include "usbip_device.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr char VHCI_DIR[] = "/sys/devices/platform/vhci_hcd.0";
constexpr int SPEED_HIGH = 3; // enum usb_device_speed
constexpr uint32_t BUS = 1;   // the bus number the camera claims to have on its own side

void print_usage() {
    fputs("usage: usbip_camera [OPTION]...\n"
          "\n"
          "Puts one emulated USB camera (vendor 833c) on this machine's USB bus through USB/IP:\n"
          "attaches it to a port of the virtual host controller vhci_hcd (as root), prints\n"
          "\"attached port P\" once the kernel has taken it, and answers the host's requests\n"
          "until the camera vanishes, the host lets go of it, or SIGTERM, SIGINT or SIGHUP\n"
          "ends the run. The port is detached on the way out.\n"
          "\n"
          "Camera:\n",
          stdout);
    fputs(camera::STREAM_OPTIONS_HELP, stdout);
    fputs(camera::FAULT_OPTIONS_HELP, stdout);
    fputs("      --configurations=1|2   configurations the device has (default 2); with one,\n"
          "                             the host refuses configuration 2 itself\n"
          "      --vendor=ID            the vendor id the device announces (default 0x833c):\n"
          "                             another vendor's device with the camera's behaviour,\n"
          "                             which the tool must leave alone\n"
          "      --stall-config2        configuration 2 is refused: --refuse-config2=OTHER. Any\n"
          "                             refusal is a STALL on the wire (a device has no other\n"
          "                             way to refuse), which libusb reports as OTHER\n"
          "\n",
          stdout);
    camera::print_script_help(stdout, "USB/IP carries IO, PIPE, OVERFLOW, NO_DEVICE and TIMEOUT\n"
                                      "(= quiet); any other name arrives as IO");
    fputs("\n"
          "Run:\n"
          "      --port=P               vhci_hcd's port (default 0; a high-speed one)\n"
          "      --speed=high           the device's speed (high, the only one)\n"
          "      --record=FILE          write every request the camera saw, with its time (ms\n"
          "                             since the start), to FILE when the run ends (FILE.part\n"
          "                             until then)\n"
          "  -h, --help                 this text\n"
          "\n"
          "Exit status: 0 when the camera vanished, the host let go of it or a signal ended the\n"
          "run; 1 when the camera could not be attached, served, detached or recorded; 2 on a\n"
          "bad option.\n",
          stdout);
}

struct Options {
    camera::DeviceSpec camera;
    usbip::DeviceConfig device;
    std::string record;
    int port = 0;
    std::string vhci = VHCI_DIR;
};

// Returns -1 to go on, or the status to exit with.
int parse_options(int argc, char *argv[], Options &options) {
    enum {
        OPT_CONFIGURATIONS = 256,
        OPT_STALL_CONFIG2,
        OPT_RECORD,
        OPT_PORT,
        OPT_SPEED,
        OPT_VHCI,
        OPT_VENDOR,
    };
    auto take = [&options](int code, const char *optarg) {
        std::string arg = optarg != nullptr ? optarg : "";
        long long number = 0;
        bool ok = true;
        switch (code) {
        case OPT_CONFIGURATIONS:
            ok = camera::parse_number(optarg, 1, 2, number);
            options.device.configurations = static_cast<uint8_t>(number);
            break;
        case OPT_VENDOR:
            ok = camera::parse_number(optarg, 1, 0xFFFF, number);
            options.camera.vendor = static_cast<uint16_t>(number);
            break;
        case OPT_STALL_CONFIG2:
            options.camera.config2_error = LIBUSB_ERROR_OTHER;
            break;
        case OPT_RECORD:
            ok = !arg.empty();
            options.record = arg;
            break;
        case OPT_PORT:
            ok = camera::parse_number(optarg, 0, 255, number);
            options.port = static_cast<int>(number);
            break;
        case OPT_SPEED:
            ok = arg == "high";
            break;
        case OPT_VHCI:
            options.vhci = arg;
            break;
        default:
            return camera::Parsed::NotMine;
        }
        return ok ? camera::Parsed::Ok : camera::Parsed::Bad;
    };
    const camera::FrontEnd front_end = {
        "usbip_camera",
        {
            {"configurations", required_argument, nullptr, OPT_CONFIGURATIONS},
            {"stall-config2", no_argument, nullptr, OPT_STALL_CONFIG2},
            {"vendor", required_argument, nullptr, OPT_VENDOR},
            {"record", required_argument, nullptr, OPT_RECORD},
            {"port", required_argument, nullptr, OPT_PORT},
            {"speed", required_argument, nullptr, OPT_SPEED},
            // Where vhci_hcd's attach and detach files are (tests on a host without it).
            {"vhci", required_argument, nullptr, OPT_VHCI},
        },
        "",
        take,
        print_usage};
    int parsed = camera::parse_front_end_options(argc, argv, front_end, options.camera);
    if (parsed >= 0)
        return parsed == 0 ? 0 : EXIT_USAGE;
    if (optind < argc) {
        fprintf(stderr, "usbip_camera: unexpected argument '%s'; try --help\n", argv[optind]);
        return EXIT_USAGE;
    }
    // NOT_FOUND for configuration 2 is the host's answer for a camera that has none (a recording
    // of such a camera shows it): on a real bus that camera announces one configuration, and the
    // kernel refuses the other without asking it.
    if (options.camera.config2_error == LIBUSB_ERROR_NOT_FOUND) {
        options.device.configurations = 1;
        options.camera.config2_error = 0;
    }
    return -1;
}

// Writes `text` to the vhci_hcd file `name` in one write, as the driver parses it.
int write_vhci(const Options &options, const char *name, const std::string &text) {
    std::string path = options.vhci + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, text.data(), text.size());
    int error = n < 0 ? errno : n != static_cast<ssize_t>(text.size()) ? EIO : 0;
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

std::string describe(const Options &options) {
    const camera::DeviceSpec &device_spec = options.camera;
    char text[224];
    snprintf(text, sizeof(text),
             "device %d: %04x:%04x port %d configurations=%u config2=%s replies=%s",
             options.device.number, device_spec.vendor, device_spec.product, options.port,
             options.device.configurations, device_spec.config2_error == 0 ? "ok" : "stall",
             device_spec.silent_replies             ? "silent"
             : !device_spec.dropped_replies.empty() ? "some-dropped"
                                                    : "all");
    std::string held = camera::format_held_controls(device_spec.held_controls);
    return held.empty() ? text : text + (" held=" + held);
}

int run(const Options &options) {
    Transcript transcript;
    std::string partial = options.record + ".part";
    if (!options.record.empty()) {
        int error = transcript.open(partial);
        if (error != 0) {
            fprintf(stderr, "usbip_camera: cannot write %s: %s\n", partial.c_str(),
                    strerror(error));
            return EXIT_FAILED;
        }
    }
    transcript.remark("usbip_camera transcript: <ms since start> <device> <event>");
    transcript.remark(describe(options));

    // The signals that end the run arrive through a descriptor that serve() polls.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int stop_fd = signalfd(-1, &stops, SFD_CLOEXEC);

    int pair[2];
    if (stop_fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        fprintf(stderr, "usbip_camera: cannot make the connection: %s\n", strerror(errno));
        return EXIT_FAILED;
    }
    uint32_t devid = BUS << 16 | static_cast<uint32_t>(options.port + 2);
    std::string attach = std::to_string(options.port) + " " + std::to_string(pair[1]) + " " +
                         std::to_string(devid) + " " + std::to_string(SPEED_HIGH);
    int error = write_vhci(options, "attach", attach);
    // The kernel holds its own reference to its end now (or refused it).
    close(pair[1]);
    if (error != 0) {
        fprintf(stderr, "usbip_camera: attach port %d (%s/attach): %s\n", options.port,
                options.vhci.c_str(), strerror(error));
        close(pair[0]);
        return EXIT_FAILED;
    }
    transcript.remark("attached: " + attach);
    printf("attached port %d\n", options.port);
    fflush(stdout);

    camera::Camera model(options.camera);
    usbip::Served served = usbip::serve(pair[0], stop_fd, model, options.device, transcript);
    int status = 0;
    if (served.end == usbip::End::Failed) {
        fprintf(stderr, "usbip_camera: port %d: %s\n", options.port, served.error.c_str());
        status = EXIT_FAILED;
    }
    if (served.end != usbip::End::Closed) {
        // Unplugged: the host ends what is in flight and forgets the device.
        error = write_vhci(options, "detach", std::to_string(options.port));
        if (error != 0) {
            fprintf(stderr, "usbip_camera: detach port %d (%s/detach): %s\n", options.port,
                    options.vhci.c_str(), strerror(error));
            status = EXIT_FAILED;
        }
    }
    close(pair[0]);
    close(stop_fd);
    transcript.remark(std::string("end: ") + usbip::end_name(served.end) + " after " +
                      Transcript::ms_text(transcript.now_us()) + " ms");
    if (!options.record.empty()) {
        error = transcript.close();
        if (error == 0 && rename(partial.c_str(), options.record.c_str()) != 0)
            error = errno;
        if (error != 0) {
            fprintf(stderr, "usbip_camera: cannot write %s: %s\n", options.record.c_str(),
                    strerror(error));
            status = EXIT_FAILED;
        }
    }
    return status;
}

} // namespace

int main(int argc, char *argv[]) {
    Options options;
    int status = parse_options(argc, argv, options);
    if (status >= 0)
        return status;
    return run(options);
}
