#include "workspace/folder_paths.h"

#include <system_error>

#include "builders/resolve_path.h"
#include "platform/canonical_path.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace kavrel::daemon {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
    return text::utf8::replace_invalid(path.native());
}

bool is_existing_folder(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

Result<fs::path> canonical_form(const fs::path& path) {
    return platform::plain_canonical_path(path);
}

std::string normalize_path_key(const fs::path& path) {
    std::string key = text::utf8::replace_invalid(canonical_folder_text(path.native()));
    if constexpr (platform::kPathsIgnoreCase) key = text::ascii_lower(key);
    return key;
}

}  // namespace kavrel::daemon
