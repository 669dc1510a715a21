#pragma once

// The daemon-level messages of the app protocol: handshake, status, drain-and-restart, attach
// and the sessions-changed notification, plus the protocol version and its compatibility rule.
// Members stand in their wire order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "rpc/rpc.h"
#include "wire/methods.h"
#include "wire/session_events.h"
#include "wire/session_records.h"

namespace kavrel::wire {

// (major, minor) of a dotted version text; nothing when either part is not a plain number.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_version_major_minor(
    std::string_view version);

// From major 1 on, equal majors are compatible; below it (0.x) the minors must match too.
bool versions_compatible(std::string_view a, std::string_view b);

// Params of "kavrel/daemon/handshake".
struct HandshakeRequest {
    std::string token;
    std::string client_name;
    std::string client_version;
    std::string protocol_version;
    std::optional<std::string> client_scope;  // "local" or "remote"; absent means local

    // Object or array form; the caller reports a failure as "bad handshake: {}".
    static Result<HandshakeRequest, json::ReadError> deserialize_object(const json::Value& params);

    bool operator==(const HandshakeRequest&) const = default;
};

constexpr auto describe_json(json::Of<HandshakeRequest>) {
    using R = HandshakeRequest;
    return json::record<R>("HandshakeRequest",                                  //
                           json::member("token", &R::token),                    //
                           json::member("client_name", &R::client_name),        //
                           json::member("client_version", &R::client_version),  //
                           json::member("protocol_version", &R::protocol_version),
                           json::member("client_scope", &R::client_scope));
}

struct HandshakeResponse {
    std::string daemon_epoch;
    std::string daemon_version;
    std::string protocol_version{PROTOCOL_VERSION};
    bool compatible = false;
    std::string engine_default;  // "mock", "rust" or "python"
    std::string client_scope;    // the connection's scope after the handshake

    json::Value serialize_value() const;

    bool operator==(const HandshakeResponse&) const = default;
};

constexpr auto describe_json(json::Of<HandshakeResponse>) {
    using R = HandshakeResponse;
    return json::record<R>("HandshakeResponse",                                 //
                           json::member("daemon_epoch", &R::daemon_epoch),      //
                           json::member("daemon_version", &R::daemon_version),  //
                           json::member("protocol_version", &R::protocol_version),
                           json::member("compatible", &R::compatible),          //
                           json::member("engine_default", &R::engine_default),  //
                           json::member("client_scope", &R::client_scope));
}

// Result of "kavrel/daemon/status".
struct DaemonStatusResponse {
    std::string daemon_epoch;
    std::uint32_t pid = 0;
    std::uint64_t active_turns = 0;
    std::uint64_t pending_approvals = 0;
    std::uint64_t attached_clients = 0;
    std::uint64_t session_count = 0;

    json::Value serialize_value() const;

    bool operator==(const DaemonStatusResponse&) const = default;
};

constexpr auto describe_json(json::Of<DaemonStatusResponse>) {
    using R = DaemonStatusResponse;
    return json::record<R>("DaemonStatusResponse",                          //
                           json::member("daemon_epoch", &R::daemon_epoch),  //
                           json::member("pid", &R::pid),                    //
                           json::member("active_turns", &R::active_turns, json::usize),
                           json::member("pending_approvals", &R::pending_approvals, json::usize),
                           json::member("attached_clients", &R::attached_clients, json::usize),
                           json::member("session_count", &R::session_count, json::usize));
}

// Params of "kavrel/daemon/drain_and_restart".
struct DrainAndRestartRequest {
    bool force = false;  // a given "force" must be a boolean; null is refused

    static Result<DrainAndRestartRequest, json::ReadError> deserialize_object(
        const json::Value& params);
    // The dispatcher's lenient reading: params that do not read (absent, null, malformed) mean
    // an unforced drain, never an error.
    static DrainAndRestartRequest from_params_or_default(const json::Value& params);

    bool operator==(const DrainAndRestartRequest&) const = default;
};

constexpr auto describe_json(json::Of<DrainAndRestartRequest>) {
    using R = DrainAndRestartRequest;
    return json::record<R>("DrainAndRestartRequest",
                           json::member("force", &R::force, json::defaulted));
}

struct DrainAndRestartResponse {
    bool drained = false;
    std::uint64_t active_turns = 0;
    std::uint64_t pending_approvals = 0;
    std::string daemon_epoch;

    json::Value serialize_value() const;

    bool operator==(const DrainAndRestartResponse&) const = default;
};

constexpr auto describe_json(json::Of<DrainAndRestartResponse>) {
    using R = DrainAndRestartResponse;
    return json::record<R>("DrainAndRestartResponse",             //
                           json::member("drained", &R::drained),  //
                           json::member("active_turns", &R::active_turns, json::usize),
                           json::member("pending_approvals", &R::pending_approvals, json::usize),
                           json::member("daemon_epoch", &R::daemon_epoch));
}

// Params of "kavrel/daemon/attach": the client's position in the session's event stream.
struct AttachRequest {
    std::string session_id;
    std::optional<std::string> last_epoch;
    std::optional<std::uint64_t> after_seq;

    static Result<AttachRequest, json::ReadError> deserialize_object(const json::Value& params);
    // Failure: -32602 "invalid params: {}".
    static Result<AttachRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const AttachRequest&) const = default;
};

constexpr auto describe_json(json::Of<AttachRequest>) {
    using R = AttachRequest;
    return json::record<R>("AttachRequest",                             //
                           json::member("session_id", &R::session_id),  //
                           json::member("last_epoch", &R::last_epoch),  //
                           json::member("after_seq", &R::after_seq));
}

// Either a replay (gap false: events, possibly empty) or a gap (snapshot_seq and snapshot).
struct AttachResponse {
    bool gap = false;
    std::string current_epoch;
    std::optional<std::uint64_t> snapshot_seq;
    std::optional<std::vector<EventEnvelope>> events;  // an empty replay is written as []
    std::optional<SessionStateSnapshot> snapshot;

    // Releases the record into its JSON object.
    json::Value into_value() &&;

    bool operator==(const AttachResponse&) const = default;
};

constexpr auto describe_json(json::Of<AttachResponse>) {
    using R = AttachResponse;
    return json::record<R>("AttachResponse",                                  //
                           json::member("gap", &R::gap),                      //
                           json::member("current_epoch", &R::current_epoch),  //
                           json::member("snapshot_seq", &R::snapshot_seq),    //
                           json::member("events", &R::events),                //
                           json::member("snapshot", &R::snapshot));
}

// Params of the notification "kavrel/daemon/sessions_changed".
struct SessionsChangedNotification {
    static constexpr std::string_view method = wire::method::sessions_changed;

    std::string session_id;
    std::string change;  // "added" (created or loaded) or "removed" (closed or deleted)

    static SessionsChangedNotification added(std::string session_id) {
        return {std::move(session_id), "added"};
    }
    static SessionsChangedNotification removed(std::string session_id) {
        return {std::move(session_id), "removed"};
    }

    json::Value serialize_value() const;

    bool operator==(const SessionsChangedNotification&) const = default;
};

constexpr auto describe_json(json::Of<SessionsChangedNotification>) {
    using R = SessionsChangedNotification;
    return json::record<R>("SessionsChangedNotification",               //
                           json::member("session_id", &R::session_id),  //
                           json::member("change", &R::change));
}

}  // namespace kavrel::wire
