#include "ahp/server.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ahp/errors.h"
#include "base/clock.h"
#include "json/reader.h"
#include "json/record.h"
#include "projection/root.h"
#include "projection/uris.h"
#include "protocol/reducers.h"

namespace kavrel::daemon {

std::uint64_t initial_server_seq(std::uint64_t now_ms) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return now_ms > kMax / 1000 ? kMax : now_ms * 1000;
}

namespace {

// The head of every "action" notification: a logged one is read back after it.
constexpr std::string_view kActionHead = R"({"jsonrpc":"2.0","method":"action","params":)";

template <class Envelope>
void write_action_text(std::string& out, const Envelope& envelope) {
    out = kActionHead;
    json::write_text(out, envelope);
    out += '}';
}

// The reused buffer keeps its room between actions, but not the room of a rare huge one.
void release_huge_buffer(std::string& buffer) {
    constexpr std::size_t kKeptRoom = 1 << 20;
    if (buffer.capacity() > kKeptRoom) std::string().swap(buffer);
}

}  // namespace

std::string rpc_notification_text(std::string_view method, const json::Value& params) {
    std::string out = R"({"jsonrpc":"2.0","method":)";
    json::write_string(out, method);
    out += R"(,"params":)";
    json::write_text(out, params);
    out += '}';
    return out;
}

Result<std::string, rpc::RpcError> required_string_param(const json::Value& params,
                                                         std::string_view name) {
    const json::Object* object = params.if_object();
    const json::Value* member = object ? object->find(name) : nullptr;
    if (member == nullptr || !member->is_string()) {
        return fail(ahp_error::required(name));
    }
    return member->as_string();
}

std::vector<std::string> string_array(const json::Value* value) {
    std::vector<std::string> out;
    if (value == nullptr || !value->is_array()) return out;
    for (const json::Value& element : value->as_array()) {
        if (element.is_string()) out.push_back(element.as_string());
    }
    return out;
}

json::Value summary_changes_value(const ahp::SummaryChanges& changes) {
    json::Object o;
    o.insert("title", changes.title);
    o.insert("status", changes.status);
    o.insert("modifiedAt", ahp::iso_time_from_ms(changes.modified_at_ms));
    if (changes.changes) o.insert("changes", json::to_value(*changes.changes));
    return o;
}

bool channel_belongs_to_session(std::string_view channel, std::string_view session_channel,
                                std::string_view session_id) {
    if (channel == session_channel || channel == ahp::chat_channel_uri(session_id)) return true;
    if (auto id = ahp::parse_changeset_channel(channel)) return *id == session_id;
    if (auto id = ahp::parse_terminal_channel(channel)) return *id == session_id;
    return false;
}

void AhpConnection::deliver(runtime::SharedText text) {
    if (held_texts) {
        held_texts->push_back(std::move(text));
        return;
    }
    if (staging) {
        staged.push_back(std::move(text));
        return;
    }
    (void)outgoing.push(std::move(text));
    check_backlog();
}

void AhpConnection::check_backlog() {
    if (ended || outgoing.has_room(SIZE_MAX, kAhpBacklogBytes)) return;
    ended = true;
    if (!outgoing.is_closed()) {
        spdlog::warn("ahp: client does not read; ending the connection conn={} limit={}", id,
                     kAhpBacklogBytes);
    }
    if (end) end();
}

void AhpServerState::begin_staging() {
    for (auto& [id, connection] : connections) connection.staging = true;
}

void AhpServerState::flush_staged() {
    for (auto& [id, connection] : connections) {
        connection.staging = false;
        if (connection.staged.empty()) continue;
        (void)connection.outgoing.push_all(connection.staged);
        connection.check_backlog();
    }
}

json::Value logged_action_value(const LoggedEvent& logged) {
    const std::string_view text = logged.event->notification;
    auto parsed =
        json::parse(text.substr(kActionHead.size(), text.size() - kActionHead.size() - 1));
    return parsed ? std::move(*parsed) : json::Value();
}

void AhpServerState::broadcast_action(const ahp::ActionEnvelope& envelope) {
    // Written straight from the record: the one serialisation of the action.
    write_action_text(action_text, envelope);
    fan_out_action(envelope.channel, action_text, envelope.serverSeq);
    release_huge_buffer(action_text);
}

void AhpServerState::broadcast_action_value(const std::string& channel, const json::Value& value,
                                            std::uint64_t seq) {
    write_action_text(action_text, value);
    fan_out_action(channel, action_text, seq);
    release_huge_buffer(action_text);
}

void AhpServerState::fan_out_action(const std::string& channel, std::string_view text,
                                    std::uint64_t seq) {
    const SharedEvent logged = replay_log.add(seq, text, text.size(), channel);
    for (auto& [id, connection] : connections) {
        if (connection.initialised && connection.subscriptions.contains(channel)) {
            connection.deliver(runtime::SharedText(logged, logged->notification));
        }
    }
    const std::uint64_t dropped = replay_log.trim(kReplayEntries, kReplayBytes);
    replay_floor = std::max(replay_floor, dropped);
}

void AhpServerState::broadcast_actions(ahp::Envelopes envelopes) {
    for (ahp::ActionEnvelope& envelope : envelopes) {
        envelope.serverSeq = ++server_seq;
        broadcast_action(std::move(envelope));
    }
}

void AhpServerState::broadcast_session_actions(const std::string& session_id,
                                               ahp::Envelopes envelopes,
                                               ahp::SessionProjection* projection) {
    if (envelopes.empty()) return;
    broadcast_actions(std::move(envelopes));
    publish_summary_change(session_id, projection);
}

void AhpServerState::apply_root_action(const json::Value& value) {
    auto action = ahp::action_from_value(value);
    if (!action) return;
    if (!ahp::reduce_root(root_channel_state, *action)) return;
    broadcast_action(
        ahp::ActionEnvelope{std::string(kRootChannel), std::move(*action), ++server_seq, {}, {}});
}

bool AhpConnection::reads_root() const {
    return initialised && subscriptions.contains(kRootChannel);
}

bool AhpServerState::has_root_reader() const {
    return std::any_of(connections.begin(), connections.end(),
                       [](const auto& entry) { return entry.second.reads_root(); });
}

void AhpServerState::broadcast_root_notification(std::string_view method, json::Value params) {
    const auto text = std::make_shared<const std::string>(rpc_notification_text(method, params));
    for (auto& [id, connection] : connections) {
        if (connection.reads_root()) connection.deliver(runtime::SharedText(text, *text));
    }
}

void AhpServerState::publish_summary_change(const std::string& session_id,
                                            ahp::SessionProjection* found) {
    if (found == nullptr) found = projection(session_id);
    if (found == nullptr) return;
    ahp::SummaryChanges changes = found->summary_changes();
    auto published = published_summaries.find(session_id);
    if (published != published_summaries.end() && published->second == changes) return;
    // Most events change modifiedAt: build the notification only when someone reads it.
    if (has_root_reader()) {
        json::Object params;
        params.insert("channel", std::string(kRootChannel));
        params.insert("session", found->session_uri);
        params.insert("changes", summary_changes_value(changes));
        broadcast_root_notification("root/sessionSummaryChanged", std::move(params));
    }
    if (published == published_summaries.end()) {
        published_summaries.emplace(session_id, std::move(changes));
    } else {
        published->second = std::move(changes);
    }
}

void AhpServerState::publish_agents(const wire::SessionMeta& meta) {
    if (!meta.thinking_levels.empty()) known_thinking_levels = meta.thinking_levels;
    if (meta.models.empty() || meta.models == published_models) return;
    published_models = meta.models;
    json::Object action;
    action.insert("type", std::string("root/agentsChanged"));
    action.insert("agents", ahp::agent_info(published_models));
    apply_root_action(std::move(action));
}

ahp::SessionProjection* AhpServerState::projection(const std::string& session_id) {
    auto found = followed_sessions.find(session_id);
    return found == followed_sessions.end() ? nullptr : &found->second;
}

std::optional<std::string> AhpServerState::session_of_channel(const std::string& channel) const {
    std::optional<std::string> id;
    if (auto indexed = channel_index.find(channel); indexed != channel_index.end()) {
        id = indexed->second;
    } else if (auto changeset = ahp::parse_changeset_channel(channel)) {
        id = std::string(*changeset);
    } else if (auto terminal = ahp::parse_terminal_channel(channel)) {
        id = std::string(*terminal);
    }
    if (!id || !followed_sessions.contains(*id)) return std::nullopt;
    return id;
}

bool AhpServerState::is_known_channel(const std::string& channel) const {
    if (channel == kRootChannel) return true;
    auto indexed = channel_index.find(channel);
    if (indexed == channel_index.end()) return false;
    auto session = followed_sessions.find(indexed->second);
    if (session == followed_sessions.end()) return false;
    return channel == session->second.session_uri || channel == session->second.chat_uri;
}

std::optional<json::Value> AhpServerState::snapshot_for_channel(const std::string& channel) const {
    std::optional<json::Value> state;
    const auto followed = [&](std::string_view id) -> const ahp::SessionProjection* {
        auto found = followed_sessions.find(std::string(id));
        return found == followed_sessions.end() ? nullptr : &found->second;
    };
    if (channel == kRootChannel) {
        state = json::to_value(root_channel_state);
    } else if (auto changeset = ahp::parse_changeset_channel(channel)) {
        const ahp::SessionProjection* p = followed(*changeset);
        if (p == nullptr) return std::nullopt;
        auto snapshot = p->changeset_snapshot(channel);
        if (!snapshot) return std::nullopt;
        state = json::to_value(*snapshot);
    } else if (auto terminal = ahp::parse_terminal_channel(channel)) {
        const ahp::SessionProjection* p = followed(*terminal);
        if (p == nullptr) return std::nullopt;
        auto snapshot = p->terminal_snapshot(channel);
        if (!snapshot) return std::nullopt;
        state = json::to_value(*snapshot);
    } else {
        auto indexed = channel_index.find(channel);
        if (indexed == channel_index.end()) return std::nullopt;
        const ahp::SessionProjection* p = followed(indexed->second);
        if (p == nullptr) return std::nullopt;
        if (channel == p->session_uri) {
            state = json::to_value(p->session);
        } else if (channel == p->chat_uri) {
            state = json::to_value(p->chat);
        } else {
            return std::nullopt;
        }
    }
    json::Object snapshot;
    snapshot.insert("resource", channel);
    snapshot.insert("state", std::move(*state));
    snapshot.insert("fromSeq", server_seq);
    return json::Value(std::move(snapshot));
}

AhpServer::AhpServer(std::shared_ptr<DaemonState> daemon_state, AhpEndpointSettings endpoint)
    : daemon(std::move(daemon_state)), settings(std::move(endpoint)) {
    state_.root_channel_state = ahp::root_state(0, {});
    state_.server_seq = initial_server_seq(now_epoch_ms());
    state_.replay_floor = state_.server_seq;
}

std::shared_ptr<AhpServer> AhpServer::create(std::shared_ptr<DaemonState> daemon,
                                             AhpEndpointSettings settings) {
    return std::make_shared<AhpServer>(std::move(daemon), std::move(settings));
}

}  // namespace kavrel::daemon
