/*
 * Replaces whole files by writing a new temporary file in the target's folder and renaming it over
 * the target, and clears away temporary files that interrupted writes left behind. The two writers
 * differ in how they name the temporary file, treat a link and choose its access; finish() then
 * does the write, flush and rename for both. is_temporary_file_name recognises exactly the names
 * they build, so a change to either pattern must be made on both sides. The observer pointer is
 * the only state shared between calls.
 */
#include "home/atomic_write.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include "home/agent_config.h"
#include "home/home.h"
#include "home/local_env.h"
#include "platform/canonical_path.h"
#include "platform/process_id.h"
#include "platform/random.h"
#include "platform/uuid.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;

// Only a name that is already taken uses up an attempt; any other creation error ends the write at
// once.
constexpr int kMaxTemporaryNameAttempts = 65536;

// write_file_atomic's temporary files: the prefix and six letters or digits.
constexpr std::string_view kEditablePrefix = ".kavrel-tmp-";
constexpr std::size_t kEditableRandomLength = 6;
// write_file_atomically's: ".{name}.tmp-{pid}-{uuid}".
constexpr std::string_view kPrivateInfix = ".tmp-";
constexpr std::size_t kUuidTextLength = 36;

// Lowercase hyphenated UUID text, as platform::new_uuid_v7_text gives it.
bool is_uuid_text(std::string_view text) {
    if (text.size() != kUuidTextLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits, which puts them at
        // these indexes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!text::is_lower_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

bool is_editable_temporary_name(std::string_view name) {
    // The length must match exactly: 12 characters of prefix and 6 random ones, as in
    // ".kavrel-tmp-a1B2c3", make 18.
    if (name.size() != kEditablePrefix.size() + kEditableRandomLength) return false;
    if (!name.starts_with(kEditablePrefix)) return false;
    name.remove_prefix(kEditablePrefix.size());
    for (char c : name) {
        if (!text::is_ascii_letter_or_digit(c)) return false;
    }
    return true;
}

// Read from the end, since the target's name may hold anything, ".tmp-" included.
bool is_private_temporary_name(std::string_view name) {
    // The size is tested first, as the subtraction would wrap around for a shorter name. Then
    // ".daemon.json.tmp-4711-{uuid}" loses the UUID, "-", "4711" and ".tmp-" in turn, which leaves
    // ".daemon.json".
    if (name.size() < kUuidTextLength || !is_uuid_text(name.substr(name.size() - kUuidTextLength)))
        return false;
    name.remove_suffix(kUuidTextLength);
    if (!name.ends_with('-')) return false;
    name.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < name.size() && text::is_ascii_digit(name[name.size() - 1 - digits])) ++digits;
    if (digits == 0) return false;
    name.remove_suffix(digits);
    if (!name.ends_with(kPrivateInfix)) return false;
    name.remove_suffix(kPrivateInfix.size());
    // What is left must be the leading dot and at least one character of the target's name.
    return name.size() >= 2 && name.front() == '.';
}

// One pointer for the whole process. The release store pairs with the acquire load in
// notify_created, so a thread that sees the observer also sees what was set up before it.
std::atomic<testing::TemporaryFileObserver> g_observer{nullptr};

void notify_created(const fs::path& temporary) {
    if (auto observer = g_observer.load(std::memory_order_acquire)) observer(temporary);
}

Result<void> create_parent(const fs::path& parent) {
    // A bare file name has an empty parent, meaning the current folder, so there is nothing to
    // create.
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    return {};
}

std::string random_temporary_name() {
    return std::string(kEditablePrefix) + platform::random_letters_or_digits(kEditableRandomLength);
}

// Writes, flushes and moves an open temporary file over `target`; on failure the temporary
// file is gone and the target untouched.
Result<void> finish(platform::File& file, const fs::path& temporary, const fs::path& target,
                    std::string_view bytes, bool close_before_rename) {
    // Each step runs only if the one before it succeeded. The flush comes before the rename, so
    // that after a crash the target's name does not lead to bytes that never reached the disk.
    auto written = file.write_all(bytes);
    if (written) written = file.sync();
    // Closing here lets a close error still stop the rename; otherwise the file is closed after
    // the rename and the result of that is ignored.
    if (written && close_before_rename) written = file.close();
    if (written) written = platform::replace_file(temporary, target);
    if (!written) {
        (void)file.close();
        platform::remove_file_quietly(temporary);
        return written;
    }
    (void)file.close();
    return {};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               platform::FileAccess access) {
    // A rename over a link would replace the link itself, so the link is resolved first. The
    // temporary file then lies beside the real file, which also keeps the rename within one
    // folder.
    fs::path destination = target;
    if (platform::is_symlink_entry(target)) {
        // A dangling link cannot be resolved; it is then replaced by the file itself.
        if (auto resolved = platform::plain_canonical_path(target)) {
            destination = std::move(resolved).value();
        }
    }
    const fs::path parent = destination.parent_path();
    if (auto r = create_parent(parent); !r) return r;

    for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
        const fs::path temporary = parent / random_temporary_name();
        bool taken = false;
        auto file = platform::File::create_new(temporary, access, &taken);
        if (!file) {
            // Another file has this name, so the next round draws a new one.
            if (taken) continue;
            return fail(std::move(file).error());
        }
        notify_created(temporary);
        return finish(*file, temporary, destination, bytes, false);
    }
    return fail("too many temporary files exist");
}

Result<void> write_file_atomically(const fs::path& destination, std::string_view bytes) {
    // "/" has only a root and is refused here; "daemon.json" passes, with an empty parent.
    if (!destination.has_relative_path()) return fail("destination has no parent");
    const fs::path parent = destination.parent_path();
    if (auto r = create_parent(parent); !r) return r;

    std::string name = destination.filename().string();
    // The fallback changes only the temporary file's name; the rename still goes to the
    // destination as given.
    if (name.empty() || !text::utf8::is_valid(name)) name = "daemon";
    auto uuid = platform::new_uuid_v7_text();
    if (!uuid) return fail(std::move(uuid).error());
    const fs::path temporary =
        parent / ("." + name + std::string(kPrivateInfix) +
                  std::to_string(platform::current_process_id()) + "-" + *uuid);

    auto file = platform::File::create_new(temporary, platform::FileAccess::owner_only);
    if (!file) return fail(std::move(file).error());
    notify_created(temporary);
    return finish(*file, temporary, destination, bytes, true);
}

bool is_temporary_file_name(std::string_view name) {
    return is_editable_temporary_name(name) || is_private_temporary_name(name);
}

std::vector<fs::path> remove_stale_temporary_files(const fs::path& home) {
    std::vector<fs::path> folders{home, daemon_dir(home), trust_path(home).parent_path()};
    for (const fs::path& target :
         {agent_config_path(home), mcp_config_path(home), local_env_path(home)}) {
        // write_file_atomic follows a link, so its temporary files lie beside the linked file,
        // possibly outside the home.
        if (!platform::is_symlink_entry(target)) continue;
        if (auto resolved = platform::plain_canonical_path(target)) {
            folders.push_back(resolved->parent_path());
        }
    }
    // std::unique drops only neighbouring duplicates, so the list is sorted first. Two links into
    // one folder then cause one scan.
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> removed;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        // A folder that is missing or cannot be read ends only its own scan; the next folder is
        // still searched.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!is_temporary_file_name(it->path().filename().string())) continue;
            std::error_code entry_ec;
            if (!fs::is_regular_file(it->symlink_status(entry_ec))) continue;
            const auto changed = fs::last_write_time(it->path(), entry_ec);
            // A modification time in the future gives a negative age, so such a file stays.
            if (entry_ec || now - changed < kStaleTemporaryAge) continue;
            if (fs::remove(it->path(), entry_ec)) removed.push_back(it->path());
        }
    }
    return removed;
}

namespace testing {
void set_temporary_file_observer(TemporaryFileObserver observer) {
    g_observer.store(observer, std::memory_order_release);
}
}  // namespace testing

}  // namespace kavrel::home
