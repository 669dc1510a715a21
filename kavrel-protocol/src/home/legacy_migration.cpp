/*
 * Copies the legacy home ".tolv-python" to ".kavrel" in the same user folder. migrate_legacy_home
 * decides where the copy is built: in a fresh folder that is renamed into place at the end when
 * the target is missing, or straight in the existing target. copy_dir_locked walks the tree,
 * outcome_for decides about each file, and one MigrationCopy carries the paths, flags and report
 * through the recursion. The marker is written only after the walk has returned without an error,
 * with its counts taken from the report.
 */
#include "home/legacy_migration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "home/atomic_write.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/byte_range_lock.h"
#include "platform/canonical_path.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/user_profile.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;

// The byte that writers of a transcript lock in its lock file.
constexpr std::uint64_t kTranscriptLockOffset = 0x40000000;
// The patience is for each transcript, not for the whole migration: 500 ms at 25 ms a wait is
// about 20 waits, and ten held transcripts can add some five seconds.
constexpr auto kTranscriptLockPatience = std::chrono::milliseconds(500);
constexpr auto kTranscriptLockRetry = std::chrono::milliseconds(25);

// What the marker file holds. It keeps only the numbers of files; the LegacyMigration report lists
// their paths.
struct MigrationMarker {
    std::uint64_t version = 1;
    std::uint64_t migrated_at_unix = 0;
    std::string source;
    std::uint64_t copied = 0;
    std::uint64_t overwritten = 0;
    std::uint64_t skipped_existing = 0;
};

constexpr auto describe_json(json::Of<MigrationMarker>) {
    using R = MigrationMarker;
    // These names are the keys in the marker's JSON, so a new field needs its member here as well.
    return json::record<R>("MigrationMarker",                                       //
                           json::member("version", &R::version),                    //
                           json::member("migrated_at_unix", &R::migrated_at_unix),  //
                           json::member("source", &R::source),                      //
                           json::member("copied", &R::copied),                      //
                           json::member("overwritten", &R::overwritten),            //
                           json::member("skipped_existing", &R::skipped_existing));
}

// Existing files are looked up in `target` while bytes go to `destination`; the two differ only
// when the target was missing. `report` is borrowed from migrate_legacy_home and must outlive the
// walk.
struct MigrationCopy {
    fs::path source_root;
    fs::path target;
    fs::path destination;
    bool target_was_missing = false;
    bool force = false;
    LegacyMigration* report = nullptr;
};

// Replacing invalid bytes can change a name, so the result is for reports and messages, not for
// opening the file again.
std::string text_of(const fs::path& p) {
    return text::utf8::replace_invalid(p.native());
}

std::string recorded(const fs::path& relative) {
    std::string t = text_of(relative);
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
}

Failure<std::string> system_failure(const std::error_code& ec) {
    return fail(ec.message());
}

// Compares the whole first component: "sessions/a" matches, "sessions-old" and "old/sessions" do
// not.
bool starts_with_sessions(const fs::path& relative) {
    return !relative.empty() && *relative.begin() == "sessions";
}

// The folder the fresh home is assembled in, owner-only from its creation on like every new
// home, so no copied secret is ever open to others. A name that is taken is never reused.
Result<fs::path> create_migrating_folder(const fs::path& user_home) {
    while (true) {
        const fs::path p =
            user_home / (std::string(kMigratingPrefix) + platform::random_letters_or_digits(6));
        // mkdir fails when anything has the name, so success means the folder is new and this call
        // made it. Only EEXIST leads to another name; other errors return, which keeps the loop
        // from spinning on a full or read-only disk.
        if (::mkdir(p.c_str(), 0700) == 0) return p;
        if (errno != EEXIST) return system_failure(std::error_code(errno, std::system_category()));
    }
}

// Keeps every complete line; a text without any line break is kept only when it is one whole
// JSON value, since a writer may have stopped halfway through it.
std::string complete_lines(std::string content) {
    if (content.empty() || content.back() == '\n') return content;
    // Cuts just after the last line break: in "a\nb" it is at index 1, so two characters stay and
    // the unfinished "b" goes.
    const std::size_t last = content.rfind('\n');
    if (last != std::string::npos) {
        content.resize(last + 1);
        return content;
    }
    // The added line break keeps a line appended later from running into this one.
    if (json::from_text<json::Value>(content)) return content + "\n";
    return std::string();
}

// Reads a transcript under its writers' lock, waiting up to the patience for it. A lock still
// held after that is not worth failing the migration for: the transcript is read as it stands,
// without the lock, and only its complete lines are kept. The legacy home keeps the original.
Result<std::string> read_transcript(const fs::path& source) {
    const fs::path lock_path =
        source.parent_path() / ".locks" / (source.filename().native() + ".lock");
    // Only an existing lock file is opened. If that fails, the transcript is read at once without
    // a lock.
    auto lock = platform::ByteRangeLock::open_existing(lock_path);
    if (lock) {
        const auto deadline = std::chrono::steady_clock::now() + kTranscriptLockPatience;
        while (true) {
            auto taken = lock->try_lock(kTranscriptLockOffset, 1);
            // An error other than a lock held elsewhere also ends the waiting, since trying again
            // would not help; the read still goes ahead.
            if (taken || !taken.error().held_elsewhere) break;
            // The deadline is checked after a try, so even a slow start gets at least one.
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(kTranscriptLockRetry);
        }
    }
    auto text = platform::read_whole_file(source);
    if (lock) lock->unlock();
    if (!text) return system_failure(text.error());
    return std::move(text).value();
}

// Written owner-only: the legacy home holds secrets (local.env, mcp.json), and a copy must
// never be readable by others, not even while the file is being written.
Result<void> write_copy(const fs::path& destination, std::string_view bytes) {
    if (auto r = write_file_atomic(destination, bytes, platform::FileAccess::owner_only); !r) {
        return fail(std::move(r).error());
    }
    return {};
}

Result<void> copy_plain(const fs::path& source, const fs::path& destination) {
    auto bytes = platform::read_whole_file(source);
    if (!bytes) return system_failure(bytes.error());
    return write_copy(destination, *bytes);
}

enum class Outcome { copied, overwritten, skipped };

// Looks at the entry itself without following a link, so even a link to nothing counts as present.
// A folder where the file should go is skipped even with `force`, so no folder is ever removed to
// make room for a file.
Outcome outcome_for(const MigrationCopy& m, const fs::path& relative) {
    // A missing target holds nothing that could clash, so no lookup is needed.
    if (m.target_was_missing) return Outcome::copied;
    std::error_code ec;
    const auto there = fs::symlink_status(m.target / relative, ec);
    if (there.type() == fs::file_type::not_found) return Outcome::copied;
    if (there.type() == fs::file_type::directory) return Outcome::skipped;
    return m.force ? Outcome::overwritten : Outcome::skipped;
}

// Handles one folder and calls itself for each subfolder. Paths relative to the source root decide
// the special cases and are what the report records. The first failure returned ends the whole
// walk.
Result<void> copy_dir_locked(MigrationCopy& m, const fs::path& folder) {
    // The root relative to itself is ".". It is turned into an empty path, so that joined names
    // read "sessions" and not "./sessions", which the first-component test relies on.
    const fs::path relative_folder = folder.lexically_relative(m.source_root) == "."
                                         ? fs::path()
                                         : folder.lexically_relative(m.source_root);
    const bool at_top = relative_folder.empty();
    const bool in_sessions = starts_with_sessions(relative_folder);

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return system_failure(ec);
    std::vector<fs::path> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename());
    }
    // Directory order is unspecified; sorting by bytes makes the copying and the report's lists
    // follow the same order on each run.
    std::sort(names.begin(), names.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    for (const fs::path& name : names) {
        const fs::path entry = folder / name;
        const auto status = fs::symlink_status(entry, ec);
        // An entry that vanished after the listing, or cannot be examined, is passed over rather
        // than failing the migration.
        if (ec || status.type() == fs::file_type::not_found) continue;
        const fs::path relative = relative_folder / name;

        if (status.type() == fs::file_type::directory) {
            // Only the top-level "daemon" folder is left out; a folder of that name deeper down is
            // copied.
            if (at_top && name == "daemon") continue;
            // These folders hold the lock files that read_transcript looks for, not content of the
            // home.
            if (in_sessions && name == ".locks") continue;
            // A folder is made before its entries are looked at, so empty ones are carried over
            // too.
            fs::create_directories(m.destination / relative, ec);
            if (ec) return system_failure(ec);
            if (auto r = copy_dir_locked(m, entry); !r) return r;
            continue;
        }
        // FIFOs, sockets and devices are no part of a home, and reading one could hang.
        const bool is_link = status.type() == fs::file_type::symlink;
        if (!is_link && status.type() != fs::file_type::regular) continue;
        // copy_and_mark writes a marker of its own, so one found in the source must not be copied
        // or counted.
        if (at_top && name == kMigrationMarker) continue;

        // Decided before any reading, so a skipped transcript costs no wait for its lock.
        const Outcome outcome = outcome_for(m, relative);
        if (outcome == Outcome::skipped) {
            m.report->skipped_existing.push_back(recorded(relative));
            continue;
        }
        const fs::path destination = m.destination / relative;
        if (is_link) {
            (void)fs::read_symlink(entry, ec);
            if (ec) return system_failure(ec);
            fs::create_directories(destination.parent_path(), ec);
            if (ec) return system_failure(ec);
            // A link to a folder or to nothing is not carried over.
            if (!fs::is_regular_file(entry, ec)) continue;
            // write_file_atomic follows a link at its target, so a link left here would send the
            // bytes to the file it leads to. Removing it first makes the copy a plain file.
            if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found &&
                !fs::is_directory(fs::symlink_status(destination, ec))) {
                fs::remove(destination, ec);
                if (ec) return system_failure(ec);
            }
            // Reading through the link copies the content of the file it leads to, so the new home
            // gets a file and not a link.
            if (auto r = copy_plain(entry, destination); !r) return r;
        } else if (in_sessions && name.native().ends_with(".jsonl")) {
            // Only ".jsonl" files below "sessions" are read this way, as their writers may be
            // appending right now; the same ending elsewhere is copied byte for byte.
            auto content = read_transcript(entry);
            if (!content) return fail(std::move(content).error());
            if (auto r = write_copy(destination, complete_lines(std::move(content).value())); !r)
                return r;
        } else {
            if (auto r = copy_plain(entry, destination); !r) return r;
        }
        (outcome == Outcome::copied ? m.report->copied : m.report->overwritten)
            .push_back(recorded(relative));
    }
    return {};
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number: -5 would become 18446744073709551611.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Never over an existing target: a migration that lost a race must not replace the winner's.
Result<void> rename_into_place(const fs::path& from, const fs::path& to) {
    // A plain rename would silently replace an empty folder at `to`; with this flag anything there
    // makes the call fail. Both paths lie in the user's folder, as a rename cannot cross file
    // systems.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return system_failure(std::error_code(errno, std::system_category()));
    }
    return {};
}

// The marker goes into `destination`, before any rename, so a home that appears under its final
// name already has it.
Result<void> copy_and_mark(MigrationCopy& m) {
    if (auto r = copy_dir_locked(m, m.source_root); !r) return r;
    MigrationMarker marker;
    marker.migrated_at_unix = unix_seconds_now();
    marker.source = m.report->source;
    marker.copied = m.report->copied.size();
    marker.overwritten = m.report->overwritten.size();
    marker.skipped_existing = m.report->skipped_existing.size();
    auto r =
        write_file_atomic(m.destination / kMigrationMarker, json::to_indented_text(marker) + "\n");
    if (!r) return fail(std::move(r).error());
    return {};
}

}  // namespace

Result<LegacyMigration> migrate_legacy_home(const std::optional<fs::path>& user_home_override,
                                            bool force) {
    std::optional<fs::path> user_home = user_home_override;
    if (!user_home) user_home = platform::user_profile_dir();
    if (!user_home) return fail("could not determine OS home directory");
    if (auto canonical = platform::plain_canonical_path(*user_home)) user_home = *canonical;

    const fs::path legacy = *user_home / ".tolv-python";
    const fs::path target = *user_home / ".kavrel";
    std::error_code ec;
    // is_directory follows links, so a legacy home that is a link to a folder is accepted.
    if (!fs::is_directory(legacy, ec)) {
        return fail("legacy home directory does not exist: " + text_of(legacy));
    }

    LegacyMigration report;
    report.source = text_of(legacy);
    report.target = text_of(target);
    // Starts out as a copy straight into the target; the branch below redirects it when there is
    // no target yet.
    MigrationCopy m{legacy, target, target, false, force, &report};

    const auto target_status = fs::status(target, ec);
    if (target_status.type() == fs::file_type::not_found) {
        auto folder = create_migrating_folder(*user_home);
        if (!folder) return fail(std::move(folder).error());
        // Until the rename, others see no ".kavrel" at all rather than a half-filled one.
        m.destination = *folder;
        m.target_was_missing = true;
    } else {
        fs::create_directories(target, ec);
        if (ec) return system_failure(ec);
    }

    auto done = copy_and_mark(m);
    // The rename is tried only once both the walk and the marker have succeeded.
    if (done && m.target_was_missing) done = rename_into_place(m.destination, target);
    if (!done) {
        // Only the folder made by this call is removed. In a target that already existed, the
        // files copied so far stay, and a later run without `force` skips them.
        if (m.target_was_missing) fs::remove_all(m.destination, ec);
        return fail(std::move(done).error());
    }
    return report;
}

}  // namespace kavrel::home
