#pragma once

// Removing the saved transcripts of a deleted session from the home's sessions folder.

#include <filesystem>
#include <string_view>

namespace kavrel::daemon {

// Deletes every transcript of the session: the files named "{id}.jsonl" or "...-{id}.jsonl",
// and, when the session is among the saved sessions, any other transcript whose first line is
// a JSON object whose "id" is exactly the id. True when at least one file was deleted; false
// when none was, when the folder cannot be listed, and for an id that is empty or holds a path
// separator or NUL, which names no file of the folder. Blocking: run it on the blocking pool.
bool remove_session_transcripts(const std::filesystem::path& home, std::string_view session_id);

}  // namespace kavrel::daemon
