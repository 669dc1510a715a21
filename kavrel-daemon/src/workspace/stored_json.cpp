/*
 * Holds the file steps shared by the stores that rewrite a JSON file. Reading reports failures in
 * its outcome, so that the caller decides what they mean; the other steps return them as I/O
 * errors. A caller must lock before reading and keep the lock until the write is done, or a change
 * made by another in between would be lost.
 */
#include "workspace/stored_json.h"

#include <cerrno>
#include <system_error>

#include "home/atomic_write.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/file.h"
#include "startup/lifecycle_error.h"
#include "text/utf8.h"

namespace kavrel::daemon {

namespace fs = std::filesystem;

StoredJson read_stored_json(const fs::path& path) {
    StoredJson stored;
    auto bytes = platform::read_whole_file(path);
    if (!bytes) {
        // Returns the default outcome, missing, so that a file not yet written is no error.
        if (bytes.error() == std::errc::no_such_file_or_directory) return stored;
        stored.outcome = StoredJson::Outcome::unreadable;
        stored.error = bytes.error().message();
        return stored;
    }
    stored.outcome = StoredJson::Outcome::corrupt;
    if (!text::utf8::is_valid(*bytes)) return stored;
    auto parsed = json::parse(*bytes);
    if (!parsed) return stored;
    stored.outcome = StoredJson::Outcome::loaded;
    stored.value = std::move(parsed).value();
    return stored;
}

Result<platform::FileLock, WorkspaceError> lock_for_change(const fs::path& path) {
    const fs::path lock_path = path.parent_path() / ("." + path.filename().string() + ".lock");
    std::error_code ec;
    // The lock file can only be created in a folder that exists; one already there is not an
    // error.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(WorkspaceError::io(ec.message()));
    auto lock = platform::FileLock::open(lock_path);
    if (!lock) return fail(WorkspaceError::io(lock.error().message));
    if (auto locked = lock->lock(); !locked) {
        return fail(WorkspaceError::io(locked.error().message));
    }
    return std::move(lock).value();
}

Result<void, WorkspaceError> set_aside_corrupt(const fs::path& path) {
    fs::path aside = path;
    // Appends to the name itself, where /= would add a path part: "trust.json" becomes
    // "trust.json.corrupt".
    aside += ".corrupt";
    if (auto moved = platform::replace_file(path, aside); !moved) {
        return fail(WorkspaceError::io(moved.error()));
    }
    return {};
}

Result<void, WorkspaceError> write_stored_json(const fs::path& path, const json::Value& document) {
    if (auto written = home::write_file_atomically(path, json::to_indented(document)); !written) {
        return fail(WorkspaceError::io(LifecycleError::io(written.error()).text()));
    }
    return {};
}

}  // namespace kavrel::daemon
