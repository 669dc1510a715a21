#pragma once

// Plain file operations that the atomic writers and the home store build on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace kavrel::platform {

// Who may open a file that is being created.
enum class FileAccess {
    inherited,   // the system's default for new files (umask on Linux)
    owner_only,  // the current user alone, from the moment the file exists
};

// An open file, closed when dropped. Errors are the system's message.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Creates `path` only if nothing exists under that name; a link there counts as taken.
    // `error_exists` reports whether a failure was because the name is taken.
    static Result<File> create_new(const std::filesystem::path& path, FileAccess access,
                                   bool* error_exists = nullptr);

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }

    Result<void> write_all(std::string_view bytes);
    // Flushes written bytes to the disk.
    Result<void> sync();
    Result<void> close();

  private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Moves `from` over `to`, replacing a file (or a link, which is not followed) at `to`.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes a file, ignoring every failure.
void remove_file_quietly(const std::filesystem::path& path) noexcept;

// Whether the entry itself (links not followed) is a symbolic link.
bool is_symlink_entry(const std::filesystem::path& path) noexcept;

// The whole content of a regular file or of what a link leads to. Anything else (a folder, a
// FIFO, a device) is refused without being read, so it can never block the caller.
Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Hands a regular file (or what a link leads to) to `take` in pieces of at most `chunk_bytes`,
// in order; `take` returns false to stop there. True when the end was reached. Anything else
// is refused without being read, as by read_whole_file.
Result<bool, std::error_code> read_file_chunks(const std::filesystem::path& path,
                                               std::size_t chunk_bytes,
                                               const std::function<bool(std::string_view)>& take);

// A regular file (or what a link leads to) read one line at a time through a buffer of
// kBufferBytes. Anything else is refused without being read, as by read_whole_file.
class LineFile {
  public:
    static constexpr std::size_t kBufferBytes = 8192;

    enum class Next { line, end, error };

    LineFile(LineFile&& other) noexcept;
    LineFile& operator=(LineFile&& other) noexcept;
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    ~LineFile();

    static Result<LineFile, std::error_code> open(const std::filesystem::path& path);

    // The last-modified time in milliseconds since 1970-01-01 UTC, negative before it.
    std::int64_t modified_ms() const { return modified_ms_; }

    // The next line into `line`, without its "\n" (a "\r" before it is kept). The last line
    // need not end with "\n"; after it comes `end`. Lines have no length limit.
    Next next_line(std::string& line);

  private:
    LineFile(int fd, std::int64_t modified_ms);

    int fd_ = -1;
    std::int64_t modified_ms_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool at_end_ = false;
};

}  // namespace kavrel::platform
