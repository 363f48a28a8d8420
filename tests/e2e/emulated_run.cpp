// SPDX-License-Identifier: MIT
#include "emulated_run.h"

#include "frame_dir_fixture.h"
#include "message_catalogue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

namespace fs = std::filesystem;

std::string TranscriptLine::field(const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

long TranscriptLine::number(const std::string &key) const {
    std::string text = field(key);
    return text.empty() ? -1 : strtol(text.c_str(), nullptr, 0);
}

std::vector<TranscriptLine> EmulatedRun::of(int device) const {
    std::vector<TranscriptLine> mine;
    for (const TranscriptLine &e : events)
        if (e.device == device)
            mine.push_back(e);
    return mine;
}

std::vector<std::string> EmulatedRun::calls(int device) const {
    std::vector<std::string> seen;
    for (const TranscriptLine &e : of(device)) {
        if (e.op == "open")
            seen.push_back("open");
        else if (e.op == "set_configuration" || e.op == "claim_interface")
            seen.push_back(e.op + " " + e.field("value"));
        else if (e.op == "clear_halt" || e.op == "in")
            seen.push_back(e.op + " " + e.field("ep"));
        else if (e.op == "out")
            seen.push_back("out " + e.field("data"));
    }
    return seen;
}

std::string read_text(const std::string &path) {
    test_files::Bytes bytes = test_files::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void parse_transcript(const std::string &path, EmulatedRun &run) {
    for (const std::string &line : test_files::lines(read_text(path))) {
        std::istringstream words(line);
        if (line.rfind("# device ", 0) == 0) {
            // "# device 1: 833c:0001 bus 1 address 3 node ..."
            int number = 0;
            CameraPlace camera;
            // The emulator's own line; one that does not match is left out.
            // NOLINTNEXTLINE(cert-err34-c)
            if (sscanf(line.c_str(), "# device %d: %*x:%*x bus %d address %d", &number, &camera.bus,
                       &camera.address) == 3)
                run.cameras[number] = camera;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        TranscriptLine e;
        words >> e.ms >> e.device >> e.op;
        for (std::string word; words >> word;) {
            size_t equals = word.find('=');
            if (equals != std::string::npos)
                e.fields[word.substr(0, equals)] = word.substr(equals + 1);
        }
        run.events.push_back(e);
    }
}

// A file of /proc, which has no size to go by.
static std::string read_proc(const fs::path &path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process whose parent is `parent`, or -1.
static pid_t child_of(pid_t parent) {
    std::error_code ec; // processes come and go while the folder is read
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the command may hold spaces, the last ')' ends it.
        std::string stat = read_proc(entry.path() / "stat");
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos &&
            // The kernel's numbers; a line that does not match is passed over.
            // NOLINTNEXTLINE(cert-err34-c)
            sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

// True when the process waits in write(1, ...): /proc/PID/syscall starts with the call's number
// and its first argument.
static bool writing_to_stdout(pid_t pid) {
    if (pid < 0)
        return false;
    std::string call = read_proc("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_write) + " 0x1 ", 0) == 0;
}

// Runs are numbered within a test, so that a test made of several runs keeps every transcript.
static int &runs_in_test(const ::testing::TestInfo *test) {
    static std::map<const ::testing::TestInfo *, int> runs;
    return runs[test];
}

EmulatedRun run_emulated(const std::vector<std::string> &options, const RunControl &control) {
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string base = std::string(E2E_WORK_DIR) + "/" + test->test_suite_name() + "." +
                       test->name() + "." + std::to_string(++runs_in_test(test));
    std::string out = base + ".out", err = base + ".err", log = base + ".log";

    std::vector<std::string> args = {E2E_EMULATOR, "--log", log};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    if (control.stdout_closed) // a shell closes it for the tool alone, not for the emulator
        args.insert(args.end(), {"/bin/sh", "-c", "exec \"$0\" >&-"});
    args.push_back(E2E_TOOL);
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    EmulatedRun run;
    const std::string &out_path = control.stdout_path.empty() ? out : control.stdout_path;
    int out_fd = -1, err_fd = -1, unread[2] = {-1, -1};
    // A pipe that is full: the next write to `*fd` waits; `*reader` is kept open and never read.
    auto full_pipe = [](int *fd, int *reader) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            char chunk[4096] = {};
            while (write(pipe_fds[1], chunk, sizeof(chunk)) > 0) {
            }
            fcntl(pipe_fds[1], F_SETFL, 0);
            *reader = pipe_fds[0], *fd = pipe_fds[1];
        }
    };
    if (control.stdout_blocked)
        full_pipe(&out_fd, &unread[0]);
    else
        out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (control.stderr_blocked) {
        full_pipe(&err_fd, &unread[1]);
        fs::remove(err); // nothing is read from the pipe: no earlier run's text either
    } else
        err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot create " << out << " or " << err << ": " << strerror(errno);
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // Should the test be killed (ctest's time-out), the emulator passes SIGTERM on to the tool.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    int wait_status = 0;
    bool reaped = false;
    // Watched, not timed: the signal goes once the tool has printed what the test waits for.
    for (bool sent = control.signal == 0; pid > 0 && !sent && !reaped;) {
        reaped = waitpid(pid, &wait_status, WNOHANG) == pid;
        bool due = control.stdout_blocked
                       ? writing_to_stdout(child_of(pid))
                       : read_text(out).find(control.signal_after) != std::string::npos;
        if (!reaped && due) {
            kill(pid, control.signal);
            sent = true;
        } else if (!reaped) {
            usleep(2000);
        }
    }
    if (pid < 0 || (!reaped && waitpid(pid, &wait_status, 0) != pid)) {
        ADD_FAILURE() << "cannot run " << E2E_EMULATOR << ": " << strerror(errno);
        return run;
    }
    for (int reader : unread)
        if (reader >= 0)
            close(reader);
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    run.out = read_text(out);
    run.err = read_text(err);
    parse_transcript(log, run);
    // Whatever else the test looks at: every line the real tool printed on standard error is one
    // the message catalogue (the README's troubleshooting table) explains.
    for (const std::string &line : message_catalogue::unlisted(run.err))
        ADD_FAILURE() << "standard error says what the README's troubleshooting table does not "
                         "list: '"
                      << line << "'";
    return run;
}

} // namespace e2e
