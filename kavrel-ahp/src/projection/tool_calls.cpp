// Tool calls of the running turn as AHP tool-call actions, shell commands as AHP terminals,
// and the file changes of finished calls handed to the changesets.

#include <algorithm>
#include <filesystem>
#include <limits>

#include "json/record.h"
#include "projection/json_build.h"
#include "projection/session_projection.h"
#include "projection/uris.h"
#include "protocol/reducers.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::ahp {

namespace {

// Sent once in place of the chunk that would pass the terminal's limit; see update_tool_call.
constexpr std::string_view kTruncatedNote = "\n[kavrel: more output is in the tool result]\n";

// The last 64 KiB of a call's output, starting at a character boundary.
void keep_tail(std::string& output) {
    // The result may be a few bytes shorter than the bound, not longer. An output 4 bytes over
    // starts at index 4; if bytes 4 and 5 continue a character, the cut moves to 6, so no broken
    // character leads the text.
    if (output.size() <= kToolOutputTail) return;
    std::size_t cut = output.size() - kToolOutputTail;
    while (cut < output.size() && text::utf8::is_continuation(output[cut])) ++cut;
    output.erase(0, cut);
}

// Counts bytes, not characters, over plain parts and command output. The command line itself is
// not counted.
std::uint64_t terminal_output_length(const TerminalState& terminal) {
    std::uint64_t n = 0;
    for (const auto& part : terminal.content) {
        if (part.value) n += part.value->size();
        if (part.output) n += part.output->size();
    }
    return n;
}

// The exit code a shell call reported, or the one its output names last.
std::optional<std::int64_t> shell_exit_code(std::optional<std::int64_t> given,
                                            const std::string& status, const std::string& output) {
    // A reported code wins over the status, and a completed call without one counts as 0. The text
    // is searched only after that, from the end, so an earlier mention of the phrase is passed
    // over.
    if (given) return given;
    if (status == "completed") return 0;
    constexpr std::string_view phrase = "exited with code ";
    auto at = output.rfind(phrase);
    if (at == std::string::npos) return std::nullopt;
    std::size_t start = at + phrase.size();
    std::size_t end = start;
    while (end < output.size() && (output[end] == '-' || text::is_ascii_digit(output[end]))) ++end;
    // The scan accepts a minus sign at any position, so "1-2" arrives here whole and is refused by
    // the digit test in the loop. A lone "-" leaves no digits and gives no code.
    std::string_view run(output.data() + start, end - start);
    if (run.empty()) return std::nullopt;
    bool negative = run.front() == '-';
    std::string_view digits = negative ? run.substr(1) : run;
    if (digits.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // The negative range of a signed 64-bit integer reaches one further than the positive, so each
    // sign has its own limit.
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (char c : digits) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the sum cannot pass the limit. For a positive number that
        // has reached 922337203685477580, a next digit 7 still fits, while 8 lowers the bound to
        // 922337203685477579 and the number is refused.
        if (magnitude > (limit - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (negative) {
        // The smallest value has no positive counterpart in the signed type, so it is returned
        // directly instead of by negation.
        return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Opens a record for the call and announces it. Without an active turn, or for an id the turn
// already has, nothing happens, so a repeated start cannot reset a call's output or confirmation.
Envelopes SessionProjection::start_tool_call(const std::string& id, const std::string& name,
                                             const std::optional<std::string>& tool_name,
                                             const std::optional<json::Value>& raw_input) {
    if (!active_turn || active_turn->tool_calls.count(id)) return {};
    // No markdown or reasoning part stays current past the start of a tool call.
    active_turn->markdown_part_id.reset();
    active_turn->reasoning_part_id.reset();
    ProjectedToolCall record;
    record.title = name;
    // An absent or empty tool name falls back to the display name. The choice matters later:
    // "bash" here is what routes a call's output to a terminal.
    record.tool_name = tool_name && !tool_name->empty() ? *tool_name : name;
    if (raw_input) {
        record.tool_input = json::to_text(*raw_input);
        // A blank command line names no command: its output stays unclassified.
        const std::string* command = raw_input->find_string("command");
        if (command && !text::trim_white_space(*command).empty()) record.command = *command;
    }
    json::Value action = object_of({{"type", "chat/toolCallStart"},
                                    {"turnId", active_turn->turn_id},
                                    {"toolCallId", id},
                                    {"toolName", record.tool_name},
                                    {"displayName", name},
                                    {"intention", name}});
    if (record.tool_name == "bash") {
        add_member(action, "_meta",
                   object_of({{"toolKind", "terminal"},
                              {"language", "bash"},
                              {"vscode.terminalWorkingDirectory", meta.cwd}}));
    }
    // The action above has copied what it needs, so the record can be moved into the turn now.
    active_turn->tool_calls.emplace(id, std::move(record));
    return emit_chat_action(action);
}

// Moves a call from started to approved when no question was put for it. It acts once: a call that
// is awaiting, approved or closed is left alone, so update_tool_call and finish_tool_call can both
// call it first without sending a second ready action.
Envelopes SessionProjection::ensure_tool_call_ready(const std::string& id) {
    ProjectedToolCall* record = tool_call(id);
    if (!record || record->confirmation != Confirmation::none) return {};
    // In "ask" mode a call that gets here without a question needed none; in other modes the
    // setting itself is given as the confirmation.
    bool asks = text::equal_ignoring_ascii_case(permission_mode, "ask");
    json::Value action = object_of({{"type", "chat/toolCallReady"},
                                    {"turnId", active_turn->turn_id},
                                    {"toolCallId", id},
                                    {"invocationMessage", record->title},
                                    {"confirmed", asks ? "not-needed" : "setting"}});
    if (record->tool_input) add_member(action, "toolInput", *record->tool_input);
    Envelopes out = emit_chat_action(action);
    record->confirmation = Confirmation::approved;
    return out;
}

// Takes one chunk of output on one of two routes. An approved "bash" call streams it to its
// terminal as data; other calls resend their whole kept output as content, at limited intervals. A
// call still awaiting an answer only gathers its output.
Envelopes SessionProjection::update_tool_call(const std::string& id, const std::string& chunk,
                                              std::uint64_t time_ms) {
    Envelopes out = ensure_tool_call_ready(id);
    ProjectedToolCall* record = tool_call(id);
    if (!record) return out;
    if (record->tool_name == "bash" && record->confirmation == Confirmation::approved) {
        // An empty chunk still creates the terminal here, though no data action follows.
        auto [uri, made] = ensure_terminal(id);
        record = tool_call(id);
        record->output += chunk;
        keep_tail(record->output);
        Envelopes data;
        if (!chunk.empty() && !record->output_truncated && uri) {
            auto it = terminals.find(*uri);
            std::uint64_t held = it == terminals.end() ? 0 : terminal_output_length(it->second);
            std::string sent = chunk;
            // A chunk that exactly fills the limit is sent; one that would pass it is replaced
            // whole by the note, and the flag stops later chunks. With 10 bytes left, a chunk of
            // 20 sends none of its own bytes. The record's tail goes on growing either way, so the
            // result still shows the end of the output.
            if (held + chunk.size() > kTerminalOutputLimit) {
                record->output_truncated = true;
                sent = std::string(kTruncatedNote);
            }
            data =
                emit_terminal_action(*uri, object_of({{"type", "terminal/data"}, {"data", sent}}));
        }
        // The action that names the terminal goes out ahead of the first data for it.
        append(out, std::move(made));
        append(out, std::move(data));
        return out;
    }
    record->output += chunk;
    keep_tail(record->output);
    // Until the call is approved its output stays in the record, with no content action for it.
    if (record->confirmation != Confirmation::approved) return out;
    if (record->last_content_update_ms) {
        std::uint64_t last = *record->last_content_update_ms;
        // The first update has no earlier time and is sent at once. A clock that steps back, such
        // as 900 after 1000, gives a gap of 0 instead of a huge unsigned number.
        std::uint64_t gap = time_ms > last ? time_ms - last : 0;
        // Output in between only accumulates; the next update or the result carries it.
        if (gap < kContentUpdateGapMs) return out;
    }
    record->last_content_update_ms = time_ms;
    // Carries the full kept output, not the chunk, which is why skipped updates lose nothing that
    // the tail still holds.
    append(
        out,
        emit_chat_action(object_of(
            {{"type", "chat/toolCallContentChanged"},
             {"turnId", active_turn->turn_id},
             {"toolCallId", id},
             {"content", json::Array{object_of({{"type", "text"}, {"text", record->output}})}}})));
    return out;
}

// Gives the call's terminal URI, with actions to send only when the terminal is new. A later call
// returns the stored URI and no actions, and an unknown id returns neither, so a caller that has
// the record can rely on a URI.
std::pair<std::optional<std::string>, Envelopes> SessionProjection::ensure_terminal(
    const std::string& id) {
    ProjectedToolCall* record = tool_call(id);
    if (!record) return {std::nullopt, {}};
    if (record->terminal_uri) return {record->terminal_uri, {}};
    std::string uri = terminal_channel_uri(session_id, id);
    record->terminal_uri = uri;
    TerminalState terminal;
    terminal.title = record->title;
    terminal.cwd = path_to_file_uri(meta.cwd);
    terminal.lifecycle = TerminalLifecycle{"running", std::nullopt};
    // Ties the terminal to its session, chat, turn and tool call.
    terminal.claim =
        TerminalClaim{"session", std::nullopt, session_uri, chat_uri, active_turn->turn_id, id};
    terminal.isPty = false;
    // The call's output is its command's, when the command is known.
    if (record->command) {
        TerminalContentPart part;
        part.type = "command";
        part.commandId = id;
        part.commandLine = *record->command;
        part.output = std::string();
        // The start time of the turn; finish_tool_call measures the command's duration from the
        // same value.
        part.timestamp = active_turn->started_at_ms;
        part.isComplete = false;
        terminal.content.push_back(std::move(part));
    }
    terminals[uri] = std::move(terminal);
    terminal_order.push_back(uri);
    // Running terminals are never evicted, so the queue may stay above the bound.
    while (terminal_order.size() > kKeptTerminals) {
        // The queue is in order of creation, so this finds the oldest terminal that is not
        // running. If the two oldest still run, the third goes. An entry whose terminal is gone
        // from the map counts as removable too.
        auto victim =
            std::find_if(terminal_order.begin(), terminal_order.end(), [&](const std::string& u) {
                auto it = terminals.find(u);
                return it == terminals.end() || !it->second.lifecycle ||
                       it->second.lifecycle->status != "running";
            });
        // With no candidate left the size cannot shrink, and without this exit the loop would not
        // end.
        if (victim == terminal_order.end()) break;
        // The map entry goes first because its key is read through the queue's element, which the
        // next line destroys.
        terminals.erase(*victim);
        terminal_order.erase(victim);
    }
    Envelopes made =
        emit_chat_action(object_of({{"type", "chat/toolCallContentChanged"},
                                    {"turnId", active_turn->turn_id},
                                    {"toolCallId", id},
                                    {"content", json::Array{object_of({{"type", "terminal"},
                                                                       {"resource", uri},
                                                                       {"title", record->title},
                                                                       {"isPty", false}})}}}));
    return {uri, std::move(made)};
}

// Applies the action to the terminal held here before handing it out, so a subscriber receives
// what the stored state has accepted. An action that does not convert, names an unknown terminal
// or is refused by the reducer yields nothing.
Envelopes SessionProjection::emit_terminal_action(const std::string& uri,
                                                  const json::Value& action) {
    auto converted = action_from_value(action);
    if (!converted) return {};
    auto it = terminals.find(uri);
    if (it == terminals.end() || !reduce_terminal(it->second, *converted).ok()) return {};
    Envelopes out;
    out.push_back(ActionEnvelope{uri, std::move(*converted)});
    return out;
}

// Closes a call and reports its result once. The order is: ready if still due, terminal actions,
// the complete action, then the changesets. A repeated finish finds the call closed and sends
// nothing.
Envelopes SessionProjection::finish_tool_call(const std::string& id, const std::string& status,
                                              const std::vector<wire::FileDiff>& diffs,
                                              std::optional<std::int64_t> exit_code,
                                              const std::optional<std::string>& output,
                                              std::uint64_t time_ms) {
    ProjectedToolCall* record = tool_call(id);
    if (!record || record->confirmation == Confirmation::closed) return {};
    if (record->confirmation == Confirmation::awaiting) {
        // The call ended while its question was open: the question is withdrawn, no result.
        Envelopes out = emit_chat_action(object_of({{"type", "chat/toolCallConfirmed"},
                                                    {"turnId", active_turn->turn_id},
                                                    {"toolCallId", id},
                                                    {"approved", false},
                                                    {"reason", "skipped"}}));
        record->confirmation = Confirmation::closed;
        record->approval_request_id.reset();
        return out;
    }
    // A call that ends without an update has not been announced as ready, so that step is made up
    // here before the result.
    Envelopes out = ensure_tool_call_ready(id);
    // The final output replaces what the chunks gathered; without one, the gathered tail stands.
    if (output) {
        record->output = *output;
        keep_tail(record->output);
    }
    const std::string turn_id = active_turn->turn_id;
    json::Value result =
        object_of({{"success", status == "completed"}, {"pastTenseMessage", record->title}});
    json::Array content;
    if (record->tool_name == "bash") {
        auto [uri, made] = ensure_terminal(id);
        record = tool_call(id);
        auto code = shell_exit_code(exit_code, status, record->output);
        // The URI is present here: ensure_terminal withholds it only for an unknown call, and this
        // record was found above.
        auto it = terminals.find(*uri);
        std::uint64_t held = it == terminals.end() ? 0 : terminal_output_length(it->second);
        // The preview is marked as cut when the terminal stopped taking data or holds more than
        // the preview shows: 900 bytes held against a final output of 400 gives true.
        bool truncated = record->output_truncated || held > record->output.size();
        json::Value preview = object_of({{"preview", record->output}, {"truncated", truncated}});
        if (code) add_member(preview, "exitCode", *code);
        content.push_back(object_of({{"type", "terminal"},
                                     {"resource", *uri},
                                     {"title", record->title},
                                     {"isPty", false},
                                     {"result", std::move(preview)}}));
        append(out, std::move(made));
        if (record->command) {
            // The command part ends with its own action: a reducer leaves it running on the exit.
            const std::uint64_t started = active_turn->started_at_ms;  // the part's timestamp
            json::Value finished =
                object_of({{"type", "terminal/commandFinished"}, {"commandId", id}});
            // An unknown exit code is left out of the action, not sent as 0.
            if (code) add_member(finished, "exitCode", *code);
            // Started at 2000 and finished at 5000 gives 3000; a finish time before the start
            // gives 0 instead of wrapping.
            add_member(finished, "durationMs", time_ms > started ? time_ms - started : 0);
            append(out, emit_terminal_action(*uri, finished));
        }
        json::Value exited = object_of({{"type", "terminal/exited"}});
        if (code) add_member(exited, "exitCode", *code);
        append(out, emit_terminal_action(*uri, exited));
    }
    if (!record->output.empty()) {
        content.push_back(object_of({{"type", "text"}, {"text", record->output}}));
    }
    // Collected now and applied to the changesets after the complete action has been added, so the
    // result precedes the changeset updates.
    std::vector<FileChangeRecord> changed;
    for (const auto& diff : diffs) {
        // An "edit" diff without the old text is not recorded. For other tools such a diff gives a
        // change with an after side and no before side.
        if (record->tool_name == "edit" && !diff.old_text) continue;
        // Joining keeps an absolute path as it is: in /w, "src/a.c" becomes /w/src/a.c, while
        // "/tmp/b" stays /tmp/b.
        std::filesystem::path path = std::filesystem::path(meta.cwd) / diff.path;
        FileChangeRecord change;
        // File names may hold bytes that are not UTF-8, which are replaced before the URI is made.
        change.uri = path_to_file_uri(text::utf8::replace_invalid(path.string()));
        change.after = keep_content(diff.new_text);
        if (diff.old_text) change.before = keep_content(*diff.old_text);
        json::Value edit = json::to_value(build_file_edit(change));
        add_member(edit, "type", "fileEdit");
        content.push_back(std::move(edit));
        changed.push_back(std::move(change));
    }
    // A call with no output, terminal or file change has no content member at all.
    if (!content.empty()) add_member(result, "content", std::move(content));
    append(out, emit_chat_action(object_of({{"type", "chat/toolCallComplete"},
                                            {"turnId", turn_id},
                                            {"toolCallId", id},
                                            {"result", std::move(result)}})));
    record->confirmation = Confirmation::closed;
    record->approval_request_id.reset();
    for (const auto& change : changed) {
        append(out, update_changeset(session_changes, change, session_changeset_uri(session_id)));
        // The lookup creates the turn's list at its first change, so a turn without changes has no
        // entry and changeset_snapshot answers with its empty list. Each change goes to the
        // session's list and to the turn's, under separate URIs.
        std::vector<FileChangeRecord>& list = turn_changes[turn_id];
        append(out, update_changeset(list, change, turn_changeset_uri(session_id, turn_id)));
    }
    return out;
}

}  // namespace kavrel::ahp
