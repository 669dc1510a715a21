/*
 * Locks a byte range of a file through one descriptor that the object owns. open_existing yields
 * the handle, try_lock asks the kernel for a range and records it once granted, and unlock names
 * those same bytes again to release them. The destructor has no unlock step, because closing the
 * descriptor gives up the lock too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/byte_range_lock.h"

namespace kavrel::platform {

// Open-file-description locks (F_OFD_*): classic fcntl record locks belong to the process and
// vanish when any of its descriptors of the file is closed.

namespace {

FileLockError system_error(int err) {
    return {false, std::error_code(err, std::system_category()).message()};
}

// The zeroed struct matters: F_OFD_* commands reject a non-zero l_pid with EINVAL. Offsets count
// from the start of the file, so offset 100 with length 10 covers bytes 100 to 109.
struct flock range(short type, std::uint64_t offset, std::uint64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    return fl;
}

}  // namespace

// The source keeps fd_ -1 and locked_ false, so its destructor closes nothing and its unlock
// returns at once.
ByteRangeLock::ByteRangeLock(ByteRangeLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      offset_(other.offset_),
      length_(other.length_),
      locked_(std::exchange(other.locked_, false)) {}

ByteRangeLock& ByteRangeLock::operator=(ByteRangeLock&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor also ends a lock held through it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        offset_ = other.offset_;
        length_ = other.length_;
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

ByteRangeLock::~ByteRangeLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ByteRangeLock, FileLockError> ByteRangeLock::open_existing(
    const std::filesystem::path& path) {
    int fd;
    // O_NONBLOCK: a FIFO put where the lock file belongs must not block the opener.
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(system_error(errno));
    return ByteRangeLock(fd);
}

Result<void, FileLockError> ByteRangeLock::try_lock(std::uint64_t offset, std::uint64_t length) {
    struct flock fl = range(F_WRLCK, offset, length);
    int r;
    do {
        r = ::fcntl(fd_, F_OFD_SETLK, &fl);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        const int err = errno;
        // A conflicting lock may be reported as either of these codes, so both count as held
        // elsewhere.
        if (err == EAGAIN || err == EACCES) return fail(FileLockError{true, "held elsewhere"});
        return fail(system_error(err));
    }
    offset_ = offset;
    length_ = length;
    locked_ = true;
    return {};
}

void ByteRangeLock::unlock() noexcept {
    if (!locked_) return;
    struct flock fl = range(F_UNLCK, offset_, length_);
    ::fcntl(fd_, F_OFD_SETLK, &fl);
    locked_ = false;
}

}  // namespace kavrel::platform
