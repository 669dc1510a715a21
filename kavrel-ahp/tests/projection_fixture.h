/*
 * Builds a projection from an in-memory snapshot, turns each test step into a numbered session
 * event and hands back the envelopes the projection answers with. Small makers fill the snapshot's
 * meta and messages. Session owns the projection, and its short methods all go through feed, which
 * numbers the event, applies it and queues the resulting envelopes for the schema check. When a
 * Session is destroyed, its final states are queued as well. Client actions bypass feed: a test
 * gives them to the projection directly, and they use up no sequence number.
 */
#pragma once

// A projection of a small session, fed events with rising sequence numbers, and the envelopes
// it returns read as their action types and texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "projection/session_projection.h"
#include "projection/uris.h"
#include "protocol/actions.h"
#include "support/ahp_schema.h"
#include "support/golden.h"

namespace kavrel::ahp::testing {

inline wire::SessionMeta meta_of(std::string id = "s1", std::string permission = "ask") {
    wire::SessionMeta meta;
    meta.session_id = std::move(id);
    meta.cwd = "/work/p";
    meta.engine = "mock";
    meta.permission_mode = std::move(permission);
    return meta;
}

inline wire::SessionStateSnapshot snapshot_of(wire::SessionMeta meta,
                                              std::vector<wire::CommittedMessage> messages = {}) {
    wire::SessionStateSnapshot s;
    // Pairs with Session::seq, which also starts at 0, so the first event fed after this snapshot
    // carries number 1.
    s.snapshot_seq = 0;
    s.session_meta = std::move(meta);
    s.committed_messages = std::move(messages);
    return s;
}

inline wire::CommittedMessage message_of(std::string id, std::string role, std::string text,
                                         std::uint64_t ms,
                                         std::optional<std::string> thinking = std::nullopt) {
    wire::CommittedMessage m;
    m.id = std::move(id);
    m.role = std::move(role);
    m.text = std::move(text);
    m.timestamp_ms = ms;
    m.thinking = std::move(thinking);
    return m;
}

// Every envelope a test looks at goes to the protocol's schema too, checked when the program
// ends.
inline void check_schema(const ActionEnvelope& envelope) {
    kavrel::testing::ahp_schema_checks_at_end().add("ActionEnvelope", json::to_text(envelope));
}

// Besides reading the types, this queues each envelope for the schema check, so envelopes that did
// not come through feed are covered too.
inline std::vector<std::string> types_of(const Envelopes& envelopes) {
    std::vector<std::string> out;
    for (const auto& e : envelopes) {
        check_schema(e);
        out.emplace_back(action_type(e.action));
    }
    return out;
}

inline std::string text_of(const ActionEnvelope& envelope) {
    check_schema(envelope);
    return json::to_text(action_to_value(envelope.action));
}

inline std::vector<std::string> texts_of(const Envelopes& envelopes) {
    std::vector<std::string> out;
    for (const auto& e : envelopes) out.push_back(text_of(e));
    return out;
}

// Throws when the text is no valid action, so a mistyped action stops the test here instead of
// looking like a refusal by the projection.
inline StateAction action_of(std::string_view text) {
    auto action = action_from_value(kavrel::testing::parse_json(text));
    if (!action) throw std::runtime_error(action.error());
    return *action;
}

// Feeds events to one projection, each with the next sequence number.
struct Session {
    SessionProjection p;
    // The last number used, not the next one: feed raises it before building the envelope.
    std::uint64_t seq = 0;

    explicit Session(std::string permission = "ask", std::uint64_t now = 1000)
        : p(SessionProjection::from_snapshot(snapshot_of(meta_of("s1", std::move(permission))),
                                             std::nullopt, now)) {}
    // The states a client would be sent, as the session ends, go to the schema too.
    ~Session() {
        // The states are turned into text now because p is gone once the destructor ends, while
        // the check itself runs later.
        auto& checks = kavrel::testing::ahp_schema_checks_at_end();
        checks.add("ChatState", json::to_text(p.chat));
        checks.add("SessionState", json::to_text(p.session));
        checks.add("SessionSummary", json::to_text(p.session_summary()));
        for (const auto& [uri, terminal] : p.terminals) {
            checks.add("TerminalState", json::to_text(terminal));
        }
        const std::string changeset = session_changeset_uri(p.session_id);
        if (auto state = p.changeset_snapshot(changeset)) {
            checks.add("ChangesetState", json::to_text(*state));
        }
    }
    // A declared destructor suppresses the implicit move constructor, so it is asked for here;
    // declaring it also makes Session impossible to copy.
    Session(Session&&) = default;

    Envelopes feed(wire::SessionEventKind event, std::uint64_t ms = 1000) {
        wire::EventEnvelope e{p.session_id, "epoch", ++seq, ms, std::move(event)};
        Envelopes out = p.apply_session_event(e);
        for (const auto& envelope : out) check_schema(envelope);
        return out;
    }
    Envelopes user(std::string id, std::string text, std::uint64_t ms = 1000) {
        return feed(
            wire::event::MessageCommitted{message_of(std::move(id), "user", std::move(text), ms)},
            ms);
    }
    Envelopes text(std::string delta, std::uint64_t ms = 1000) {
        return feed(wire::event::TextDelta{std::move(delta)}, ms);
    }
    Envelopes thinking(std::string delta, std::uint64_t ms = 1000) {
        return feed(wire::event::ThinkingDelta{std::move(delta)}, ms);
    }
    // Takes no time, so the event is stamped 1000 even when earlier ones were later; only the
    // sequence number is sure to rise.
    Envelopes tool_start(std::string id, std::string name,
                         std::optional<std::string> tool_name = std::nullopt,
                         std::optional<json::Value> raw = std::nullopt) {
        return feed(wire::event::ToolStart{std::move(id), std::move(name), std::move(tool_name),
                                           std::move(raw)});
    }
    Envelopes tool_update(std::string id, std::string chunk, std::uint64_t ms = 1000) {
        return feed(wire::event::ToolUpdate{std::move(id), std::move(chunk)}, ms);
    }
    // A diff is path, text before and text after, where a missing text before means the tool
    // created the file.
    Envelopes tool_end(std::string id, std::string status, std::vector<wire::FileDiff> diffs = {},
                       std::optional<std::int64_t> exit_code = std::nullopt,
                       std::optional<std::string> output = std::nullopt, std::uint64_t ms = 1000) {
        return feed(wire::event::ToolEnd{std::move(id), std::move(status), std::move(diffs),
                                         exit_code, std::move(output)},
                    ms);
    }
    Envelopes finished(std::string reason, std::uint64_t ms = 1000) {
        return feed(wire::event::TurnFinished{std::move(reason)}, ms);
    }
    // The tool name is fixed, so the tool call's id and title have to come from the payload, which
    // must be valid JSON.
    Envelopes approval(std::string request_id, std::string payload) {
        wire::PendingApproval a;
        a.request_id = std::move(request_id);
        a.tool_name = "tool";
        a.payload = kavrel::testing::parse_json(payload);
        return feed(wire::event::ApprovalRequested{std::move(a)});
    }
};

}  // namespace kavrel::ahp::testing
