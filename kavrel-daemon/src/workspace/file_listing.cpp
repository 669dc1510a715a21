#include "workspace/file_listing.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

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

struct Entry {
    std::string name;
    fs::path path;
    bool folder = false;
};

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
    // Each pending folder with its path relative to the root ("" for the root).
    std::vector<std::pair<fs::path, std::string>> stack;
    stack.emplace_back(root, std::string());
    std::uint64_t examined = 0;
    std::vector<Entry> entries;
    const std::string_view wanted = query ? std::string_view(*query) : std::string_view();
    while (!stack.empty()) {
        if (files.size() >= limit || examined >= kListingEntryLimit) break;
        auto [folder, prefix] = std::move(stack.back());
        stack.pop_back();
        entries.clear();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // The entry's own type, from the listing where it can tell.
            std::error_code type_error;
            const fs::file_type type = it->symlink_status(type_error).type();
            // Links are not followed; a FIFO, socket or device is no file to offer.
            if (type_error ||
                (type != fs::file_type::regular && type != fs::file_type::directory)) {
                continue;
            }
            std::string name = text::utf8::replace_invalid(it->path().filename().native());
            const bool is_folder = type == fs::file_type::directory;
            if (is_folder && is_skipped_folder(name)) continue;
            entries.push_back(Entry{std::move(name), it->path(), is_folder});
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name > b.name; });
        for (Entry& entry : entries) {
            if (examined >= kListingEntryLimit) return files;
            ++examined;
            std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
            if (entry.folder) {
                stack.emplace_back(std::move(entry.path), std::move(relative));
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
