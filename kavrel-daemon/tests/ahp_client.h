#pragma once

// An IDE test client of our own: the AHP WebSocket of a real daemon over a real TCP socket,
// JSON-RPC calls with their replies, and the notifications that arrived meanwhile. Every action
// envelope and snapshot state it receives goes to the protocol's schema, checked when the test
// program ends.

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_process.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "support/ahp_schema.h"

namespace kavrel::testing {

// The AHP port and token of a daemon started with --ahp.
struct AhpAddress {
    std::uint16_t port = 0;
    std::string token;
};

inline std::optional<AhpAddress> ahp_address(Daemon& daemon) {
    auto discovery = daemon.discovery();
    if (!discovery || !discovery->ahp_port) return std::nullopt;
    std::string token = read_text(daemon.daemon_dir() / "ahp.token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    return AhpAddress{*discovery->ahp_port, token};
}

// The schema's definition for the state of a channel, by the channel's kind.
inline std::string_view ahp_state_def(std::string_view channel) {
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"ahp-root:", "RootState"},           {"ahp-session:", "SessionState"},
        {"ahp-chat:", "ChatState"},           {"ahp-terminal:", "TerminalState"},
        {"ahp-changeset:", "ChangesetState"},
    };
    for (const auto& [prefix, def] : kKinds) {
        if (channel.starts_with(prefix)) return def;
    }
    return "Snapshot";  // a kind we do not know: the whole snapshot is checked, loosely
}

// What an IDE client would fold into its state: the envelopes of action notifications and of
// a replay, the root channel's session notifications, and the states of the snapshots in
// initialize, subscribe and reconnect replies.
inline void check_received_against_schema(const json::Value& message) {
    const json::Object* object = message.if_object();
    if (!object) return;
    auto& checks = ahp_schema_checks_at_end();
    const json::Value* method = object->find("method");
    if (method) {
        static constexpr std::pair<std::string_view, std::string_view> kNotifications[] = {
            {"action", "ActionEnvelope"},
            {"root/sessionAdded", "SessionAddedParams"},
            {"root/sessionSummaryChanged", "SessionSummaryChangedParams"},
            {"root/sessionRemoved", "SessionRemovedParams"},
        };
        const json::Value* params = object->find("params");
        if (!method->is_string() || !params) return;
        for (const auto& [name, def] : kNotifications) {
            if (method->as_string() == name) checks.add(std::string(def), json::to_text(*params));
        }
        return;
    }
    const json::Value* result = object->find("result");
    const json::Object* reply = result ? result->if_object() : nullptr;
    if (!reply) return;
    auto check_snapshot = [&](const json::Value& snapshot) {
        const json::Object* s = snapshot.if_object();
        const json::Value* resource = s ? s->find("resource") : nullptr;
        const json::Value* state = s ? s->find("state") : nullptr;
        if (!resource || !resource->is_string() || !state) {
            checks.add("Snapshot", json::to_text(snapshot));
            return;
        }
        const std::string_view def = ahp_state_def(resource->as_string());
        checks.add(std::string(def), json::to_text(def == "Snapshot" ? snapshot : *state));
    };
    if (const json::Value* snapshot = reply->find("snapshot"); snapshot && snapshot->is_object()) {
        check_snapshot(*snapshot);
    }
    if (const json::Value* snapshots = reply->find("snapshots");
        snapshots && snapshots->is_array()) {
        for (const json::Value& s : snapshots->as_array()) check_snapshot(s);
    }
    const json::Value* type = reply->find("type");
    const json::Value* actions = reply->find("actions");
    if (type && type->is_string() && type->as_string() == "replay" && actions &&
        actions->is_array()) {
        for (const json::Value& a : actions->as_array()) {
            checks.add("ActionEnvelope", json::to_text(a));
        }
    }
}

// The status line and body of a refused upgrade, or 101 and "" for an accepted one.
struct UpgradeAnswer {
    int status = 0;
    std::string body;
};

class AhpClient {
  public:
    // Nothing when the TCP connection or the upgrade fails; `answer` says how it ended.
    static std::optional<AhpClient> open(std::uint16_t port, const std::string& target,
                                         const std::vector<std::string>& headers = {},
                                         UpgradeAnswer* answer = nullptr) {
        auto socket = RawSocket::connect_tcp(port);
        if (!socket) return std::nullopt;
        socket->send_all(upgrade_request(headers, target));
        auto response = socket->read_http_response();
        if (!response) return std::nullopt;
        const int status = std::stoi(response->first.substr(9, 3));
        if (answer) *answer = UpgradeAnswer{status, response->second};
        if (status != 101) return std::nullopt;
        return AhpClient(std::move(*socket));
    }

    static std::optional<AhpClient> open(const AhpAddress& address) {
        return open(address.port, "/ahp?tkn=" + address.token);
    }

    bool send_text(std::string_view text) { return socket_.send_all(client_frame(1, text)); }
    void send_raw(std::string_view bytes) { socket_.send_all(bytes); }

    // The next text frame as it came, or nothing on a close frame or the stream's end; the
    // close frame's code lands in closed_code().
    std::optional<std::string> next_text() {
        for (;;) {
            auto frame = read_server_frame(socket_);
            if (!frame) return std::nullopt;
            if (frame->first == 8) {
                if (frame->second.size() >= 2) {
                    closed_code_ = (static_cast<unsigned char>(frame->second[0]) << 8) |
                                   static_cast<unsigned char>(frame->second[1]);
                    closed_reason_ = frame->second.substr(2);
                }
                return std::nullopt;
            }
            if (frame->first == 1) return std::move(frame->second);
        }
    }

    // The next message: a text frame as JSON, or nothing as with next_text.
    std::optional<json::Value> next_message() {
        for (;;) {
            auto text = next_text();
            if (!text) return std::nullopt;
            auto value = json::parse(*text);
            if (!value) continue;
            if (checks_schema) check_received_against_schema(*value);
            return std::move(*value);
        }
    }

    // Sends a request and reads until its reply; what came before it is kept in `seen`.
    std::optional<json::Value> call(std::string_view method, std::string_view params_json) {
        const std::uint64_t id = ++next_id_;
        send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                  std::string(method) + R"(","params":)" + std::string(params_json) + "}");
        auto reply = reply_to(id);
        if (reply && method == "listSessions") {
            if (const json::Value* result = reply->as_object().find("result")) {
                ahp_schema_checks_at_end().add("ListSessionsResult", json::to_text(*result));
            }
        }
        return reply;
    }

    std::optional<json::Value> reply_to(std::uint64_t id) {
        for (;;) {
            auto message = next_message();
            if (!message) return std::nullopt;
            const json::Value* got = message->as_object().find("id");
            const bool response = message->as_object().find("method") == nullptr;
            if (response && got && got->kind() == json::Kind::unsigned_int && got->as_u64() == id) {
                return message;
            }
            seen.push_back(std::move(*message));
        }
    }

    // The next notification of that method: from `seen` first, then from the socket.
    std::optional<json::Value> next_notification(std::string_view method) {
        for (auto it = seen.begin(); it != seen.end(); ++it) {
            if (method_of(*it) == method) {
                json::Value found = std::move(*it);
                seen.erase(it);
                return found;
            }
        }
        for (;;) {
            auto message = next_message();
            if (!message) return std::nullopt;
            if (method_of(*message) == method) return message;
            seen.push_back(std::move(*message));
        }
    }

    static std::string method_of(const json::Value& message) {
        const json::Value* method = message.as_object().find("method");
        return method && method->is_string() ? method->as_string() : std::string();
    }

    std::optional<int> closed_code() const { return closed_code_; }
    const std::string& closed_reason() const { return closed_reason_; }
    void close() { socket_.close(); }
    // Reads and drops everything until the daemon ends the connection; false when it is still
    // open after the patience.
    bool read_until_closed() { return socket_.read_until_closed().has_value(); }

    std::deque<json::Value> seen;
    // A soak that sees the same forms a thousand times may stop collecting them.
    bool checks_schema = true;

  private:
    explicit AhpClient(RawSocket socket) : socket_(std::move(socket)) {}

    RawSocket socket_;
    std::uint64_t next_id_ = 0;
    std::optional<int> closed_code_;
    std::string closed_reason_;
};

// A member path such as {"result", "snapshot", "state"}; null when a step is missing.
inline const json::Value& at(const json::Value& value,
                             std::initializer_list<std::string_view> path) {
    static const json::Value kNull;
    const json::Value* here = &value;
    for (std::string_view key : path) {
        const json::Object* object = here->if_object();
        here = object ? object->find(key) : nullptr;
        if (here == nullptr) return kNull;
    }
    return *here;
}

}  // namespace kavrel::testing
