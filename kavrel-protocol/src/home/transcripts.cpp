/*
 * Reads session transcripts, files with one JSON value per line whose first line is a session
 * header and whose later lines carry messages. One path builds summaries: it lists the directory,
 * checks each header, scans a limited number of lines for a title, then filters and sorts. The
 * other path rebuilds a conversation, turning user and assistant lines into messages and folding
 * tool results into the calls already collected, so lines must be handled in file order. Both
 * paths pull lines through one helper, which skips a malformed line but stops at the end of the
 * file or at unreadable text.
 */
#include "home/transcripts.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "home/worker_readers.h"
#include "json/reader.h"
#include "platform/canonical_path.h"
#include "platform/file.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using platform::LineFile;
using wire::CommittedMessage;
using wire::PersistedSessionSummary;

// Counts the header line too, so at most 199 lines after it are searched for a title.
constexpr std::size_t kHeaderScanLines = 200;
constexpr std::size_t kTitleChars = 100;
constexpr std::string_view kNoMessagesTitle = "(no messages)";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The next line as parsed JSON. Nothing for a line that is not exactly one JSON value; `end`
// is set at the end of the file, on a read error, and on text that is not UTF-8.
std::optional<json::Value> next_value(LineFile& file, std::string& line, bool& end) {
    // Text that is not UTF-8 stops the reading like the end of the file does; callers keep what
    // they gathered before it.
    if (file.next_line(line) != LineFile::Next::line || !text::utf8::is_valid(line)) {
        end = true;
        return std::nullopt;
    }
    auto value = json::parse(line);
    // `end` stays unset here, which is how callers tell a bad line to step over from the end of
    // the input.
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// A missing member, one that is not a string and one that is blank all give nothing, so callers
// need a single check.
std::optional<std::string> trimmed_text_member(const json::Value& v, std::string_view key) {
    const std::string* text = v.find_string(key);
    if (!text) return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_type(const json::Value& v, std::string_view type) {
    const std::string* t = v.find_string("type");
    return t && *t == type;
}

// The "message" object of a message line.
const json::Value* message_of(const json::Value& line) {
    if (!is_type(line, "message")) return nullptr;
    const json::Value* message = line.find("message");
    return message && message->is_object() ? message : nullptr;
}

// Accepts a header only when it has the type "session" and a non-blank id, timestamp and cwd. The
// title and modified time stay unset for read_session_header to fill in.
std::optional<PersistedSessionSummary> parse_header(const json::Value& header) {
    if (!is_type(header, "session")) return std::nullopt;
    auto id = trimmed_text_member(header, "id");
    auto timestamp = trimmed_text_member(header, "timestamp");
    auto cwd = trimmed_text_member(header, "cwd");
    if (!id || !timestamp || !cwd) return std::nullopt;
    PersistedSessionSummary summary;
    summary.session_id = std::move(*id);
    summary.cwd = std::move(*cwd);
    summary.created_at = std::move(*timestamp);
    return summary;
}

// The header of line 1, without the title or the modified time.
std::optional<PersistedSessionSummary> read_header_line(LineFile& file, std::string& line,
                                                        bool& end) {
    auto header = next_value(file, line, end);
    if (!header) return std::nullopt;
    return parse_header(*header);
}

// Whether the transcript's header holds exactly this id; reads line 1 only.
bool header_names(const fs::path& path, std::string_view session_id) {
    auto file = LineFile::open(path);
    if (!file) return false;
    std::string line;
    bool end = false;
    auto header = read_header_line(*file, line, end);
    return header && header->session_id == session_id;
}

// A timestamp that is missing or not readable as an unsigned 64-bit number becomes 0, so the
// message is kept.
std::uint64_t timestamp_of(const json::Value& message) {
    const json::Value* t = message.find("timestamp");
    return t ? t->if_u64().value_or(0) : 0;
}

// Null when the content is a plain string; that form is handled by message_text.
const json::Array* content_list(const json::Value& message) {
    const json::Value* content = message.find("content");
    return content ? content->if_array() : nullptr;
}

// The decoded size of Base64 text: trimmed, padding dropped, three bytes per four letters.
std::optional<CommittedMessage> user_message(const json::Value& message, CommittedMessage out) {
    // Covers both forms of content, a plain string and a list of parts; the loop below only adds
    // the images.
    out.text = message_text(message);
    if (const json::Array* parts = content_list(message)) {
        for (const json::Value& part : *parts) {
            if (!is_type(part, "image")) continue;
            wire::MessageAttachment attachment;
            attachment.kind = "image";
            const std::string* mime = part.find_string("mimeType");
            attachment.mime_type = mime ? *mime : "image/png";
            const std::string* data = part.find_string("data");
            // Only the size of the image is recorded; the data itself does not go into the
            // history.
            attachment.size_bytes = base64_decoded_len(data ? std::string_view(*data) : "");
            out.attachments.push_back(std::move(attachment));
        }
    }
    const json::Value* steered = message.find("steered");
    // Only a JSON true counts; a number or a string leaves the message unsteered.
    out.steered = steered && steered->is_bool() && steered->as_bool();
    if (const std::string* steer_id = message.find_string("steerId")) out.steer_id = *steer_id;
    // A message of images alone still needs a text to show: two images give "[2 attachment(s)]".
    // With neither text nor images the message is dropped.
    if (out.text.empty()) {
        if (out.attachments.empty()) return std::nullopt;
        out.text = "[" + std::to_string(out.attachments.size()) + " attachment(s)]";
    }
    return out;
}

std::optional<CommittedMessage> assistant_message(const json::Value& message,
                                                  CommittedMessage out) {
    // Views into strings owned by `message`; they are joined into an owned string before this
    // function returns.
    std::vector<std::string_view> thoughts;
    if (const json::Array* parts = content_list(message)) {
        for (const json::Value& part : *parts) {
            if (is_type(part, "text")) {
                const std::string* text = part.find_string("text");
                // Text parts are joined without a separator, unlike in message_text: "ab" and "cd"
                // become "abcd" here and "ab cd" there.
                if (text) out.text += *text;
            } else if (is_type(part, "thinking")) {
                const std::string* thinking = part.find_string("thinking");
                if (thinking && !thinking->empty()) thoughts.push_back(*thinking);
            } else if (is_type(part, "toolCall")) {
                wire::ToolCallRecord call;
                const std::string* id = part.find_string("id");
                const std::string* name = part.find_string("name");
                call.tool_call_id = id ? *id : "tool";
                call.title = name ? *name : "tool";
                call.tool_name = call.title;
                if (const json::Value* arguments = part.find("arguments")) {
                    call.raw_input = *arguments;
                }
                // A call counts as completed until a result says otherwise, so one whose result
                // never appears in the transcript stays completed, without output or finish time.
                call.status = "completed";
                // The caller has already put the message's timestamp into `out`, so the call
                // starts at the time of its message.
                call.started_at_ms = out.timestamp_ms;
                out.tool_calls.push_back(std::move(call));
            }
        }
    }
    if (!thoughts.empty()) {
        std::string joined;
        for (std::string_view t : thoughts) {
            // Works as a "not the first" test because empty thoughts were left out above.
            if (!joined.empty()) joined += '\n';
            joined += t;
        }
        out.thinking = std::move(joined);
    }
    // Thinking or a tool call alone is enough to keep a message without text.
    if (out.text.empty() && !out.thinking && out.tool_calls.empty()) return std::nullopt;
    return out;
}

// Finishes the newest earlier tool call with the result's id; no match changes nothing.
void apply_tool_result(const json::Value& message, std::uint64_t finished_at_ms,
                       std::vector<CommittedMessage>& messages) {
    const std::string* id = message.find_string("toolCallId");
    if (!id || id->empty()) return;
    // Searches from the back so that an id used again in a later message goes to the latest call.
    // Within one message the first call with the id wins.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
        if (m->role != "assistant") continue;
        auto call =
            std::find_if(m->tool_calls.begin(), m->tool_calls.end(),
                         [&](const wire::ToolCallRecord& c) { return c.tool_call_id == *id; });
        if (call == m->tool_calls.end()) continue;
        const json::Value* is_error = message.find("isError");
        // Only a JSON true in isError marks the call as failed; a missing or differently typed
        // member means completed.
        call->status =
            is_error && is_error->is_bool() && is_error->as_bool() ? "failed" : "completed";
        const json::Value* details = message.find("details");
        const json::Value* exit_code = details ? details->find("exit_code") : nullptr;
        if (exit_code && exit_code->if_i64()) call->exit_code = exit_code->if_i64();
        // Output is set only for list content. A list without text parts sets it to an empty
        // string, while string content leaves it unset.
        if (const json::Array* parts = content_list(message)) {
            std::string output;
            for (const std::string& text : content_text_parts(*parts)) output += text;
            call->output = std::move(output);
        }
        call->finished_at_ms = finished_at_ms;
        return;
    }
}

}  // namespace

fs::path sessions_dir(const fs::path& home) {
    return home / "sessions";
}

// Nothing means the directory could not be opened; an empty list means it holds no transcripts.
// The order is whatever the file system gives, so callers that need one must sort.
std::optional<std::vector<fs::path>> list_transcript_files(const fs::path& home) {
    std::error_code ec;
    fs::directory_iterator it(sessions_dir(home), ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failure in the middle of the walk still returns the files found so far.
        if (ec) break;
        const fs::path& path = it->path();
        // Compared exactly, so a name ending in ".JSONL" is not listed.
        if (path.filename().extension() != ".jsonl") continue;
        std::error_code status_ec;
        // An entry whose status cannot be read is left out without ending the walk.
        if (!it->is_regular_file(status_ec) || status_ec) continue;
        files.push_back(path);
    }
    return files;
}

// Gives nothing when the file cannot be opened or its first line is not a valid header; a missing
// title is no reason to reject it.
std::optional<PersistedSessionSummary> read_session_header(const fs::path& path) {
    auto file = LineFile::open(path);
    if (!file) return std::nullopt;
    std::string line;
    bool end = false;
    auto summary = read_header_line(*file, line, end);
    if (!summary) return std::nullopt;
    // Clamped before the cast, since a time before the epoch such as -1 would otherwise wrap to a
    // huge value and sort as the newest session.
    summary->updated_at_ms =
        static_cast<std::uint64_t>(std::max<std::int64_t>(file->modified_ms(), 0));
    for (std::size_t n = 1; n < kHeaderScanLines && !end; ++n) {
        auto value = next_value(*file, line, end);
        const json::Value* message = value ? message_of(*value) : nullptr;
        if (!message) continue;
        const std::string* role = message->find_string("role");
        if (!role || *role != "user") continue;
        // A user message without words, such as one holding only images, gives no title, and the
        // scan goes on to the next one.
        if (auto title = make_session_title(message_text(*message))) {
            summary->title = std::move(*title);
            return summary;
        }
    }
    summary->title = kNoMessagesTitle;
    return summary;
}

// Collapses each run of white space to one space, so "fix\n  the bug" becomes "fix the bug". Blank
// text gives nothing.
std::optional<std::string> make_session_title(std::string_view text) {
    std::string joined;
    for (std::string_view word : text::split_white_space(text)) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    if (joined.empty()) return std::nullopt;
    // Lengths are in characters, not bytes; equal sizes mean that taking 100 characters cut
    // nothing off.
    if (text::utf8::take_chars(joined, kTitleChars).size() == joined.size()) return joined;
    // One character is reserved for the ellipsis: a 150-character text keeps 99 and ends at 100. A
    // space left at the cut is trimmed, which makes the title one shorter.
    std::string title(text::trim_white_space(text::utf8::take_chars(joined, kTitleChars - 1)));
    title += kEllipsis;
    return title;
}

std::string message_text(const json::Value& message) {
    const json::Value* content = message.find("content");
    if (!content) return {};
    if (const std::string* text = content->if_string()) return *text;
    const json::Array* parts = content->if_array();
    if (!parts) return {};
    std::string out;
    // A flag rather than a test for empty `out`, so that an empty first part still gets its
    // separator: "" and "a" give " a".
    bool first = true;
    for (const std::string& text : content_text_parts(*parts)) {
        if (!first) out += ' ';
        out += text;
        first = false;
    }
    return out;
}

// Keeps empty texts, but passes over a text part whose "text" is missing or not a string.
std::vector<std::string> content_text_parts(const json::Array& parts) {
    std::vector<std::string> texts;
    for (const json::Value& part : parts) {
        if (!is_type(part, "text")) continue;
        if (const std::string* text = part.find_string("text")) texts.push_back(*text);
    }
    return texts;
}

// Builds a key for comparing directories, not a path to open. "C:/Work/App/" becomes
// "C:\Work\App", in lower case where paths ignore case, so different spellings of one directory
// match. A path of separators alone becomes an empty key.
std::string normalize_cwd_key(std::string_view path) {
    // Trimming is applied only to valid UTF-8; other bytes keep their surrounding white space.
    std::string_view trimmed = text::utf8::is_valid(path) ? text::trim_white_space(path) : path;
    while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) {
        trimmed.remove_suffix(1);
    }
    std::string key(trimmed);
    for (char& c : key) {
        if (c == '/') c = '\\';
        // Folds ASCII letters only; other letters must match exactly.
        if (platform::kPathsIgnoreCase) c = text::ascii_lower(c);
    }
    return key;
}

std::vector<PersistedSessionSummary> list_sessions_for_cwd(const fs::path& home,
                                                           const std::optional<std::string>& cwd,
                                                           std::uint64_t limit) {
    std::vector<PersistedSessionSummary> sessions;
    auto files = list_transcript_files(home);
    if (!files) return sessions;
    std::optional<std::string> filter;
    // A missing or blank cwd means no filter, so sessions of all directories are listed.
    if (cwd && !text::trim_white_space(*cwd).empty()) filter = normalize_cwd_key(*cwd);
    for (const fs::path& file : *files) {
        auto summary = read_session_header(file);
        if (!summary) continue;
        // Both sides go through the same normalization; comparing a raw path with a key would miss
        // matches.
        if (filter && normalize_cwd_key(summary->cwd) != *filter) continue;
        sessions.push_back(std::move(*summary));
    }
    // Newest first by modified time, with ties broken by the creation timestamp compared as text.
    // Sessions equal in both keep their directory order.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const PersistedSessionSummary& a, const PersistedSessionSummary& b) {
                         if (a.updated_at_ms != b.updated_at_ms) {
                             return a.updated_at_ms > b.updated_at_ms;
                         }
                         return a.created_at > b.created_at;
                     });
    // Cut only after sorting, so the newest sessions remain. A limit of 0 means no limit.
    if (limit != 0 && sessions.size() > limit) sessions.resize(static_cast<std::size_t>(limit));
    return sessions;
}

std::optional<PersistedSessionSummary> find_session_summary(const fs::path& home,
                                                            std::string_view session_id) {
    auto files = list_transcript_files(home);
    if (!files) return std::nullopt;
    // Files named "...-<id>.jsonl" are tried first, which usually avoids opening the rest; the
    // name is only a hint, and the header decides.
    const std::string suffix = "-" + std::string(session_id) + ".jsonl";
    std::vector<const fs::path*> others;
    for (const fs::path& file : *files) {
        if (!file.filename().native().ends_with(suffix)) {
            // These pointers stay valid because `files` is not changed after this.
            others.push_back(&file);
            continue;
        }
        auto summary = read_session_header(file);
        // The check is needed because a suffix can fit a longer id: looking for "b" also reaches a
        // file named "x-a-b.jsonl".
        if (summary && summary->session_id == session_id) return summary;
    }
    // Finds a transcript whose file name does not carry its id, at the cost of reading the
    // remaining headers.
    for (const fs::path* file : others) {
        auto summary = read_session_header(*file);
        if (summary && summary->session_id == session_id) return summary;
    }
    return std::nullopt;
}

std::vector<CommittedMessage> load_session_history(const fs::path& home,
                                                   std::string_view session_id) {
    std::vector<CommittedMessage> messages;
    auto files = list_transcript_files(home);
    if (!files) return messages;
    // Goes by the header of each file, never by its name, and takes the first match in directory
    // order.
    auto transcript = std::find_if(files->begin(), files->end(), [&](const fs::path& file) {
        return header_names(file, session_id);
    });
    if (transcript == files->end()) return messages;
    auto file = LineFile::open(*transcript);
    if (!file) return messages;
    std::string line;
    bool end = false;
    // The file was opened anew, so its header is read again and discarded before the messages.
    next_value(*file, line, end);  // the header
    // `index` counts every line after the header, including skipped ones, so a fallback id depends
    // on the line's place alone: the third line of the file gives "hist-2".
    for (std::uint64_t index = 1; !end; ++index) {
        auto value = next_value(*file, line, end);
        const json::Value* message = value ? message_of(*value) : nullptr;
        if (!message) continue;
        const std::string* role = message->find_string("role");
        if (!role) continue;
        CommittedMessage out;
        // The id belongs to the enclosing line, not to the message object inside it.
        const std::string* id = value->find_string("id");
        out.id = id ? *id : "hist-" + std::to_string(index);
        out.role = *role;
        out.timestamp_ms = timestamp_of(*message);
        std::optional<CommittedMessage> built;
        if (*role == "user") {
            built = user_message(*message, std::move(out));
        } else if (*role == "assistant") {
            built = assistant_message(*message, std::move(out));
        } else if (*role == "toolResult") {
            // A result adds no message of its own; it updates a call already in `messages`, and is
            // ignored if that call has not been read yet.
            apply_tool_result(*message, out.timestamp_ms, messages);
        }
        // Empty for tool results, for other roles and for messages with nothing to show.
        if (built) messages.push_back(std::move(*built));
    }
    return messages;
}

}  // namespace kavrel::home
