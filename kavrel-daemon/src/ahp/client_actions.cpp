/*
 * Takes one action from a client, has the projection that owns the channel judge it, and sends out
 * the result. Judging, numbering and broadcasting happen inside one with_sessions call, so the
 * numbers follow the order of delivery. A request that results from the action is carried out of
 * that call and sent afterwards.
 */
#include "ahp/client_actions.h"

#include "ahp/params.h"
#include "ahp/session_actions.h"
#include "base/clock.h"
#include "json/record.h"

namespace kavrel::daemon {

namespace {

// dispatchAction's params. A channel that is not a string is the empty text; clientSeq is taken
// as a signed 64-bit integer, and a number with a fraction, one outside that range or anything
// else is 0. The action is kept as sent: one that does not read is echoed.
struct DispatchActionParams {
    Lenient<std::string> channel;
    Lenient<std::int64_t> clientSeq;
    json::Value action;  // null when missing
};

constexpr auto describe_json(json::Of<DispatchActionParams>) {
    using R = DispatchActionParams;
    return json::record<R>("DispatchActionParams",                    //
                           json::member("channel", &R::channel),      //
                           json::member("clientSeq", &R::clientSeq),  //
                           json::member("action", &R::action, json::defaulted));
}

}  // namespace

void ahp_dispatch_action(AhpServer& server, std::uint64_t connection, const json::Value& params) {
    const std::uint64_t now = now_epoch_ms();
    const auto given = lenient_params<DispatchActionParams>(params);
    const std::string channel = given.channel.value.value_or("");
    const std::int64_t client_seq = given.clientSeq.value.value_or(0);

    std::optional<ahp::SessionActionRequest> request;
    std::string session_id;
    server.with_sessions([&](SessionsHold& s) {
        // The client id is copied out, so nothing points into the connection once with_connection
        // returns. A connection that has already gone yields nothing, and the action is dropped
        // without a reply.
        const std::optional<std::string> client_id = s.connections.with_connection(
            connection, [](const AhpConnection* c) -> std::optional<std::string> {
                if (c == nullptr) return std::nullopt;
                return c->client_id;
            });
        if (!client_id) return;

        const ahp::ActionOrigin origin{*client_id, client_seq};
        auto action = ahp::action_from_value(given.action);
        if (!action) {
            // Only the sender hears of an action it could not even spell.
            json::Object envelope;
            envelope.insert("channel", channel);
            envelope.insert("action", given.action);
            // This envelope is not logged, so it repeats the last number instead of taking a new
            // one, which would leave a number that no logged action carries.
            envelope.insert("serverSeq", s.log.last_seq());
            envelope.insert("origin", json::to_value(origin));
            envelope.insert("rejectionReason", std::string("Invalid action"));
            std::string text;
            write_action_text(text, json::Value(std::move(envelope)));
            s.connections.with_connection(connection, [&](AhpConnection* c) {
                if (c != nullptr) c->deliver(std::move(text));
            });
            return;
        }

        // The rejection stands unless a session owns the channel, so past the check for it below,
        // owner is known to be set.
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
                // A channel of the session that is neither its chat nor its session URI is judged
                // as a terminal.
                outcome =
                    ahp::ClientActionOutcome::reject(p.validate_terminal_action(channel, *action));
            }
        }
        if (outcome.rejected) {
            // A rejection takes a number of its own, since it goes through the same broadcast as
            // accepted actions.
            s.broadcast_action(ahp::ActionEnvelope{channel, std::move(*action), s.next_seq(),
                                                   origin, std::move(outcome.rejected)});
            return;
        }
        bool first = true;
        for (ahp::ActionEnvelope& envelope : outcome.envelopes) {
            envelope.serverSeq = s.next_seq();
            // One action can yield several envelopes. If the last number was 40 and there are two,
            // they get 41 and 42, and only 41 carries the origin that ties it to the client's
            // clientSeq.
            if (first) envelope.origin = origin;
            first = false;
            s.broadcast_action(envelope);
        }
        s.publish_summary_change(*owner);
        session_id = *owner;
        request = std::move(outcome.request);
    });
    // Reached with no request after every early return above, so a rejected action sends nothing
    // to the session.
    if (request) send_session_request(server, session_id, std::move(request));
}

}  // namespace kavrel::daemon
