#pragma once

// The folders an IDE client may browse, and the fixed order of a folder listing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::daemon {

// The nearest trusted project folder at or above a path, as the workspace service finds it
// from the trust store in the home: (home, path) -> folder, or nothing.
using TrustedProjectFinder = std::function<std::optional<std::filesystem::path>(
    const std::filesystem::path& home, const std::filesystem::path& path)>;

// The canonical allowed folders in the given order (one that cannot be canonicalised is
// dropped), then the canonical nearest trusted project of the path, when there is one.
// The path is judged by its canonical form, or by its lenient form when it does not exist.
std::vector<std::filesystem::path> collect_browse_roots(
    const std::filesystem::path& path, const std::vector<std::filesystem::path>& allowed,
    const std::filesystem::path& home, const TrustedProjectFinder& find_trusted_project);

// The kind words of a listing entry.
namespace listing_kind {
inline constexpr std::string_view file = "file";
inline constexpr std::string_view directory = "directory";
inline constexpr std::string_view symlink = "symlink";
}  // namespace listing_kind

struct ListingEntry {
    std::string name;
    std::string_view kind;  // one of listing_kind

    bool operator==(const ListingEntry&) const = default;
};

// By name, then by kind, both as UTF-8 bytes (no case folding; a prefix first); stable.
void sort_name_kind_entries(std::vector<ListingEntry>& entries);

}  // namespace kavrel::daemon
