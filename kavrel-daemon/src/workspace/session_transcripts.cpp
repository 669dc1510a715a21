#include "workspace/session_transcripts.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "home/transcripts.h"
#include "json/reader.h"
#include "platform/file.h"
#include "text/utf8.h"

namespace kavrel::daemon {
namespace {

namespace fs = std::filesystem;

// Only names are compared with the id and only paths the folder listing gave are deleted, so
// an id like "../x" could never reach outside the folder; it is refused all the same.
bool is_plain_session_id(std::string_view id) {
    return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The "id" of the file's first line; nothing when the file cannot be read or that line is not
// JSON with a text "id".
std::optional<std::string> first_line_id(const fs::path& file) {
    auto lines = platform::LineFile::open(file);
    if (!lines) return std::nullopt;
    std::string line;
    if (lines->next_line(line) != platform::LineFile::Next::line) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    return read_id_field(*value);
}

}  // namespace

std::optional<std::string> read_id_field(const json::Value& value) {
    const std::string* id = value.find_string("id");
    if (!id) return std::nullopt;
    return *id;
}

bool remove_session_transcripts(const fs::path& home, std::string_view session_id) {
    if (!is_plain_session_id(session_id)) return false;
    auto files = home::list_transcript_files(home);
    if (!files) return false;
    const std::string exact_name = std::string(session_id) + ".jsonl";
    const std::string name_suffix = "-" + exact_name;
    // Whether a saved session has the id: asked once, when a file of another name is met.
    std::optional<bool> listed;
    bool removed = false;
    for (const fs::path& file : *files) {
        const std::string name = text::utf8::replace_invalid(file.filename().native());
        bool matches = name == exact_name;
        if (!matches && name.ends_with(name_suffix)) {
            // "foo-abc.jsonl" ends like a transcript of "abc"; its header says whose it is.
            std::optional<std::string> id = first_line_id(file);
            matches = !id || *id == session_id;
        } else if (!matches) {
            if (!listed) listed = home::find_session_summary(home, session_id).has_value();
            matches = *listed && first_line_id(file) == session_id;
        }
        std::error_code ec;
        if (matches && fs::remove(file, ec) && !ec) removed = true;
    }
    return removed;
}

}  // namespace kavrel::daemon
