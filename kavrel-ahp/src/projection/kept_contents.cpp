// Texts kept for clients under "kavrel-content:" URIs, the line counts of file edits, and the
// session and turn changesets.

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "projection/json_build.h"
#include "projection/session_projection.h"

namespace kavrel::ahp {

namespace {

// Bounds the line diff of one file edit: cells of the comparison table.
constexpr std::uint64_t kMaxDiffCells = 4'000'000;

// Lines split at "\n" with a "\r" before it dropped; a trailing "\n" adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Lines added and removed between two texts, or nothing when the comparison would be too big.
std::optional<DiffCounts> count_changed_lines(std::string_view before, std::string_view after) {
    std::vector<std::string_view> a = lines_of(before);
    std::vector<std::string_view> b = lines_of(after);
    std::size_t lead = 0;
    while (lead < a.size() && lead < b.size() && a[lead] == b[lead]) ++lead;
    std::size_t trail = 0;
    while (trail < a.size() - lead && trail < b.size() - lead &&
           a[a.size() - 1 - trail] == b[b.size() - 1 - trail]) {
        ++trail;
    }
    const std::size_t m = a.size() - lead - trail;
    const std::size_t n = b.size() - lead - trail;
    if (m != 0 && n > kMaxDiffCells / m) return std::nullopt;
    // The longest common subsequence in one row of counters.
    std::vector<std::uint32_t> row(n + 1, 0);
    for (std::size_t i = 0; i < m; ++i) {
        std::uint32_t diagonal = 0;
        for (std::size_t j = 0; j < n; ++j) {
            std::uint32_t above = row[j + 1];
            row[j + 1] = a[lead + i] == b[lead + j] ? diagonal + 1 : std::max(row[j], above);
            diagonal = above;
        }
    }
    const std::uint64_t common = row[n];
    return DiffCounts{n - common, m - common};
}

FileSide side_of(const std::string& uri, const std::string& key) {
    ContentRef content;
    content.uri = key;
    content.contentType = "text/plain";
    return FileSide{uri, std::move(content)};
}

}  // namespace

std::string SessionProjection::keep_content(std::string text) {
    ++content_counter;
    std::string key = "kavrel-content:/" + session_id + "/" + std::to_string(content_counter);
    kept_content_bytes += text.size();
    kept_contents[key] = std::move(text);
    kept_content_order.push_back(key);
    // The newest text always stays, even when it alone is above the bound.
    while (kept_content_bytes > kKeptContentLimit && kept_content_order.size() >= 2) {
        auto it = kept_contents.find(kept_content_order.front());
        if (it != kept_contents.end()) {
            kept_content_bytes -= it->second.size();
            kept_contents.erase(it);
        }
        kept_content_order.pop_front();
    }
    return key;
}

FileEdit SessionProjection::build_file_edit(const FileChangeRecord& record) const {
    FileEdit edit;
    edit.after = side_of(record.uri, record.after);
    if (record.before) edit.before = side_of(record.uri, *record.before);
    auto after = kept_contents.find(record.after);
    if (after == kept_contents.end()) return edit;
    if (!record.before) {
        edit.diff = DiffCounts{lines_of(after->second).size(), 0};
        return edit;
    }
    auto before = kept_contents.find(*record.before);
    if (before == kept_contents.end()) return edit;
    edit.diff = count_changed_lines(before->second, after->second);
    return edit;
}

ChangesetFile SessionProjection::changeset_file(const FileChangeRecord& record) const {
    ChangesetFile file;
    file.id = record.uri;
    file.edit = build_file_edit(record);
    file.nonce = record.after;
    return file;
}

Envelopes SessionProjection::update_changeset(std::vector<FileChangeRecord>& list,
                                              const FileChangeRecord& record,
                                              const std::string& channel) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const FileChangeRecord& r) { return r.uri == record.uri; });
    FileChangeRecord entry = record;
    // The file keeps the text it had before the changeset's first change to it.
    if (found != list.end()) entry.before = found->before;
    Envelopes out;
    if (entry.before) {
        auto before = kept_contents.find(*entry.before);
        auto after = kept_contents.find(entry.after);
        if (before != kept_contents.end() && after != kept_contents.end() &&
            before->second == after->second) {
            // Back where the changeset began.
            if (found == list.end()) return out;
            list.erase(found);
            out.push_back(ActionEnvelope{channel, action::FileRemoved{record.uri}});
            return out;
        }
    }
    ChangesetFile file = changeset_file(entry);
    if (found != list.end()) {
        *found = std::move(entry);
    } else {
        list.push_back(std::move(entry));
    }
    out.push_back(ActionEnvelope{channel, action::FileSet{std::move(file)}});
    return out;
}

}  // namespace kavrel::ahp
