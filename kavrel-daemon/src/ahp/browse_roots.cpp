/*
 * Works out which folders a browse request may reach and puts listing entries in a fixed order.
 * Roots are gathered in canonical form, so that later comparisons need not deal with links or
 * relative parts.
 */
#include "ahp/browse_roots.h"

#include <algorithm>
#include <tuple>

#include "platform/canonical_path.h"
#include "workspace/resolve_path.h"

namespace kavrel::daemon {

namespace fs = std::filesystem;

std::vector<fs::path> collect_browse_roots(const fs::path& path,
                                           const std::vector<fs::path>& allowed,
                                           const fs::path& home,
                                           const TrustedProjectFinder& find_trusted_project) {
    std::vector<fs::path> roots;
    roots.reserve(allowed.size() + 1);
    for (const fs::path& folder : allowed) {
        if (auto canonical = platform::plain_canonical_path(folder)) {
            roots.push_back(std::move(canonical).value());
        }
    }
    auto canonical = platform::plain_canonical_path(path);
    // The project lookup needs a path even when nothing exists there yet, hence the lenient form.
    const fs::path judged = canonical ? std::move(canonical).value() : resolve_path_lenient(path);
    if (auto project = find_trusted_project(home, judged)) {
        if (auto folder = platform::plain_canonical_path(*project)) {
            roots.push_back(std::move(folder).value());
        }
    }
    // Duplicates stay: a trusted project that is also an allowed folder appears twice.
    return roots;
}

void sort_name_kind_entries(std::vector<ListingEntry>& entries) {
    // std::string and std::string_view compare as unsigned bytes.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListingEntry& a, const ListingEntry& b) {
                         // "B" sorts before "a" and "a" before "ab"; for equal names, "directory"
                         // comes before "file".
                         return std::tie(a.name, a.kind) < std::tie(b.name, b.kind);
                     });
}

}  // namespace kavrel::daemon
