#include "ahp/client_actions.h"

#include <limits>

#include "ahp/session_actions.h"
#include "base/clock.h"
#include "json/record.h"

namespace kavrel::daemon {

namespace {

// A JSON integer in the signed 64-bit range; 0 for anything else.
std::int64_t read_client_seq(const json::Value* value) {
    if (value == nullptr) return 0;
    if (value->kind() == json::Kind::negative_int) return value->as_i64();
    if (value->kind() == json::Kind::unsigned_int &&
        value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->as_u64());
    }
    return 0;
}

json::Value origin_value(const std::string& client_id, std::int64_t client_seq) {
    json::Object origin;
    origin.insert("clientId", client_id);
    origin.insert("clientSeq", client_seq);
    return origin;
}

}  // namespace

void ahp_dispatch_action(AhpServer& server, std::uint64_t connection, const json::Value& params) {
    const std::uint64_t now = now_epoch_ms();
    const json::Object* object = params.if_object();
    const auto member = [&](std::string_view key) -> const json::Value* {
        return object ? object->find(key) : nullptr;
    };
    const json::Value* channel_value = member("channel");
    const std::string channel =
        channel_value && channel_value->is_string() ? channel_value->as_string() : std::string();
    const std::int64_t client_seq = read_client_seq(member("clientSeq"));
    const json::Value* action_value = member("action");

    std::optional<ahp::SessionActionRequest> request;
    std::string session_id;
    server.with_sessions([&](SessionsHold& s) {
        const std::optional<std::string> client_id = s.connections.with_connection(
            connection, [](const AhpConnection* c) -> std::optional<std::string> {
                if (c == nullptr) return std::nullopt;
                return c->client_id;
            });
        if (!client_id) return;

        auto action = action_value ? ahp::action_from_value(*action_value)
                                   : Result<ahp::StateAction, std::string>(fail("no action"));
        if (!action) {
            // Only the sender hears of an action it could not even spell.
            json::Object envelope;
            envelope.insert("channel", channel);
            envelope.insert("action", action_value ? *action_value : json::Value());
            envelope.insert("serverSeq", s.log.last_seq());
            envelope.insert("origin", origin_value(*client_id, client_seq));
            envelope.insert("rejectionReason", std::string("Invalid action"));
            std::string text = rpc_notification_text("action", envelope);
            s.connections.with_connection(connection, [&](AhpConnection* c) {
                if (c != nullptr) c->deliver(std::move(text));
            });
            return;
        }

        ahp::ClientActionOutcome outcome =
            ahp::ClientActionOutcome::reject("Unknown or unsupported channel");
        std::optional<std::string> owner = s.sessions.session_of_channel(channel);
        if (owner) {
            ahp::SessionProjection& p = *s.projection(*owner);
            if (channel == p.chat_uri) {
                outcome = p.validate_chat_action(*action, now);
            } else if (channel == p.session_uri) {
                outcome = p.validate_session_action(*action, *client_id);
            } else {
                outcome =
                    ahp::ClientActionOutcome::reject(p.validate_terminal_action(channel, *action));
            }
        }
        if (outcome.rejected) {
            // The origin's clientSeq is the client's own number, negative ones included.
            const std::uint64_t seq = s.next_seq();
            json::Value envelope =
                json::to_value(ahp::ActionEnvelope{channel, std::move(*action), seq, {}, {}});
            envelope.as_object().insert("origin", origin_value(*client_id, client_seq));
            envelope.as_object().insert("rejectionReason", *outcome.rejected);
            s.broadcast_action_value(channel, std::move(envelope), seq);
            return;
        }
        bool first = true;
        for (ahp::ActionEnvelope& envelope : outcome.envelopes) {
            envelope.serverSeq = s.next_seq();
            json::Value value = json::to_value(envelope);
            if (first) value.as_object().insert("origin", origin_value(*client_id, client_seq));
            first = false;
            s.broadcast_action_value(envelope.channel, std::move(value), envelope.serverSeq);
        }
        s.publish_summary_change(*owner);
        session_id = *owner;
        request = std::move(outcome.request);
    });
    if (request) send_session_request(server, session_id, std::move(request));
}

}  // namespace kavrel::daemon
