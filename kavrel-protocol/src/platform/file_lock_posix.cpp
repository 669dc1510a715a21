/*
 * Locks a whole file with flock through one descriptor owned by the object. Both openers share
 * open_for_lock and differ only in O_CREAT; the lock itself is taken later by try_lock or lock.
 * locked_ mirrors what the kernel granted, and closing the descriptor releases the lock without an
 * unlock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/file_lock.h"

namespace kavrel::platform {

// flock, not fcntl record locks: those belong to the process and vanish when any of its
// descriptors of the file is closed.

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), locked_(other.locked_) {
    // Without this reset both objects would close the same descriptor number.
    other.fd_ = -1;
    other.locked_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        locked_ = other.locked_;
        other.fd_ = -1;
        other.locked_ = false;
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

Result<int, FileLockError> open_for_lock(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        // The mode 0600 takes effect only when O_CREAT makes a new file; an existing one keeps its
        // permissions.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(FileLockError{false, std::system_category().message(errno)});
    return fd;
}

}  // namespace

Result<FileLock, FileLockError> FileLock::open(const std::filesystem::path& path) {
    auto fd = open_for_lock(path, O_CREAT);
    if (!fd) return fail(fd.error());
    return FileLock(*fd);
}

Result<FileLock, FileLockError> FileLock::open_existing(const std::filesystem::path& path) {
    auto fd = open_for_lock(path, 0);
    if (!fd) return fail(fd.error());
    return FileLock(*fd);
}

Result<void, FileLockError> FileLock::try_lock() {
    // Repeated calls succeed without being counted, so a single unlock releases the lock.
    if (locked_) return {};
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        // With LOCK_NB, EWOULDBLOCK is the answer when another open handle has the lock; other
        // codes are real failures.
        return fail(FileLockError{errno == EWOULDBLOCK, std::system_category().message(errno)});
    }
    locked_ = true;
    return {};
}

Result<void, FileLockError> FileLock::lock() {
    if (locked_) return {};
    for (;;) {
        if (::flock(fd_, LOCK_EX) == 0) break;
        // A signal can interrupt the wait, which then simply starts again.
        if (errno == EINTR) continue;
        return fail(FileLockError{false, std::system_category().message(errno)});
    }
    locked_ = true;
    return {};
}

void FileLock::unlock() noexcept {
    if (locked_) ::flock(fd_, LOCK_UN);
    locked_ = false;
}

}  // namespace kavrel::platform
