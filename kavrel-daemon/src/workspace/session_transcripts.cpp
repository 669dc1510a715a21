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

// The member "id" of an object when it is text.
std::optional<std::string> read_id_field(const json::Value& value) {
    const std::string* id = value.find_string("id");
    if (!id) return std::nullopt;
    return *id;
}

// Whether the file's first line is JSON whose "id" is exactly the id. A file that cannot be
// read, or whose first line is not JSON, does not.
bool first_line_names(const fs::path& file, std::string_view session_id) {
    auto lines = platform::LineFile::open(file);
    if (!lines) return false;
    std::string line;
    if (lines->next_line(line) != platform::LineFile::Next::line) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto value = json::parse(line);
    return value && read_id_field(*value) == session_id;
}

}  // namespace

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
        bool matches = name == exact_name || name.ends_with(name_suffix);
        if (!matches) {
            if (!listed) listed = home::find_session_summary(home, session_id).has_value();
            matches = *listed && first_line_names(file, session_id);
        }
        std::error_code ec;
        if (matches && fs::remove(file, ec) && !ec) removed = true;
    }
    return removed;
}

}  // namespace kavrel::daemon
