/*
 * Answers the four requests that change which channels a connection receives. Initialize,
 * reconnect and subscribe check their parameters first, then read the session state and change the
 * connection's subscriptions inside one with_sessions call. Since numbering an action needs the
 * same hold, none can fall between the snapshot or replay and the subscription. The connections'
 * guard is taken inside the sessions' guard, so code run by with_connection must not call
 * with_sessions.
 */
#include "ahp/subscriptions.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ahp/errors.h"
#include "ahp/params.h"
#include "ahp/start_folder.h"
#include "projection/uris.h"

namespace kavrel::daemon {

Result<json::Value, rpc::RpcError> ahp_initialize(AhpServer& server, std::uint64_t connection,
                                                  const json::Value& params) {
    auto client_id = required_string_param(params, "clientId");
    if (!client_id) return fail(std::move(client_id).error());
    // Used below without a null test: this relies on the clientId check having refused parameters
    // that are not an object.
    const json::Object* object = params.if_object();
    const json::Value* offered = object->find("protocolVersions");
    if (offered == nullptr || !offered->is_array()) {
        return fail(ahp_error::required("protocolVersions"));
    }
    // Negotiated before the hold, so a client without a common version leaves its connection
    // unchanged.
    auto version = choose_protocol_version(string_array(offered));
    if (!version) return fail(std::move(version).error());
    const std::vector<std::string> initial = string_array(object->find("initialSubscriptions"));

    json::Array snapshots;
    std::uint64_t server_seq = 0;
    // The return type is spelled out because the lambda returns both an error and nullopt, from
    // which no common type is deduced.
    std::optional<rpc::RpcError> refused =
        server.with_sessions([&](SessionsHold& s) -> std::optional<rpc::RpcError> {
            // Read once under the guard, so the snapshots and the serverSeq in the answer describe
            // the same moment.
            server_seq = s.log.last_seq();
            for (const std::string& channel : initial) {
                auto snapshot = s.sessions.snapshot_for_channel(channel, server_seq);
                // A single unknown channel refuses the whole request. This happens before the
                // connection is touched, and the snapshots gathered so far are thrown away with
                // the request.
                if (!snapshot) return ahp_error::unknown_channel(channel);
                snapshots.push_back(std::move(*snapshot));
            }
            s.connections.with_connection(connection, [&](AhpConnection* c) {
                // Without a connection there is nothing to record, yet the request still gets its
                // normal answer.
                if (c == nullptr) return;
                c->client_id = *client_id;
                c->initialised = true;
                // Adds to the channels the connection already has, where reconnect replaces them.
                c->subscriptions.insert(initial.begin(), initial.end());
                c->hold.hold();
            });
            return std::nullopt;
        });
    if (refused) return fail(std::move(*refused));

    std::optional<std::string> directory;
    // The file is read after the hold has ended, so disk access does not keep the sessions' guard
    // busy.
    if (auto start = read_start_folder(server.settings.home)) {
        directory = start->string();
    } else if (const char* profile = std::getenv("HOME")) {
        // Where the protocol names USERPROFILE, HOME stands here.
        directory = profile;
    }

    json::Object result;
    result.insert("protocolVersion", std::move(*version));
    result.insert("serverSeq", server_seq);
    json::Object info;
    info.insert("name", std::string("kavrel-daemon"));
    info.insert("version", server.daemon->daemon_version);
    result.insert("serverInfo", std::move(info));
    result.insert("snapshots", std::move(snapshots));
    json::Object environment;
    environment.insert("pathStyle", std::string("posix"));
    result.insert("environment", std::move(environment));
    json::Array triggers;
    triggers.push_back(std::string("/"));
    result.insert("completionTriggerCharacters", std::move(triggers));
    // With neither a usable start folder nor HOME, the key is left out.
    if (directory) result.insert("defaultDirectory", ahp::path_to_file_uri(*directory));
    return json::Value(std::move(result));
}

Result<json::Value, rpc::RpcError> ahp_reconnect(AhpServer& server, std::uint64_t connection,
                                                 const json::Value& params) {
    auto client_id = required_string_param(params, "clientId");
    if (!client_id) return fail(std::move(client_id).error());
    const json::Object* object = params.if_object();
    const json::Value* last = object->find("lastSeenServerSeq");
    // A missing number and a value of another kind get the same error.
    if (last == nullptr || last->kind() != json::Kind::unsigned_int) {
        return fail(ahp_error::required("lastSeenServerSeq"));
    }
    const std::uint64_t last_seen = last->as_u64();
    const std::vector<std::string> wanted = string_array(object->find("subscriptions"));

    // Declared outside the hold so that the log line after it can tell which way was taken.
    bool replay = false;
    json::Value result = server.with_sessions([&](SessionsHold& s) {
        // Unlike initialize, an unknown channel does not fail the request: it is set aside and the
        // known ones carry on.
        std::vector<std::string> known;
        std::vector<std::string> missing;
        for (const std::string& channel : wanted) {
            (s.sessions.is_known_channel(channel) ? known : missing).push_back(channel);
        }
        std::set<std::string, std::less<>> known_set(known.begin(), known.end());
        json::Object out;
        // No value means the log cannot replay from last_seen, and snapshots are sent instead. An
        // empty array is still a replay: the client missed nothing on these channels.
        std::optional<json::Array> actions = s.log.replay_after(last_seen, known_set);
        replay = actions.has_value();
        if (replay) {
            json::Array missing_list;
            for (std::string& channel : missing) missing_list.push_back(std::move(channel));
            out.insert("type", std::string("replay"));
            out.insert("actions", std::move(*actions));
            out.insert("missing", std::move(missing_list));
        } else {
            const std::uint64_t server_seq = s.log.last_seq();
            json::Array snapshots;
            // Goes through the list rather than the set, so snapshots follow the order asked for,
            // and a channel named twice gets two. The missing channels are not listed in this form
            // of the answer; the client can tell them by their absence.
            for (const std::string& channel : known) {
                if (auto snapshot = s.sessions.snapshot_for_channel(channel, server_seq))
                    snapshots.push_back(std::move(*snapshot));
            }
            out.insert("type", std::string("snapshot"));
            out.insert("snapshots", std::move(snapshots));
        }
        s.connections.with_connection(connection, [&](AhpConnection* c) {
            if (c == nullptr) return;
            c->client_id = *client_id;
            c->initialised = true;
            // Replaces the whole set, so a channel the client did not name is dropped and an
            // unknown one is not subscribed. The set is moved away here, after replay_after has
            // used it.
            c->subscriptions = std::move(known_set);
            c->hold.hold();
        });
        return json::Value(std::move(out));
    });
    spdlog::info("ahp: reconnect conn={} replay={}", connection, replay);
    return result;
}

Result<json::Value, rpc::RpcError> ahp_subscribe(AhpServer& server, std::uint64_t connection,
                                                 const json::Value& params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) return fail(std::move(channel).error());
    auto snapshot = server.with_sessions([&](SessionsHold& s) {
        // Looked up before subscribing, so an unknown channel leaves the subscriptions as they
        // were. Subscribing again to a channel already held adds nothing to the set but still
        // returns a fresh snapshot.
        auto found = s.sessions.snapshot_for_channel(*channel, s.log.last_seq());
        if (!found) return found;
        s.connections.with_connection(connection, [&](AhpConnection* c) {
            if (c == nullptr) return;
            c->subscriptions.insert(*channel);
            c->hold.hold();
        });
        return found;
    });
    if (!snapshot) return fail(ahp_error::unknown_channel(*channel));
    json::Object result;
    result.insert("snapshot", std::move(*snapshot));
    return json::Value(std::move(result));
}

Result<json::Value, rpc::RpcError> ahp_unsubscribe(AhpServer& server, std::uint64_t connection,
                                                   const json::Value& params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) return fail(std::move(channel).error());
    // Taking a channel away needs no snapshot: the connections' guard alone.
    server.connections.with_connection(connection, [&](AhpConnection* c) {
        // Erasing a channel that was not subscribed does nothing, and the client gets the same
        // answer.
        if (c != nullptr) c->subscriptions.erase(*channel);
    });
    return json::Value();
}

}  // namespace kavrel::daemon
