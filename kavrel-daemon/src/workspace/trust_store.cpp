/*
 * Records which project folders are trusted, each with a fingerprint taken when trust was given. A
 * folder counts as trusted only while its current fingerprint equals the stored one, so a changed
 * fingerprint ends trust without any write. Questions read the file without a lock; granting and
 * withdrawing hold the lock from the reading to the replacement. Folders are matched by a path key
 * computed from the stored key, not by the stored text.
 */
#include "workspace/trust_store.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "home/home.h"
#include "workspace/fingerprint.h"
#include "workspace/folder_paths.h"
#include "workspace/stored_json.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

// The stored fingerprint of an entry; entries of any other shape are kept but never count.
const std::string* stored_fingerprint(const json::Value& entry) {
    // Points into the entry, so it is valid only as long as the map holding that entry.
    const std::string* fingerprint = entry.find_string("fingerprint");
    return fingerprint && !fingerprint->empty() ? fingerprint : nullptr;
}

// The path key of the folder a stored key names.
std::string stored_path_key(std::string_view stored_key) {
    return normalize_path_key(folder_of_stored_key(stored_key));
}

json::Value trust_entry(const ProjectFingerprint& fingerprint) {
    json::Array resources;
    for (const std::string& resource : fingerprint.resources) resources.emplace_back(resource);
    // A project without resources is recorded as trusted for what trust gates.
    if (resources.empty()) {
        resources.emplace_back("git");
        resources.emplace_back("worktree");
    }
    json::Object entry;
    entry.append_new("fingerprint", json::Value(fingerprint.fingerprint));
    // Stored as text, unlike the number in workspaces.json. The trust checks here use only the
    // fingerprint, not this time or the resources.
    entry.append_new("trusted_at", json::Value(fmt::format("{}", now_epoch_ms())));
    entry.append_new("resources", json::Value(std::move(resources)));
    return json::Value(std::move(entry));
}

// Takes the map by value so that its entries can be moved out. Entries of an unknown shape pass
// through as they were read, so a rewrite does not drop them.
json::Value trust_document(std::map<std::string, json::Value> projects) {
    json::Object members;
    for (auto& [key, entry] : projects) members.append_new(key, std::move(entry));
    json::Object document;
    document.append_new("version", json::Value(1));
    document.append_new("projects", json::Value(std::move(members)));
    return json::Value(std::move(document));
}

}  // namespace

TrustFile read_trust_file(const fs::path& path) {
    TrustFile file;
    StoredJson stored = read_stored_json(path);
    file.outcome = stored.outcome;
    file.error = std::move(stored.error);
    if (stored.outcome != StoredJson::Outcome::loaded) return file;
    // Holds until the version and the form of "projects" have been checked; no project is copied
    // before that, so a corrupt outcome comes with an empty map.
    file.outcome = TrustFile::Outcome::corrupt;
    json::Object* document = stored.value.if_object();
    if (!document) return file;
    const json::Value* version = document->find("version");
    // 1.0 and 2 are not this file's version either.
    if (!version || version->kind() != json::Kind::unsigned_int || version->as_u64() != 1) {
        return file;
    }
    json::Value* projects = document->find("projects");
    if (!projects || !projects->is_object()) return file;
    for (json::Member& member : projects->as_object()) {
        file.projects.insert_or_assign(member.key, std::move(member.value));
    }
    file.outcome = TrustFile::Outcome::loaded;
    return file;
}

bool is_trusted(const fs::path& home, const fs::path& path) {
    TrustFile file = read_trust_file(home::trust_path(home));
    // A missing file counts as no trust, just as an unreadable or corrupt one does.
    if (file.outcome != TrustFile::Outcome::loaded) return false;
    const std::string key = normalize_path_key(path);
    for (const auto& [stored_key, entry] : file.projects) {
        const std::string* fingerprint = stored_fingerprint(entry);
        if (!fingerprint || stored_path_key(stored_key) != key) continue;
        // The first usable entry with the folder's key decides, even when its fingerprint differs;
        // later ones are not tried. Fingerprinting waits until a key matches, so folders without
        // an entry are spared it.
        auto current = project_fingerprint(home, path);
        return current && current->fingerprint == *fingerprint;
    }
    return false;
}

Result<bool, WorkspaceError> set_trust_blocking(const fs::path& home, const fs::path& path,
                                                bool trusted) {
    if (!is_existing_folder(path)) return fail(WorkspaceError::path_missing(path_text(path)));
    auto canonical = canonical_form(path);
    if (!canonical) return fail(WorkspaceError::io(canonical.error()));
    // The first key is the form written to the file, the second the form used for comparing.
    const std::string entry_key = stored_folder_key(*canonical);
    const std::string key = normalize_path_key(*canonical);

    const fs::path trust_file = home::trust_path(home);
    auto lock = lock_for_change(trust_file);
    if (!lock) return fail(std::move(lock).error());
    TrustFile file = read_trust_file(trust_file);
    switch (file.outcome) {
        case TrustFile::Outcome::loaded:
        case TrustFile::Outcome::missing:
            break;
        case TrustFile::Outcome::unreadable:
            // Going on would replace grants that could not be read with a file holding at most
            // this one.
            return fail(WorkspaceError::io(std::move(file.error)));
        case TrustFile::Outcome::corrupt:
            // Kept aside, not lost: it may hold grants a person wants back.
            if (auto aside = set_aside_corrupt(trust_file); !aside) return fail(aside.error());
            file.projects.clear();
            break;
    }
    // Done in both directions: withdrawing needs no more than this, and granting then puts a fresh
    // entry in place of every older spelling.
    std::erase_if(file.projects,
                  [&](const auto& project) { return stored_path_key(project.first) == key; });
    if (trusted) {
        auto fingerprint = project_fingerprint(home, *canonical);
        if (!fingerprint) {
            // Returns before the write, so a file that loaded keeps its earlier entry for the
            // folder.
            return fail(WorkspaceError::invalid_argument(std::string(kCannotFingerprint)));
        }
        file.projects.insert_or_assign(entry_key, trust_entry(*fingerprint));
    }
    // Written even when nothing was erased: withdrawing trust while the file is missing creates
    // one without projects.
    if (auto written = write_stored_json(trust_file, trust_document(std::move(file.projects)));
        !written) {
        return fail(written.error());
    }
    // The state now stored, not whether it changed.
    return trusted;
}

Result<fs::path, WorkspaceError> trusted_root_blocking(const fs::path& home, const fs::path& path) {
    // Trust comes first, so a folder without it gives not_trusted whether or not it exists.
    if (!is_trusted(home, path)) return fail(WorkspaceError::not_trusted(path_text(path)));
    if (!is_existing_folder(path)) return fail(WorkspaceError::path_missing(path_text(path)));
    auto canonical = canonical_form(path);
    if (!canonical) return fail(WorkspaceError::io(canonical.error()));
    return std::move(canonical).value();
}

std::optional<fs::path> find_trusted_project(const fs::path& home, const fs::path& path) {
    TrustFile file = read_trust_file(home::trust_path(home));
    if (file.outcome != TrustFile::Outcome::loaded) return std::nullopt;
    std::map<std::string, std::string> fingerprints;  // by path key; the last stored key wins
    for (const auto& [stored_key, entry] : file.projects) {
        if (const std::string* fingerprint = stored_fingerprint(entry)) {
            fingerprints.insert_or_assign(stored_path_key(stored_key), *fingerprint);
        }
    }
    // Climbs from the path itself towards the root and returns the nearest trusted folder. A stale
    // fingerprint does not stop the climb: for "/a/b/c", with "/a/b" stale and "/a" current, the
    // result is "/a".
    for (fs::path current = path;;) {
        if (auto found = fingerprints.find(normalize_path_key(current));
            found != fingerprints.end()) {
            auto now = project_fingerprint(home, current);
            if (now && now->fingerprint == found->second) return current;
        }
        fs::path parent = current.parent_path();
        // Ends both kinds of path: the parent of "/" is "/" again, and that of a relative "a" is
        // empty.
        if (parent.empty() || parent == current) return std::nullopt;
        current = std::move(parent);
    }
}

}  // namespace kavrel::daemon
