#pragma once

// The single-instance lock on daemon.lock: one daemon per home.

#include <filesystem>

#include "base/result.h"
#include "platform/file_lock.h"
#include "startup/lifecycle_error.h"

namespace kavrel::daemon {

// Holds daemon.lock for as long as it lives; dropping it releases the lock. The file's
// content is never read or written.
class DaemonLock {
  public:
    // Creates the owner-only daemon folder and the lock file when missing, then takes the
    // lock without waiting: "already running" when another handle holds it.
    static Result<DaemonLock, LifecycleError> acquire(const std::filesystem::path& home);

    const std::filesystem::path& path() const { return path_; }

  private:
    DaemonLock(std::filesystem::path path, platform::FileLock file)
        : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    platform::FileLock file_;
};

}  // namespace kavrel::daemon
