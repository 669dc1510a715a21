#pragma once

// An exclusive lock on a whole file, held by one open handle of it.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kavrel::platform {

struct FileLockError {
    bool held_elsewhere = false;  // another handle holds the lock
    std::string message;          // the system's message
};

// The lock belongs to this handle alone: another handle of the same file, in this process
// or another, cannot take it while this one holds it, and closing any other handle of the
// file never drops it. Dropping the handle releases the lock.
class FileLock {
  public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens the file for reading and writing, creating it (owner-only) when missing and never
    // truncating it. Takes no lock.
    static Result<FileLock, FileLockError> open(const std::filesystem::path& path);
    // The same for a file that must exist already; a missing one is an error, never created.
    static Result<FileLock, FileLockError> open_existing(const std::filesystem::path& path);

    // Takes the lock without waiting; `held_elsewhere` when another handle has it.
    Result<void, FileLockError> try_lock();
    // Takes the lock, waiting as long as another handle has it.
    Result<void, FileLockError> lock();
    void unlock() noexcept;

    bool is_open() const { return fd_ >= 0; }

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool locked_ = false;
};

}  // namespace kavrel::platform
