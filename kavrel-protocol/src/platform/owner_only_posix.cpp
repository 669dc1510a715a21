/*
 * Sets owner-only access through mode bits. Both folder creators share one mkdir path and differ
 * only for a folder that already exists: one then applies chmod, the other leaves its mode alone.
 * Missing parents get default permissions, not 0700.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/owner_only.h"

namespace kavrel::platform {

Result<void> restrict_to_current_user(const std::filesystem::path& path, PathKind kind) {
    const mode_t mode = kind == PathKind::folder ? 0700 : 0600;
    if (::chmod(path.c_str(), mode) != 0) {
        return fail(fmt::format("chmod failed for {}: {}", path.string(),
                                std::system_category().message(errno)));
    }
    return {};
}

Result<void> create_owner_only_dir(const std::filesystem::path& path) {
    if (auto r = create_dir_owner_only_when_new(path); !r) return r;
    return restrict_to_current_user(path, PathKind::folder);
}

Result<void> create_dir_owner_only_when_new(const std::filesystem::path& given) {
    // "a/b/" names the folder b; its parent is a, not a/b.
    const std::filesystem::path path = given.has_filename() ? given : given.parent_path();
    const auto parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(ec.message());
    }
    // The mode goes in with the creation, leaving no moment when the folder is open to others; the
    // umask can only clear bits from 0700.
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        struct stat st;
        // EEXIST is fine if a folder is there; stat follows links, so a link to a folder passes.
        if (err != EEXIST || ::stat(path.c_str(), &st) != 0)
            return fail(std::system_category().message(err));
        if (!S_ISDIR(st.st_mode)) return fail(std::system_category().message(ENOTDIR));
    }
    return {};
}

}  // namespace kavrel::platform
