/*
 * Walks a folder tree with an explicit stack instead of recursion and gathers the relative paths
 * of files that match a query. Each round pops one folder, lists it, filters and sorts its
 * entries, takes the files at once and pushes the sub-folders for later rounds. Two limits end the
 * walk early, one on the files found and one on the entries examined, and what was gathered until
 * then is returned.
 */
#include "workspace/file_listing.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/folder_listing.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> kSkippedFolders = {
    ".git", ".wuv", ".venv", "target", "__pycache__", "node_modules"};

bool is_skipped_folder(std::string_view name) {
    return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

// Whether the lowered path contains the query; the path is lowered piece by piece without a
// copy, since most paths do not match.
bool contains_lowered(std::string_view path, std::string_view query) {
    if (query.size() > path.size()) return false;
    auto lowered_equal = [](char a, char b) { return text::ascii_lower(a) == b; };
    return std::search(path.begin(), path.end(), query.begin(), query.end(), lowered_equal) !=
           path.end();
}

}  // namespace

std::vector<std::string> list_workspace_files(const fs::path& root,
                                              const std::optional<std::string>& query,
                                              std::uint64_t limit) {
    std::vector<std::string> files;
    // A pending folder: its path below the root as stored (to open it) and as text (to show).
    struct Pending {
        // Both spellings are carried because replacing invalid UTF-8 changes the name, and a
        // folder could not be opened by the changed one.
        std::string raw;
        std::string text;
    };
    // The single pending folder with empty paths stands for the root itself.
    std::vector<Pending> stack(1);
    const std::string root_text = root.native();
    std::uint64_t examined = 0;
    // An absent query and an empty one both become an empty view, which switches the filter off
    // below.
    const std::string_view wanted = query ? std::string_view(*query) : std::string_view();
    while (!stack.empty()) {
        if (files.size() >= limit || examined >= kListingEntryLimit) break;
        const Pending folder = std::move(stack.back());
        stack.pop_back();
        auto listed =
            platform::list_folder(folder.raw.empty() ? root_text : root_text + "/" + folder.raw);
        if (!listed) continue;
        struct Kept {
            std::string raw;
            std::string name;  // as text
            bool folder = false;
        };
        std::vector<Kept> entries;
        entries.reserve(listed->size());
        for (platform::FolderEntry& entry : *listed) {
            using Type = platform::FolderEntry::Type;
            // Links are not followed; a FIFO, socket or device is no file to offer.
            if (entry.type == Type::link || entry.type == Type::other) continue;
            const bool is_folder = entry.type == Type::folder;
            if (is_folder && is_skipped_folder(entry.name)) continue;
            // The name is copied, not moved, because the stored bytes are still needed for the raw
            // path in the next statement.
            std::string name = text::utf8::is_valid(entry.name)
                                   ? entry.name
                                   : text::utf8::replace_invalid(entry.name);
            entries.push_back(Kept{std::move(entry.name), std::move(name), is_folder});
        }
        // Descending order suits the stack: with folders a and b, b is pushed first and a last, so
        // a is popped first and the sub-folders are visited in ascending order.
        std::sort(entries.begin(), entries.end(),
                  [](const Kept& a, const Kept& b) { return a.name > b.name; });
        for (Kept& entry : entries) {
            if (examined >= kListingEntryLimit) return files;
            // Links, special files and skipped folders were dropped before this count and so use
            // up none of the limit; files that fail the query do.
            ++examined;
            std::string relative =
                folder.text.empty() ? std::move(entry.name) : folder.text + "/" + entry.name;
            if (entry.folder) {
                std::string raw =
                    folder.raw.empty() ? std::move(entry.raw) : folder.raw + "/" + entry.raw;
                stack.push_back(Pending{std::move(raw), std::move(relative)});
                continue;
            }
            if (!wanted.empty() && !contains_lowered(relative, wanted)) continue;
            files.push_back(std::move(relative));
            if (files.size() >= limit) return files;
        }
    }
    return files;
}

}  // namespace kavrel::daemon
