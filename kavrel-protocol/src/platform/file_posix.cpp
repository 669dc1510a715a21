/*
 * Creates, writes, replaces and reads files through raw descriptors, turning errno into messages
 * or error codes. Both readers, read_file_chunks and LineFile, open through open_regular, so the
 * check for a regular file sits in one place, and read_whole_file is built on the chunk reader.
 * File and LineFile each own their descriptor, with -1 meaning none, and a move hands it over.
 * Calls interrupted by a signal are repeated, except for close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/file.h"

namespace kavrel::platform {
namespace {

std::string system_message(int err) {
    return std::system_category().message(err);
}

// Opens a regular file (links followed) for reading and fills `st`. Anything else is closed
// again unread: a FIFO or device in place of a file must not hang or flood the reader.
Result<int, std::error_code> open_regular(const std::filesystem::path& path, struct stat& st) {
    int fd;
    do {
        // O_NONBLOCK is needed here already: opening a FIFO that has no writer would otherwise
        // wait before fstat could tell what it is. It does not change how regular files are read.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(std::error_code(errno, std::system_category()));
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(std::error_code(err, std::system_category()));
    }
    // The check uses the open descriptor, not the path, so it describes the very file that will be
    // read.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category()));
    }
    return fd;
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_) {
    // Only one object may own the descriptor, or it would be closed twice.
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

Result<File> File::create_new(const std::filesystem::path& path, FileAccess access,
                              bool* error_exists) {
    // Cleared up front so that the flag is also right on success and on failures other than a
    // taken name.
    if (error_exists) *error_exists = false;
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
    int fd;
    do {
        // O_EXCL with O_CREAT makes the existence check and the creation one atomic step, and a
        // symbolic link at the name fails with EEXIST even when it dangles.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (error_exists) *error_exists = err == EEXIST;
        return fail(system_message(err));
    }
    // The umask may only narrow the mode; pin it so the owner can always read back.
    if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) {
        // The new file is removed again, so a failed call does not leave the name taken.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(system_message(err));
    }
    return File(fd);
}

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked. If it takes 4 of 10, the view shrinks to the
        // last 6 and the loop goes on from there.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_message(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> File::sync() {
    if (::fsync(fd_) != 0) return fail(system_message(errno));
    return {};
}

Result<void> File::close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the number again after another open
    // has reused it.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry it.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(system_message(errno));
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename swaps the name in one step, so a reader opening `to` finds either the old file or the
    // new one. It fails with EXDEV when the two paths are on different file systems.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_message(errno));
    return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

bool is_symlink_entry(const std::filesystem::path& path) noexcept {
    struct stat st;
    // A failed lstat, as for a name that does not exist, counts as not a link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    std::string out;
    // Returning true each time keeps the reader going to the end, so only the error needs checking
    // afterwards.
    auto read = read_file_chunks(path, 65536, [&out](std::string_view chunk) {
        out.append(chunk);
        return true;
    });
    if (!read) return fail(read.error());
    return out;
}

Result<bool, std::error_code> read_file_chunks(const std::filesystem::path& path,
                                               std::size_t chunk_bytes,
                                               const std::function<bool(std::string_view)>& take) {
    struct stat st;
    auto opened = open_regular(path, st);
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    std::unique_ptr<char[]> buf(new char[chunk_bytes]);
    // Stays true only if read reports the end. A `take` that returns false on the last piece still
    // gives false, since the end was not yet seen.
    bool to_end = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), chunk_bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(std::error_code(err, std::system_category()));
        }
        if (n == 0) break;
        // The view points into the reused buffer, so `take` must copy whatever it wants to keep
        // past the call.
        if (!take(std::string_view(buf.get(), static_cast<std::size_t>(n)))) {
            to_end = false;
            break;
        }
    }
    ::close(fd);
    return to_end;
}

LineFile::LineFile(int fd, std::int64_t modified_ms)
    : fd_(fd), modified_ms_(modified_ms), buffer_(new char[kBufferBytes]) {}

LineFile::LineFile(LineFile&& other) noexcept
    : fd_(other.fd_),
      modified_ms_(other.modified_ms_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      len_(other.len_),
      at_end_(other.at_end_) {
    other.fd_ = -1;
}

LineFile& LineFile::operator=(LineFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        modified_ms_ = other.modified_ms_;
        buffer_ = std::move(other.buffer_);
        pos_ = other.pos_;
        len_ = other.len_;
        at_end_ = other.at_end_;
        other.fd_ = -1;
    }
    return *this;
}

LineFile::~LineFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LineFile, std::error_code> LineFile::open(const std::filesystem::path& path) {
    struct stat st;
    auto opened = open_regular(path, st);
    if (!opened) return fail(opened.error());
    // tv_nsec counts forward even before 1970: half a second before the epoch is tv_sec -1 and
    // tv_nsec 500000000, giving -1000 + 500 = -500.
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                            static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
    return LineFile(*opened, ms);
}

// Takes text from the buffer and refills it when used up, so a line may span several reads. For
// "a\nb" the calls give "a", then "b", then `end`; for "a\n" the second call already gives `end`,
// not an empty line.
LineFile::Next LineFile::next_line(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (pos_ < len_) {
            any = true;
            const char* start = buffer_.get() + pos_;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
            if (newline) {
                line.append(start, static_cast<std::size_t>(newline - start));
                // The extra 1 steps over the newline, so the next call starts on the following
                // line.
                pos_ += static_cast<std::size_t>(newline - start) + 1;
                return Next::line;
            }
            // No newline in the rest of the buffer: keep this part and read on, which is why
            // `line` is cleared only at the start of the call.
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
        // `any` tells a last line without a newline from having nothing left.
        if (at_end_ || fd_ < 0) return any ? Next::line : Next::end;
        const ssize_t n = ::read(fd_, buffer_.get(), kBufferBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Next::error;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        // The next pass finds the buffer empty and returns above; later calls do not read again,
        // even if the file has grown.
        if (n == 0) at_end_ = true;
    }
}

}  // namespace kavrel::platform
