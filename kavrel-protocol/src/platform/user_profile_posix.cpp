/*
 * Looks up the effective user's passwd entry, growing the buffer while it is too small, and copies
 * the home folder into a path before the buffer is freed.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/user_profile.h"

namespace kavrel::platform {

std::optional<std::filesystem::path> user_profile_dir() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
        // From 4096 bytes, eight doublings reach the 1 MiB bound; ERANGE after that gives no
        // folder.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace kavrel::platform
