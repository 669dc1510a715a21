#pragma once

// An exclusive lock on a byte range of an existing file, the convention writers of session
// transcripts use on their lock files.

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/file_lock.h"

namespace kavrel::platform {

// Like FileLock, the lock belongs to this handle alone and survives the closing of any other
// handle of the file. Dropping the handle releases it.
class ByteRangeLock {
  public:
    ByteRangeLock() = default;
    ByteRangeLock(ByteRangeLock&& other) noexcept;
    ByteRangeLock& operator=(ByteRangeLock&& other) noexcept;
    ByteRangeLock(const ByteRangeLock&) = delete;
    ByteRangeLock& operator=(const ByteRangeLock&) = delete;
    ~ByteRangeLock();

    // Opens an existing file for reading and writing; never creates it.
    static Result<ByteRangeLock, FileLockError> open_existing(const std::filesystem::path& path);

    // Takes an exclusive lock on `length` bytes at `offset` without waiting; `held_elsewhere`
    // when another handle holds any of them.
    Result<void, FileLockError> try_lock(std::uint64_t offset, std::uint64_t length);
    void unlock() noexcept;

  private:
    explicit ByteRangeLock(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
    bool locked_ = false;
};

}  // namespace kavrel::platform
