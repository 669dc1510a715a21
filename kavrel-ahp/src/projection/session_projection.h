#pragma once

// One daemon session as an AHP session with exactly one chat.
//
// The AHP endpoint keeps a SessionProjection per followed session and calls every operation
// under its state lock. The projection turns the daemon's session events into AHP actions,
// checks the actions IDE clients dispatch, and builds snapshots and summaries. It does no
// input or output: each operation returns the action envelopes to broadcast, in order, and the
// endpoint stamps their server sequence numbers.
//
// Chat and session state change only through the protocol's reducers (emit_chat_action,
// emit_session_action); an action they refuse is dropped and the projection's own bookkeeping
// stays.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "projection/settings.h"
#include "protocol/actions.h"
#include "protocol/state.h"
#include "wire/session_events.h"
#include "wire/session_records.h"

namespace kavrel::ahp {

// One changed file of a changeset: its file URI and the content keys of its latest text and of
// its text before the changeset's first change to it (absent for a file the changes created).
struct FileChangeRecord {
    std::string uri;
    std::string after;
    std::optional<std::string> before;
    bool operator==(const FileChangeRecord&) const = default;
};

enum class Confirmation { none, awaiting, approved, closed };

// The members of a session's summary that a summary change reports, kept as fields so the
// check after every event compares them without building the whole summary.
struct SummaryChanges {
    std::string title;
    std::uint32_t status = status::idle;
    std::uint64_t modified_at_ms = 0;
    std::optional<ChangeCounts> changes;
    bool operator==(const SummaryChanges&) const = default;
};

// One tool call of the running turn.
struct ProjectedToolCall {
    std::optional<std::uint64_t> last_content_update_ms;
    std::string title;
    std::string tool_name;
    std::vector<std::pair<std::string, std::string>> approval_options;  // (option id, kind)
    std::string output;                                                 // the last 64 KiB
    std::optional<std::string> approval_request_id;
    std::optional<std::string> tool_input;  // compact JSON text
    std::optional<std::string> command;     // a shell call's command line
    std::optional<std::string> terminal_uri;
    bool output_truncated = false;
    Confirmation confirmation = Confirmation::none;
};

struct ActiveTurn {
    std::string turn_id;
    std::optional<std::string> markdown_part_id;
    std::optional<std::string> reasoning_part_id;
    std::optional<std::string> error;
    std::map<std::string, ProjectedToolCall> tool_calls;
    std::uint64_t started_at_ms = 0;
    bool text_seen = false;
};

// What the endpoint's action task carries out against the daemon session.
namespace request {
struct Prompt {
    std::string text;
    std::optional<std::string> model;  // switch to it before the prompt
    bool operator==(const Prompt&) const = default;
};
struct Settings {
    SessionConfigValues change;
    bool operator==(const Settings&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct AnswerToolCall {
    std::string request_id;
    std::string decision;
    bool operator==(const AnswerToolCall&) const = default;
};
struct Steer {
    std::string id;
    std::string text;
    bool operator==(const Steer&) const = default;
};
}  // namespace request

using SessionActionRequest = std::variant<request::Prompt, request::Settings, request::Cancel,
                                          request::AnswerToolCall, request::Steer>;

// A client's action: refused with a reason, which the endpoint sends back in the action's
// envelope to every subscriber of its channel like any other, or accepted with the envelopes to
// broadcast (the client's own action first) and at most one request.
struct ClientActionOutcome {
    std::optional<std::string> rejected;
    Envelopes envelopes;
    std::optional<SessionActionRequest> request;

    bool accepted() const { return !rejected.has_value(); }
    static ClientActionOutcome reject(std::string reason) { return {std::move(reason), {}, {}}; }
};

// Kept file texts stay under this many bytes per session, the newest text excepted.
inline constexpr std::uint64_t kKeptContentLimit = 32ull * 1024 * 1024;
// A tool call keeps this much of its output.
inline constexpr std::size_t kToolOutputTail = 64 * 1024;
// A terminal streams at most this much output, then a note.
inline constexpr std::size_t kTerminalOutputLimit = 1024 * 1024;
inline constexpr std::size_t kKeptTerminals = 32;
inline constexpr std::uint64_t kContentUpdateGapMs = 250;

inline constexpr std::string_view kNewSessionTitle = "New session";

std::string derive_session_title(std::string_view text);

// Whether an approval's decision or option kind approves: "allow" and at least five bytes.
bool is_allow_kind(std::string_view kind);

// One history turn from a user message and its responses, as JSON.
json::Value turn_from_history(const wire::CommittedMessage& user,
                              const std::vector<const wire::CommittedMessage*>& responses);

// The session's two changeset descriptions, as JSON.
json::Value session_changesets(std::string_view session_id);

class SessionProjection {
  public:
    std::string session_id;
    std::string session_uri;
    std::string chat_uri;
    SessionState session;
    ChatState chat;
    std::optional<ActiveTurn> active_turn;
    std::string permission_mode;
    wire::SessionMeta meta;
    std::map<std::string, bool> pending_steering;  // id -> the daemon queued it
    std::map<std::string, std::string> kept_contents;
    std::deque<std::string> kept_content_order;
    std::vector<FileChangeRecord> session_changes;
    std::map<std::string, std::vector<FileChangeRecord>> turn_changes;
    std::map<std::string, TerminalState> terminals;
    std::deque<std::string> terminal_order;
    std::uint64_t created_at_ms = 0;
    std::uint64_t modified_at_ms = 0;
    std::uint64_t last_event_seq = 0;
    std::uint64_t part_counter = 0;
    std::uint64_t queued_turn_counter = 0;
    std::uint64_t kept_content_bytes = 0;
    std::uint64_t content_counter = 0;
    bool suppress_events = false;

    // Snapshot, resync and views.
    static SessionProjection from_snapshot(const wire::SessionStateSnapshot& snapshot,
                                           const std::optional<std::string>& channel,
                                           std::uint64_t now_ms);
    void rebuild(const wire::SessionStateSnapshot& snapshot, std::uint64_t now_ms);
    SessionSummary session_summary() const;
    SummaryChanges summary_changes() const;
    std::optional<std::string> kept_content(std::string_view uri) const;
    std::optional<TerminalState> terminal_snapshot(std::string_view channel) const;
    std::optional<ChangesetState> changeset_snapshot(std::string_view channel) const;

    // The one way actions change the chat and session state. A turn's start and end stamp the
    // chat with the time given, else with the session's modifiedAt.
    Envelopes emit_chat_action(const json::Value& action);
    Envelopes emit_chat_action(StateAction action);
    Envelopes emit_chat_action_at(const json::Value& action, std::uint64_t time_ms);
    Envelopes emit_chat_action_at(StateAction action, std::uint64_t time_ms);
    Envelopes emit_session_action(const json::Value& action);

    // Daemon events.
    Envelopes apply_session_event(const wire::EventEnvelope& envelope);
    Envelopes sync_chat_summary();
    Envelopes start_user_turn(const std::string& message_id, const std::string& text,
                              std::uint64_t time_ms);
    Envelopes update_title_from_message(std::string_view text);
    Envelopes append_response_text(const std::string& text);
    Envelopes append_reasoning(const std::string& text, std::uint64_t time_ms);
    Envelopes sync_config();
    Envelopes request_tool_confirmation(const wire::PendingApproval& approval);
    Envelopes confirm_tool_call(const std::string& request_id, const std::string& decision);
    Envelopes remove_steering_message(const std::string& id);
    Envelopes clear_pending_steering();
    Envelopes report_usage(const wire::TokenUsage& usage);
    Envelopes finish_turn(const std::string& stop_reason, std::uint64_t time_ms);

    // Tool calls and terminals.
    Envelopes start_tool_call(const std::string& id, const std::string& name,
                              const std::optional<std::string>& tool_name,
                              const std::optional<json::Value>& raw_input);
    Envelopes update_tool_call(const std::string& id, const std::string& chunk,
                               std::uint64_t time_ms);
    Envelopes finish_tool_call(const std::string& id, const std::string& status,
                               const std::vector<wire::FileDiff>& diffs,
                               std::optional<std::int64_t> exit_code,
                               const std::optional<std::string>& output, std::uint64_t time_ms);
    Envelopes ensure_tool_call_ready(const std::string& id);
    std::pair<std::optional<std::string>, Envelopes> ensure_terminal(const std::string& id);
    Envelopes emit_terminal_action(const std::string& uri, const json::Value& action);

    // Kept contents and changesets.
    std::string keep_content(std::string text);
    FileEdit build_file_edit(const FileChangeRecord& record) const;
    Envelopes update_changeset(std::vector<FileChangeRecord>& list, const FileChangeRecord& record,
                               const std::string& channel);
    ChangesetFile changeset_file(const FileChangeRecord& record) const;

    // Client actions and the turn operations the endpoint runs itself.
    ClientActionOutcome validate_chat_action(const StateAction& action, std::uint64_t now_ms);
    ClientActionOutcome validate_session_action(const StateAction& action,
                                                std::string_view client_id);
    std::string validate_terminal_action(std::string_view channel, const StateAction& action) const;
    std::pair<Envelopes, std::optional<request::Prompt>> start_turn_from_queue(
        std::uint64_t now_ms);
    Envelopes settle_steer(const std::string& id, bool accepted,
                           const std::optional<std::string>& reason);
    Envelopes fail_turn(const std::string& message, std::uint64_t now_ms);
    Envelopes host_reply(const std::string& text, std::uint64_t now_ms);
    Result<Envelopes, std::string> set_active_client(const json::Value& record,
                                                     std::string_view client_id);
    Envelopes remove_active_client(std::string_view client_id);
    Envelopes config_changed();

  private:
    ProjectedToolCall* tool_call(const std::string& id);
    std::string next_part_id(std::string_view prefix);
};

}  // namespace kavrel::ahp
