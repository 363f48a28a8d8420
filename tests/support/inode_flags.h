// SPDX-License-Identifier: MIT
// A directory made immutable or append-only (chattr +i, +a) for one scope, through the ioctl chattr
// uses. Setting either flag needs root (CAP_LINUX_IMMUTABLE) and a file system that keeps them
// (ext4, xfs, btrfs; not tmpfs or overlayfs): where either is missing, error() says why and the
// test skips. The flags are taken off again at the end of the scope, so the directory can be
// removed.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace test_files {

class ScopedInodeFlags {
  public:
    ScopedInodeFlags(const std::string &path, int flags) {
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &saved_) != 0) {
            error_ = errno;
            return;
        }
        int raised = saved_ | flags;
        if (ioctl(fd_, FS_IOC_SETFLAGS, &raised) != 0)
            error_ = errno;
    }
    ~ScopedInodeFlags() {
        if (error_ == 0)
            ioctl(fd_, FS_IOC_SETFLAGS, &saved_);
        if (fd_ >= 0)
            close(fd_);
    }
    ScopedInodeFlags(const ScopedInodeFlags &) = delete;
    ScopedInodeFlags &operator=(const ScopedInodeFlags &) = delete;

    int error() const { return error_; }
    // Why the flags cannot be set here, for GTEST_SKIP; empty when the failure is no such reason
    // (the test should fail then) or there was none.
    std::string skip_reason() const {
        if (error_ == EPERM)
            return std::string("setting inode flags needs CAP_LINUX_IMMUTABLE: ") +
                   strerror(error_);
        if (error_ == ENOTTY || error_ == EOPNOTSUPP)
            return std::string("the file system keeps no inode flags: ") + strerror(error_);
        return "";
    }

  private:
    int fd_ = -1;
    int saved_ = 0;
    int error_ = 0;
};

} // namespace test_files
