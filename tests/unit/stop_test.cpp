// SPDX-License-Identifier: MIT
// The platform unit's process set-up: stop requests caught once, and (POSIX) standard descriptors
// that a closed one cannot lend to the next open.
#include <csignal>
#include <cstdlib>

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
TEST(StopRequest, ASecondOneEndsTheProcessAtOnce) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(
            {
                catch_stop_requests();
                raise(signal);
                raise(SIGINT); // whichever comes second
                exit(0);
            },
            testing::KilledBySignal(SIGINT), "");
    }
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
