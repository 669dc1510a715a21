/*
 * Makes a path that may not exist comparable with canonical folders: it is split into a root and
 * clean parts, then ever shorter leading pieces are canonicalised until one succeeds, and the
 * remaining parts are put back behind it.
 */
#include "workspace/resolve_path.h"

#include <vector>

#include "platform/canonical_path.h"
#include "text/utf8.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

struct NormalPath {
    fs::path root;  // root name and root folder, empty for a relative path
    std::vector<fs::path> parts;

    fs::path join(std::size_t from, std::size_t to, fs::path base) const {
        for (std::size_t i = from; i < to; ++i) base /= parts[i];
        return base;
    }
};

NormalPath normalise(const fs::path& path) {
    NormalPath out{path.root_path(), {}};
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        // With nothing left to remove, ".." is dropped, for relative paths too: "a/../../b"
        // becomes "b".
        if (part == "..") {
            if (!out.parts.empty()) out.parts.pop_back();
            continue;
        }
        out.parts.push_back(part);
    }
    return out;
}

}  // namespace

fs::path resolve_path_lenient(const fs::path& path) {
    const NormalPath normal = normalise(path);
    // For "/home/u/new/f", n is 4: keep = 3 tries "/home/u/new"; if that fails, keep = 2 tries
    // "/home/u" and "new/f" is appended to its canonical form.
    const std::size_t n = normal.parts.size();
    // Ancestors from the parent upward; a relative path's last one would be "", which names
    // nothing.
    for (std::size_t keep = n; keep-- > 0;) {
        if (keep == 0 && normal.root.empty()) break;
        auto canonical = platform::plain_canonical_path(normal.join(0, keep, normal.root));
        if (canonical) return normal.join(keep, n, std::move(canonical).value());
    }
    return normal.join(0, n, normal.root);
}

std::string canonical_folder_text(std::string_view folder) {
    auto canonical = platform::plain_canonical_path(std::filesystem::path(std::string(folder)));
    if (!canonical) return std::string(folder);
    return text::utf8::replace_invalid(canonical->string());
}

}  // namespace kavrel::daemon
