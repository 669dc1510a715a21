#pragma once

// Where a local path meets a URI, a channel is made or taken apart, and a time stamp becomes
// an AHP time text. Parsers return nothing for unusable input; their callers word the error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::ahp {

// YYYY-MM-DDTHH:MM:SS.mmmZ in UTC; a year above 9999 prints all its digits.
std::string iso_time_from_ms(std::uint64_t ms);

// "file://" and the path, backslashes turned into slashes, every byte outside letters, digits
// and "-./:_~" escaped as %XX.
std::string path_to_file_uri(std::string_view path);

// Percent escapes decoded; nothing when an escape is not two hexadecimal digits or the result
// is not UTF-8. A "%" near the end that has fewer than two bytes after it stays as it is.
std::optional<std::string> percent_decode(std::string_view text);

// The local path of a "file://" URI with an empty or "localhost" authority.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// The local path of a working directory as an IDE sends it: a file URI, or a
// "vscode-agent-host:" URI that wraps one.
std::optional<std::string> working_directory_path(std::string_view uri);

// The id of a "<scheme>:/<id>" channel: 1 to 128 letters, digits, "-" and "_".
std::optional<std::string> parse_session_channel(std::string_view channel);

std::string chat_channel_uri(std::string_view session_id);
std::string session_channel_uri(std::string_view session_id);
std::string terminal_channel_uri(std::string_view session_id, std::string_view terminal_id);
std::string session_changeset_uri(std::string_view session_id);
std::string turn_changeset_uri(std::string_view session_id, std::string_view turn_id);

// The session id of "ahp-terminal:/<session>/<terminal>".
std::optional<std::string_view> parse_terminal_channel(std::string_view channel);

struct ChangesetChannel {
    std::string_view session_id;
    std::optional<std::string_view> turn_id;  // absent for the whole session's changeset
};
// "ahp-changeset:/<session>/session" or "ahp-changeset:/<session>/turn/<turn>".
std::optional<ChangesetChannel> parse_changeset_uri(std::string_view channel);
std::optional<std::string_view> parse_changeset_channel(std::string_view channel);

}  // namespace kavrel::ahp
