// SPDX-License-Identifier: MIT
// A full disk, as far as one process can tell: RLIMIT_FSIZE lowered, so a write past the limit
// fails with EFBIG (SIGXFSZ must be ignored). The limit in force before comes back on destruction.
// On Windows the simulated libusb's executable holds the same limit over the tool's writes.
#pragma once

#ifdef _WIN32
#include <cstdint>

#include "sim_usb.h"

using rlim_t = int64_t;
constexpr rlim_t RLIM_INFINITY = -1;

class FileSizeLimit {
  public:
    FileSizeLimit() = default;
    ~FileSizeLimit() { sim::limit_file_size(-1); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    void arm(rlim_t bytes) { sim::limit_file_size(bytes); }
};
#else
#include <sys/resource.h>

class FileSizeLimit {
  public:
    FileSizeLimit() { getrlimit(RLIMIT_FSIZE, &saved_); }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    void arm(rlim_t bytes) {
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }

  private:
    rlimit saved_{};
};
#endif
