/*
 * Takes the instance lock of one home in a fixed order: the private folder, the lock file inside
 * it, the file's permissions, and last the lock itself.
 */
#include "startup/daemon_lock.h"

#include "home/home.h"
#include "platform/owner_only.h"
#include "startup/startup_files.h"

namespace kavrel::daemon {

Result<DaemonLock, LifecycleError> DaemonLock::acquire(const std::filesystem::path& home) {
    if (auto dir = create_private_dir(home); !dir) return fail(LifecycleError::io(dir.error()));
    std::filesystem::path path = home::daemon_lock_path(home);
    auto file = platform::FileLock::open(path);
    if (!file) return fail(LifecycleError::io(file.error().message));
    // A lock file left by an older build may still be open to others.
    (void)platform::restrict_to_current_user(path, platform::PathKind::file);
    // Any return from here drops the local file handle. Only held_elsewhere becomes
    // already_running; other lock failures stay I/O errors.
    if (auto locked = file->try_lock(); !locked) {
        if (locked.error().held_elsewhere) return fail(LifecycleError::already_running(path));
        return fail(LifecycleError::io(locked.error().message));
    }
    return DaemonLock(std::move(path), std::move(file).value());
}

}  // namespace kavrel::daemon
