// SPDX-License-Identifier: MIT
// A directory that takes no new file for one scope, though its owner and mode allow it: mounted
// read-only (a bind mount of itself, in the test's private mount namespace), or made immutable or
// append-only (chattr +i, +a, through the ioctl chattr uses). All need root, and the flags a file
// system that keeps them (ext4, xfs, btrfs; not tmpfs or overlayfs). Where that is missing,
// skip_reason() says why and the test skips; any other failure is error(), and the test fails.
// Everything is undone at the end of the scope, so the directory can be removed.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "scoped_mount.h"

namespace test_files {

enum class Unwritable { read_only_mount, immutable, append_only };

// What the tool gives as the reason after "cannot write to output directory DIR: ".
inline std::string unwritable_reason(Unwritable how) {
    if (how == Unwritable::read_only_mount)
        return strerror(EROFS);
    return std::string(strerror(EPERM)) + " (the directory is " +
           (how == Unwritable::immutable ? "immutable" : "append-only") + ")";
}

class ScopedUnwritable {
  public:
    ScopedUnwritable(const std::string &dir, Unwritable how) {
        if (how == Unwritable::read_only_mount) {
            mount_ = std::make_unique<ScopedMount>(dir, dir.c_str(), nullptr, MS_BIND, "");
            error_ = mount_->error();
            if (error_ == 0 && mount(nullptr, dir.c_str(), nullptr,
                                     MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                error_ = errno;
            return;
        }
        fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &saved_flags_) != 0) {
            error_ = errno;
            return;
        }
        int flags = saved_flags_ | (how == Unwritable::immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL);
        if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0)
            error_ = errno;
        flags_set_ = error_ == 0;
    }
    ~ScopedUnwritable() {
        if (flags_set_)
            ioctl(fd_, FS_IOC_SETFLAGS, &saved_flags_);
        if (fd_ >= 0)
            close(fd_);
    }
    ScopedUnwritable(const ScopedUnwritable &) = delete;
    ScopedUnwritable &operator=(const ScopedUnwritable &) = delete;

    int error() const { return error_; }
    std::string skip_reason() const {
        if (error_ == EPERM)
            return std::string(mount_ ? "mounting needs root: " : "inode flags need root: ") +
                   strerror(error_);
        if (!mount_ && (error_ == ENOTTY || error_ == EOPNOTSUPP))
            return std::string("the file system keeps no inode flags: ") + strerror(error_);
        return "";
    }

  private:
    std::unique_ptr<ScopedMount> mount_;
    int fd_ = -1;
    int saved_flags_ = 0;
    bool flags_set_ = false;
    int error_ = 0;
};

} // namespace test_files
