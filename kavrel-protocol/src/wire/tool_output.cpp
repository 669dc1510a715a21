/*
 * Bounds a growing string from the front and picks marked lines out of output text; the caller
 * owns the string and the list, and nothing is remembered here between calls.
 */
#include "wire/tool_output.h"

#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::wire {

namespace {

// ▸ U+25B8, ✓ U+2713, ✗ U+2717.
bool is_progress_line(std::string_view line) {
    return line.starts_with("\xE2\x96\xB8") || line.starts_with("\xE2\x9C\x93") ||
           line.starts_with("\xE2\x9C\x97");
}

}  // namespace

void append_bounded(std::string& text, std::string_view more, std::size_t limit) {
    if (text.size() + more.size() <= limit) {
        text.append(more);
        return;
    }
    // Only the last `limit` bytes can stay; skip what would be cut at once.
    const std::size_t total = text.size() + more.size();
    // Bytes to drop from the front of both parts joined: 5 held, 4 new and a limit of 6 give 3.
    std::size_t cut = total - limit;
    // All old text goes, so the large append is avoided. With 3 held, 10 new and a limit of 4, cut
    // is 9 and copying starts at byte 6 of `more`.
    if (cut >= text.size()) {
        std::size_t from = cut - text.size();
        while (from < more.size() && text::utf8::is_continuation(more[from])) ++from;
        text.assign(more.substr(from));
        return;
    }
    text.append(more);
    while (cut < text.size() && text::utf8::is_continuation(text[cut])) ++cut;
    text.erase(0, cut);
}

void add_progress_lines(std::vector<std::string>& lines, std::string_view text) {
    bool added = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_white_space(line);
        if (!is_progress_line(line)) continue;
        // Only neighbours count: a line may return after a different one.
        if (!lines.empty() && lines.back() == line) continue;
        lines.emplace_back(line);
        added = true;
    }
    if (added && lines.size() > kMaxProgressLines) {
        // With 70 lines the first 6 go.
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxProgressLines));
    }
}

}  // namespace kavrel::wire
