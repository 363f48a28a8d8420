// SPDX-License-Identifier: MIT
// A second process for the Windows tests, as another program would be:
//   lock_probe DIR                 tries to take the lock on the output directory DIR, the way a
//                                  run does, and exits 0 when it got it, 1 when another run holds
//                                  it, 2 when the directory could not be opened, 3 on any other
//                                  failure;
//   lock_probe --hold FILE SHARE   opens FILE for reading with the sharing flags SHARE (a number),
//                                  as a viewer does, writes "1" to standard output once it holds
//                                  it (or "0" when it cannot), and keeps it open until its
//                                  standard input ends;
//   lock_probe --ctrl-c            takes stop requests as a run does, presses Ctrl-C on the
//                                  console it shares, and exits 0 when the request arrived, 1 when
//                                  it did not within 2 s, 4 when there is no console;
//   usb_series ARGUMENT...         (started under that name) is the tool itself, on the command
//                                  line the test wrote, wide characters and all.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "platform.h"
#include "usb_series.h"

static int hold(const char *file, const char *share) {
    HANDLE held = CreateFileA(file, GENERIC_READ, static_cast<DWORD>(strtoul(share, nullptr, 0)),
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), held != INVALID_HANDLE_VALUE ? "1" : "0", 1,
              &written, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 3;
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    CloseHandle(held);
    return 0;
}

static int press_ctrl_c() {
    catch_stop_requests();
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        return 4;
    for (int i = 0; i < 200 && stop_request() == 0; i++)
        Sleep(10);
    return stop_request() == SIGINT ? 0 : 1;
}

int main(int argc, char *argv[]) {
    if (strcmp(argv[0], "usb_series") == 0)
        return usb_series_main(argc, argv);
    if (argc == 4 && strcmp(argv[1], "--hold") == 0)
        return hold(argv[2], argv[3]);
    if (argc == 2 && strcmp(argv[1], "--ctrl-c") == 0)
        return press_ctrl_c();
    if (argc != 2)
        return 3;
    OutputDirectory dir{};
    DirectoryFailure failure = DirectoryFailure::none;
    char reason[512] = "";
    if (open_output_directory(argv[1], &dir, &failure, reason, sizeof(reason)) != 0) {
        fprintf(stderr, "lock_probe: %s\n", reason);
        return 2;
    }
    int error = lock_output_directory(&dir);
    close_output_directory(&dir);
    return error == 0 ? 0 : error == EWOULDBLOCK ? 1 : 3;
}
