// SPDX-License-Identifier: MIT
// The platform unit's process set-up: stop requests caught once, and (POSIX) standard descriptors
// that a closed one cannot lend to the next open.
#include <csignal>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

TEST(StopRequest, NoneUntilOneComesAndForgottenByTheNextRun) {
    catch_stop_requests();
    EXPECT_EQ(stop_request(), 0);
#ifndef _WIN32
    // In a child: the test process keeps its own handlers.
    EXPECT_EXIT(
        {
            catch_stop_requests();
            raise(SIGTERM);
            bool caught = stop_request() == SIGTERM;
            catch_stop_requests(); // a new run starts with no request
            exit(caught && stop_request() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
#endif
    EXPECT_STREQ(stop_request_name(SIGINT),
#ifdef _WIN32
                 "Ctrl-C"
#else
                 "SIGINT"
#endif
    );
}

#ifdef _WIN32
// Ctrl-C as the console delivers it: on another thread, to the handler the tool registered.
TEST(StopRequest, CtrlCIsCaughtOnce) {
    catch_stop_requests();
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        GTEST_SKIP() << "no console to send Ctrl-C through (error " << GetLastError() << ")";
    for (int i = 0; i < 200 && stop_request() == 0; i++)
        Sleep(10);
    EXPECT_EQ(stop_request(), SIGINT);
    catch_stop_requests();
    EXPECT_EQ(stop_request(), 0);
}
#else
// Only a second Ctrl-C ends the process at once, whatever came between; every other request while
// the run stops changes nothing (a closed terminal sends SIGHUP twice), and the first is kept.
TEST(StopRequest, OnlyASecondInterruptEndsTheProcessAtOnce) {
    const std::vector<std::vector<int>> ignored = {
        {SIGHUP, SIGHUP}, {SIGTERM, SIGTERM}, {SIGINT, SIGHUP, SIGTERM}, {SIGTERM, SIGINT}};
    for (const std::vector<int> &signals : ignored) {
        SCOPED_TRACE(signals.size() * 100 + signals[1]);
        EXPECT_EXIT(
            {
                catch_stop_requests();
                for (int signal : signals)
                    raise(signal);
                exit(stop_request() == signals[0] ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    for (int first : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(first);
        EXPECT_EXIT(
            {
                catch_stop_requests();
                raise(first);
                raise(SIGINT);
                raise(SIGINT); // the second SIGINT, whichever came first
                exit(0);
            },
            testing::KilledBySignal(SIGINT), "");
    }
}

// Standard output on a pipe: blocked once the pipe is full and nobody reads it; a reader that went
// away makes the write fail at once instead (EPIPE), which is no wait.
TEST(OutputBlocked, AFullPipeIsBlockedAndOneWithRoomIsNot) {
    EXPECT_EXIT(
        {
            int pipe_fds[2];
            if (pipe(pipe_fds) != 0 || dup2(pipe_fds[1], STDOUT_FILENO) < 0)
                exit(2);
            bool room = !output_blocked(stdout);
            fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
            char chunk[4096] = {};
            while (write(pipe_fds[1], chunk, sizeof(chunk)) > 0) {
            }
            bool full = output_blocked(stdout);
            close(pipe_fds[0]);
            bool gone = !output_blocked(stdout);
            exit(room && full && gone ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A closed standard descriptor is opened on the null device, so that the next file opened does
// not become standard output. Runs in a child; exits 0 when all holds.
[[noreturn]] void close_and_set_up(int fd) {
    close(fd);
    platform_init();
    struct stat st {};
    struct stat null {};
    bool ok = fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
              st.st_rdev == null.st_rdev;
    int next = open("/dev/null", O_RDONLY);
    exit(ok && next > 2 ? 0 : 1);
}

TEST(StandardDescriptors, AClosedOneIsOpenedOnTheNullDevice) {
    for (int fd = 0; fd <= 2; fd++) {
        SCOPED_TRACE(fd);
        EXPECT_EXIT(close_and_set_up(fd), testing::ExitedWithCode(0), "");
    }
}
#endif

} // namespace
