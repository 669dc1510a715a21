#pragma once

// Saved session transcripts: the JSON Lines files that agent workers keep in the home's
// sessions folder, one per conversation. The daemon only reads them: to list the saved
// sessions of a project folder, to find one by its id, and to rebuild its committed messages.
//
// Nothing here reports an error. A missing folder, an unreadable file, a broken header or a
// line that is not JSON counts as absent; a read error or text that is not UTF-8 in the middle
// of a file ends that file with what was read so far. Only regular files (or links to them)
// are ever opened, so a FIFO in the folder cannot block a reader.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "wire/session_records.h"
#include "wire/session_requests.h"

namespace kavrel::home {

// home/sessions
std::filesystem::path sessions_dir(const std::filesystem::path& home);

// The transcript candidates of the sessions folder in listing order: regular files (links
// followed) directly inside it whose extension is exactly "jsonl" (a name that is only
// ".jsonl" has none). Nothing when the folder cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_transcript_files(
    const std::filesystem::path& home);

// The summary of one transcript: its header (line 1: "type" "session" and non-blank "id",
// "timestamp" and "cwd", each trimmed), the title of the first user message within the first
// 200 lines or "(no messages)", and the file's last-modified time. Nothing for a file that is
// not a transcript.
std::optional<wire::PersistedSessionSummary> read_session_header(const std::filesystem::path& path);

// The words of `text` joined by single blanks, shortened to 99 characters and "…" when longer
// than 100; nothing when there are no words.
std::optional<std::string> make_session_title(std::string_view text);

// A message's "content" as text: the text itself, or the "text" parts of a list joined by
// one blank; empty otherwise.
std::string message_text(const json::Value& message);

// The "text" member of every part of type "text", in order, empty ones included.
std::vector<std::string> content_text_parts(const json::Array& parts);

// The key by which project folders are compared: trimmed, trailing separators removed, "/" as
// "\", ASCII letters lowercased.
std::string normalize_cwd_key(std::string_view path);

// The saved sessions whose folder matches `cwd` (all when it is absent or blank), newest
// first (last-modified time, then creation text); at most `limit` of them unless it is 0.
std::vector<wire::PersistedSessionSummary> list_sessions_for_cwd(
    const std::filesystem::path& home, const std::optional<std::string>& cwd, std::uint64_t limit);

// The saved session with exactly this id; transcripts named "...-{id}.jsonl" are tried first.
std::optional<wire::PersistedSessionSummary> find_session_summary(const std::filesystem::path& home,
                                                                  std::string_view session_id);

// The committed messages of the first transcript (in listing order) whose header holds this
// id, in file order; empty when there is none.
std::vector<wire::CommittedMessage> load_session_history(const std::filesystem::path& home,
                                                         std::string_view session_id);

}  // namespace kavrel::home
