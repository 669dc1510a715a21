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

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_) {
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
    if (error_exists) *error_exists = false;
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (error_exists) *error_exists = err == EEXIST;
        return fail(system_message(err));
    }
    // The umask may only narrow the mode; pin it so the owner can always read back.
    if (access == FileAccess::owner_only && ::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(system_message(err));
    }
    return File(fd);
}

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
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
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry it.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(system_message(errno));
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_message(errno));
    return {};
}

void remove_file_quietly(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

bool is_symlink_entry(const std::filesystem::path& path) noexcept {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(std::error_code(errno, std::system_category()));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(std::error_code(err, std::system_category()));
    }
    // A FIFO or device in place of a file must not hang or flood the reader.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::system_category()));
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(std::error_code(err, std::system_category()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace kavrel::platform
