// SPDX-License-Identifier: MIT
// A person at a terminal: starts a login shell for USER on a new pseudo-terminal, types COMMAND
// into it, waits until the terminal shows TEXT, then presses Ctrl-C (the terminal's interrupt
// character, so the line discipline signals the foreground job) or hangs up (closes the terminal's
// master side, as a closed terminal window or a dropped SSH session does). Everything the
// terminal showed goes to SCREEN. It adopts the processes the shell leaves behind (a subreaper),
// waits for every one of them, and prints how each ended: "NAME exited N" or "NAME killed by N".
//
//   realusb_pty USER SCREEN TEXT ctrl-c|hang-up COMMAND
//
// With ctrl-c it then reads the terminal until the shell ends (COMMAND should end with "exit").
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Reads what the terminal shows into `screen` (and the file) until `text` is in it or the
// terminal closes. Returns whether `text` came.
bool read_until(int master, FILE *file, std::string &screen, const std::string &text, int ms) {
    while (text.empty() || screen.find(text) == std::string::npos) {
        pollfd p = {master, POLLIN, 0};
        int ready = poll(&p, 1, ms);
        if (ready == 0) {
            fprintf(stderr, "realusb_pty: nothing on the terminal for %d ms\n", ms);
            return false;
        }
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) // EIO: no process has the terminal open any more
            return false;
        screen.append(buffer, static_cast<size_t>(n));
        fwrite(buffer, 1, static_cast<size_t>(n), file);
        fflush(file);
    }
    return true;
}

std::string process_name(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE *f = fopen(path.c_str(), "r");
    char name[64] = "?";
    if (f != nullptr) {
        if (fgets(name, sizeof(name), f) != nullptr)
            name[strcspn(name, "\n")] = 0;
        fclose(f);
    }
    return name;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6 || (strcmp(argv[4], "ctrl-c") != 0 && strcmp(argv[4], "hang-up") != 0)) {
        fprintf(stderr, "usage: realusb_pty USER SCREEN TEXT ctrl-c|hang-up COMMAND\n");
        return 64;
    }
    const char *user = argv[1];
    std::string text = argv[3], command = std::string(argv[5]) + "\n";
    bool hang_up = strcmp(argv[4], "hang-up") == 0;
// GCC 12's analyser takes the fopen() call's exception edge (C++) for a path on which the stream
// leaks, which the call cannot take: the stream is closed on every way out of main.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-file-leak"
#pragma GCC diagnostic ignored "-Wanalyzer-malloc-leak"
#endif
    FILE *screen_file = fopen(argv[2], "w");
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    if (screen_file == nullptr) {
        fprintf(stderr, "cannot write %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "cannot make a pseudo-terminal: %s\n", strerror(errno));
        fclose(screen_file);
        return 1;
    }
    std::string slave_name = ptsname(master);
    pid_t shell = fork();
    if (shell == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            _exit(126);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2)
            close(slave);
        execlp("su", "su", "-", user, static_cast<char *>(nullptr));
        _exit(127);
    }

    // Typed at once: the terminal keeps it until the shell reads it.
    if (write(master, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        fprintf(stderr, "cannot type into the terminal: %s\n", strerror(errno));
        fclose(screen_file);
        return 1;
    }
    std::string screen;
    bool seen = read_until(master, screen_file, screen, text, 15000);
    if (!seen)
        fprintf(stderr, "realusb_pty: the terminal never showed '%s'\n", text.c_str());
    else if (hang_up) {
        close(master);
        master = -1;
    } else {
        char interrupt = 3; // VINTR, ^C
        if (write(master, &interrupt, 1) != 1)
            fprintf(stderr, "cannot press Ctrl-C: %s\n", strerror(errno));
    }
    if (master >= 0) {
        read_until(master, screen_file, screen, "", 15000);
        close(master);
    }
    fclose(screen_file);

    // The shell, and what it left running: each reported once it ended.
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0)
            break; // ECHILD: everyone ended
        std::string name = process_name(info.si_pid);
        int status = 0;
        waitpid(info.si_pid, &status, 0);
        if (WIFEXITED(status))
            printf("%s exited %d\n", name.c_str(), WEXITSTATUS(status));
        else
            printf("%s killed by %d\n", name.c_str(), WTERMSIG(status));
    }
    return seen ? 0 : 1;
}
