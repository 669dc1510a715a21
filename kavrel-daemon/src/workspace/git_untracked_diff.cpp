#include "workspace/git_untracked_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "platform/file.h"
#include "text/utf8.h"
#include "workspace/git_output.h"

namespace kavrel::daemon {

namespace {

namespace fs = std::filesystem;

// The unified hunk that adds every line of `content` to an empty file.
void append_added_hunk(std::string& out, std::string_view content) {
    const std::size_t breaks =
        static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    const bool final_break = content.ends_with('\n');
    const std::size_t lines = breaks + (final_break ? 0 : 1);
    if (lines == 1) {
        out += "@@ -0,0 +1 @@\n";
    } else {
        out += fmt::format("@@ -0,0 +1,{} @@\n", lines);
    }
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        end = end == std::string_view::npos ? content.size() : end + 1;
        out += '+';
        out.append(content.substr(pos, end - pos));
        pos = end;
    }
    if (!final_break) out += "\n\\ No newline at end of file\n";
}

// The file's text when it is one we show: a regular file, not a link, small, no NUL byte,
// valid UTF-8.
std::optional<std::string> readable_text(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kUntrackedFileLimit) return std::nullopt;
    // Refuses anything that stopped being a regular file since, without opening it for a read
    // that could block.
    auto content = platform::read_whole_file(path);
    if (!content || content->size() > kUntrackedFileLimit) return std::nullopt;
    if (content->find('\0') != std::string::npos) return std::nullopt;
    if (!text::utf8::is_valid(*content)) return std::nullopt;
    return std::move(*content);
}

// One side's name in the headers: bare, or quoted as git quotes it when the name is not UTF-8
// or holds a control character (a line break would end the header).
std::string side_name(std::string_view side, std::string_view shown) {
    std::string name = std::string(side) + std::string(shown);
    const bool plain =
        text::utf8::is_valid(shown) && std::none_of(shown.begin(), shown.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
    return plain ? name : git_quoted_name(name);
}

}  // namespace

std::string untracked_file_diff(const fs::path& root, std::string_view names) {
    std::string out;
    std::size_t total = 0;
    while (!names.empty()) {
        const std::size_t end = names.find('\0');
        const std::string_view name = names.substr(0, end);
        names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
        if (name.empty()) continue;
        if (total > kUntrackedTotalLimit - 1) break;

        const std::optional<std::string> content =
            readable_text(root / fs::path(std::string(name)));
        if (!content) continue;

        std::string shown(name);
        std::replace(shown.begin(), shown.end(), '\\', '/');
        const std::string old_side = side_name("a/", shown);
        const std::string new_side = side_name("b/", shown);
        std::string piece = fmt::format(
            "diff --git {} {}\nnew file mode 100644\nindex 0000000..0000000\n", old_side, new_side);
        if (!content->empty()) {
            piece += fmt::format("--- /dev/null\n+++ {}\n", new_side);
            append_added_hunk(piece, *content);
        }
        total += piece.size();
        if (total > kUntrackedTotalLimit && !out.empty()) break;
        out += piece;
        if (!out.ends_with('\n')) out += '\n';
    }
    return out;
}

}  // namespace kavrel::daemon
