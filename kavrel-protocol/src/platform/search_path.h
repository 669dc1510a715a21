#pragma once

// A search list such as PATH, taken apart.

#include <string_view>
#include <vector>

namespace kavrel::platform {

// The folders of `list` in order, split at ":". An empty entry is skipped, never taken as the
// current folder.
inline std::vector<std::string_view> search_path_folders(std::string_view list) {
    std::vector<std::string_view> folders;
    while (true) {
        const std::size_t colon = list.find(':');
        if (const std::string_view entry = list.substr(0, colon); !entry.empty()) {
            folders.push_back(entry);
        }
        if (colon == std::string_view::npos) return folders;
        list.remove_prefix(colon + 1);
    }
}

}  // namespace kavrel::platform
