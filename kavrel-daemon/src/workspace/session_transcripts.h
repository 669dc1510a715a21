#pragma once

// Removing the saved transcripts of a deleted session from the home's sessions folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace kavrel::daemon {

// Deletes every transcript of the session: the file named "{id}.jsonl"; a file named
// "...-{id}.jsonl" unless its first line is a JSON object whose "id" names another session
// (so deleting "abc" keeps "foo-abc"'s transcript); and, when the session is among the saved
// sessions, any other transcript whose first line is a JSON object whose "id" is the id. True when
// at least one file was deleted; false when none was, when the folder cannot be listed, and for an
// id that is empty or holds a path separator or NUL, which names no file of the folder. Blocking:
// run it on the blocking pool.
bool remove_session_transcripts(const std::filesystem::path& home, std::string_view session_id);

// The member "id" of an object when it is text.
std::optional<std::string> read_id_field(const json::Value& value);

}  // namespace kavrel::daemon
