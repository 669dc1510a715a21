/*
 * Keeps the map of registered folders in a JSON file under the home and turns its entries into
 * records. A change takes the file's lock, reads the map, alters it in memory and writes the whole
 * file back before the lock goes out of scope. Listing takes no lock and relies on the atomic
 * replacement to see either the old file or the new one. Trust is not stored here; the trust store
 * is asked for it when a record is built.
 */
#include "workspace/registry.h"

#include "base/clock.h"
#include "builders/list_builders.h"
#include "home/home.h"
#include "workspace/folder_paths.h"
#include "workspace/stored_json.h"
#include "workspace/trust_store.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

// The registry to change: an unreadable file fails the change, so that it is never replaced
// as if it were empty; a corrupt one reads as empty and goes aside once a new one is written.
Result<WorkspacesFile, WorkspaceError> registry_to_change(const fs::path& home) {
    WorkspacesFile file = read_workspaces_file(home);
    if (file.outcome == WorkspacesFile::Outcome::unreadable) {
        return fail(WorkspaceError::io(std::move(file.error)));
    }
    return file;
}

// Called with the lock held. The rename comes first because the write replaces whatever lies at
// the path; when the rename fails, the change fails too and the corrupt file stays in place.
Result<void, WorkspaceError> replace_registry(const fs::path& home, const WorkspacesFile& file) {
    if (file.outcome == WorkspacesFile::Outcome::corrupt) {
        if (auto aside = set_aside_corrupt(home::workspaces_path(home)); !aside) {
            return fail(aside.error());
        }
    }
    return write_workspaces_file(home, file.folders);
}

}  // namespace

WorkspacesFile read_workspaces_file(const fs::path& home) {
    WorkspacesFile file;
    StoredJson stored = read_stored_json(home::workspaces_path(home));
    file.outcome = stored.outcome;
    file.error = std::move(stored.error);
    if (stored.outcome != StoredJson::Outcome::loaded) return file;
    // Stays corrupt through the early returns below and becomes loaded only once the whole map has
    // been read, so a partly filled map never leaves the function.
    file.outcome = WorkspacesFile::Outcome::corrupt;
    const json::Value* folders = stored.value.find("workspaces");
    if (!stored.value.is_object() || !folders || !folders->is_object()) return file;
    WorkspacesMap map;
    for (const json::Member& member : folders->as_object()) {
        // A negative or fractional time makes the whole file unusable, not just the entry.
        if (member.value.kind() != json::Kind::unsigned_int) return file;
        map.insert_or_assign(member.key, member.value.as_u64());
    }
    file.outcome = WorkspacesFile::Outcome::loaded;
    file.folders = std::move(map);
    return file;
}

Result<void, WorkspaceError> write_workspaces_file(const fs::path& home,
                                                   const WorkspacesMap& folders) {
    json::Object members;
    for (const auto& [key, registered_at] : folders) {
        members.append_new(key, json::Value(registered_at));
    }
    json::Object document;
    document.append_new("workspaces", json::Value(std::move(members)));
    return write_stored_json(home::workspaces_path(home), json::Value(std::move(document)));
}

Result<wire::WorkspaceRecord, WorkspaceError> register_blocking(const fs::path& home,
                                                                const fs::path& path) {
    // Checked before canonicalising, so that a folder that is not there gets its own error instead
    // of an I/O one.
    if (!is_existing_folder(path)) return fail(WorkspaceError::path_missing(path_text(path)));
    auto canonical = canonical_form(path);
    if (!canonical) return fail(WorkspaceError::io(canonical.error()));
    const std::string key = path_text(*canonical);

    // Declared outside the block so that the lock is released before the trust file is read for
    // the record.
    std::uint64_t registered_at = 0;
    {
        auto lock = lock_for_change(home::workspaces_path(home));
        if (!lock) return fail(std::move(lock).error());
        auto file = registry_to_change(home);
        if (!file) return fail(std::move(file).error());
        // An entry that exists is left alone and returned: a folder registered at 1000 and again
        // at 5000 keeps 1000. The file is rewritten in both cases.
        registered_at = file->folders.try_emplace(key, now_epoch_ms()).first->second;
        if (auto written = replace_registry(home, *file); !written) return fail(written.error());
    }
    return wire::WorkspaceRecord{key, is_trusted(home, *canonical), registered_at};
}

Result<bool, WorkspaceError> remove_blocking(const fs::path& home, const fs::path& path) {
    // Unlike registering, removal does not require the folder to exist.
    const std::string key = normalize_path_key(path);
    auto lock = lock_for_change(home::workspaces_path(home));
    if (!lock) return fail(std::move(lock).error());
    auto file = registry_to_change(home);
    if (!file) return fail(std::move(file).error());
    // Stored keys are normalised again for the comparison, so different spellings of one folder go
    // together; a plain lookup would find one at most.
    const std::size_t removed = std::erase_if(
        file->folders, [&](const auto& entry) { return normalize_path_key(entry.first) == key; });
    // Returns without writing, which also leaves a corrupt file, read as an empty map, where it
    // is.
    if (removed == 0) return false;
    if (auto written = replace_registry(home, *file); !written) return fail(written.error());
    return true;
}

std::vector<wire::WorkspaceRecord> list_blocking(const fs::path& home) {
    // The outcome can be ignored because the map is filled only when the file loaded. The trust
    // file is read anew for each key asked about.
    return workspace_records_from_registry(
        read_workspaces_file(home).folders,
        [&home](const std::string& key) { return is_trusted(home, fs::path(key)); });
}

}  // namespace kavrel::daemon
