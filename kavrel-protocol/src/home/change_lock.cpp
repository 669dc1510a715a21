/*
 * Opens a lock file named after the target, such as ".agent.toml.lock" beside "agent.toml", waits
 * for its lock and moves the held lock to the caller; either failure names the lock file.
 */
#include "home/change_lock.h"

#include <fmt/format.h>

#include <string>

namespace kavrel::home {

Result<platform::FileLock> lock_file_changes(const std::filesystem::path& file) {
    const std::filesystem::path path =
        file.parent_path() / ("." + file.filename().string() + ".lock");
    auto lock = platform::FileLock::open(path);
    if (!lock) return fail(fmt::format("lock {}: {}", path.string(), lock.error().message));
    if (auto r = lock->lock(); !r) {
        return fail(fmt::format("lock {}: {}", path.string(), r.error().message));
    }
    return std::move(lock).value();
}

}  // namespace kavrel::home
