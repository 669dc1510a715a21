#pragma once

// The AHP endpoint's one shared state: the IDE connections, the followed daemon sessions with
// their projections, the root channel and the replay log.
//
// Everything clients see leaves as actions, each stamped with the next server sequence
// number under the state lock and queued on every subscribed connection before the lock is
// released, so each connection's queue is in serverSeq order. The lock is a plain mutex and is
// reachable only through with_state(), whose body cannot suspend: it is never held across a
// wait.
//
//   auto server = AhpServer::create(daemon_state, settings);
//   server->with_state([&](AhpServerState& s) { s.apply_root_action(action); });

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ahp/pending_turns.h"
#include "base/result.h"
#include "json/value.h"
#include "projection/session_projection.h"
#include "protocol/actions.h"
#include "protocol/state.h"
#include "rpc/peer.h"
#include "rpc/rpc.h"
#include "runtime/shared_text.h"
#include "runtime/unbounded_queue.h"
#include "session_bus/event_log.h"
#include "state/daemon_state.h"
#include "wire/session_records.h"

namespace kavrel::daemon {

struct AhpEndpointSettings {
    std::vector<std::string> allowed_origins;
    std::string token;  // never logged
    bool from_command_line = false;
    std::filesystem::path home;  // the daemon's home
    std::chrono::milliseconds trust_time_limit{600'000};
};

inline constexpr std::string_view kRootChannel = "ahp-root://";
inline constexpr std::size_t kReplayEntries = 4096;
inline constexpr std::uint64_t kReplayBytes = 16 * 1024 * 1024;
// What a connection's queue may hold before the connection is ended: a client that does not
// read must not grow the daemon. Room for a whole replay and the largest reply (a file of 8 MiB
// in Base64) besides; a client that reconnects after the end is brought back to the state.
inline constexpr std::size_t kAhpBacklogBytes = 32 * 1024 * 1024;

// An action's text is written once and shared by every connection's queue and the replay log.
using AhpOutgoing = runtime::UnboundedQueue<runtime::SharedText>;

struct AhpConnection {
    std::uint64_t id = 0;
    std::string client_id;
    // Texts that wait until the reply of the frame being handled has been queued.
    std::optional<std::vector<runtime::SharedText>> held_texts;
    AhpOutgoing::Sender outgoing;  // the empty text asks the writer to close with 1012
    std::function<void()> end;     // closes the socket at once
    bool ended = false;
    // Looked up by a view of a channel too, without copying it.
    std::set<std::string, std::less<>> subscriptions;
    bool initialised = false;
    // While a batch of session events is forwarded, its texts gather here and reach the queue
    // at once: one lock and one wake of the writer per batch.
    bool staging = false;
    std::vector<runtime::SharedText> staged;

    void deliver(runtime::SharedText text);
    // Ends the connection once its queue holds more than the backlog bound.
    void check_backlog();
    // Initialised and subscribed to the root channel.
    bool reads_root() const;
};

// The replay log holds each action's "action" notification, as the subscribers received it,
// with its channel in front (LoggedEvent::prefix), packed into blocks shared with their queues:
// no allocation of its own per action. A reconnect, which is rare, reads the envelope back.
json::Value logged_action_value(const LoggedEvent& logged);

// Behind the lock. The operations are the synchronous sections the endpoint is made of.
struct AhpServerState {
    ahp::RootState root_channel_state;
    std::vector<wire::ModelChoice> published_models;
    std::vector<std::string> known_thinking_levels;
    EventLog replay_log;  // its seqs are the actions' serverSeq
    std::map<std::string, ahp::SessionProjection> followed_sessions;
    std::map<std::string, std::string> channel_index;       // channel -> session id
    std::map<std::string, std::string> requested_channels;  // session id -> channel
    std::map<std::uint64_t, AhpConnection> connections;
    std::map<std::string, ahp::SummaryChanges> published_summaries;
    std::uint64_t server_seq = 0;
    std::uint64_t replay_floor = 0;
    std::string action_text;  // reused: each action is written here, then copied into the log

    // Fan-out and logging of an envelope whose serverSeq is set.
    void broadcast_action(const ahp::ActionEnvelope& envelope);
    // The same for an envelope already written as a value (a client's own action, whose
    // origin the record cannot hold).
    void broadcast_action_value(const std::string& channel, const json::Value& envelope,
                                std::uint64_t server_seq);
    // Delivery of the written notification to the channel's subscribers, and the replay log.
    void fan_out_action(const std::string& channel, std::string_view text,
                        std::uint64_t server_seq);
    // Everything delivered between the two calls reaches each connection's queue in one push.
    void begin_staging();
    void flush_staged();
    // Stamps each envelope with the next number, then broadcasts it.
    void broadcast_actions(ahp::Envelopes envelopes);
    // As broadcast_actions, then the session's summary check; nothing for an empty list. A
    // caller holding the session's projection passes it.
    void broadcast_session_actions(const std::string& session_id, ahp::Envelopes envelopes,
                                   ahp::SessionProjection* projection = nullptr);
    // A root action the root reducer accepts is numbered and broadcast; others are dropped.
    void apply_root_action(const json::Value& action);
    // Unnumbered, never logged, to the root channel's subscribers.
    void broadcast_root_notification(std::string_view method, json::Value params);
    bool has_root_reader() const;
    void publish_summary_change(const std::string& session_id,
                                ahp::SessionProjection* projection = nullptr);
    void publish_agents(const wire::SessionMeta& meta);

    std::optional<json::Value> snapshot_for_channel(const std::string& channel) const;
    bool is_known_channel(const std::string& channel) const;
    ahp::SessionProjection* projection(const std::string& session_id);
    // The session a channel of any kind belongs to, when that session is followed.
    std::optional<std::string> session_of_channel(const std::string& channel) const;
};

class AhpServer : public std::enable_shared_from_this<AhpServer> {
  public:
    static std::shared_ptr<AhpServer> create(std::shared_ptr<DaemonState> daemon,
                                             AhpEndpointSettings settings);

    template <class F>
    decltype(auto) with_state(F&& body) {
        std::lock_guard guard(mutex_);
        return body(state_);
    }

    const std::shared_ptr<DaemonState> daemon;
    const AhpEndpointSettings settings;
    std::atomic<std::uint64_t> next_connection_id{1};
    PendingTurns pending_turns;

    // Following daemon sessions (follow.cpp).
    boost::asio::awaitable<void> follow_session(std::string session_id);
    // Events as the session bus hands them on (each its envelope's JSON text), in order.
    void forward_session_events(const std::string& session_id, std::span<const SharedEvent> events,
                                wire::EventNotificationReader& reader);
    void resync_session(const std::string& session_id, const wire::SessionStateSnapshot& snapshot);

    // The per-session action task and turns (session_actions.cpp).
    void send_session_request(const std::string& session_id,
                              std::optional<ahp::SessionActionRequest> request);
    void start_queued_turn(const std::string& session_id);
    void report_turn_failure(const std::string& session_id, const rpc::RpcError& error);

    // Methods (subscriptions.cpp, client_actions.cpp, create_session.cpp, listing.cpp).
    Result<json::Value, rpc::RpcError> initialize(std::uint64_t connection,
                                                  const json::Value& params);
    Result<json::Value, rpc::RpcError> reconnect(std::uint64_t connection,
                                                 const json::Value& params);
    Result<json::Value, rpc::RpcError> subscribe(std::uint64_t connection,
                                                 const json::Value& params);
    void dispatch_action(std::uint64_t connection, const json::Value& params);
    // The trust question goes to the creating connection through its peer.
    boost::asio::awaitable<Result<json::Value, rpc::RpcError>> create_session(
        std::shared_ptr<rpc::Peer> peer, std::uint64_t connection, json::Value params);
    boost::asio::awaitable<Result<json::Value, rpc::RpcError>> dispose_session(json::Value params);
    Result<json::Value, rpc::RpcError> completions(const json::Value& params);
    Result<json::Value, rpc::RpcError> fetch_turns(const json::Value& params);
    json::Value list_sessions();
    std::vector<std::string> thinking_levels();
    json::Value resolve_session_config(const json::Value& params);

    // Connections (connection.cpp).
    void send_to_connection(std::uint64_t connection, std::optional<std::string> text);
    // True when the connection had been ended for its backlog.
    bool drop_connection(std::uint64_t connection);

    AhpServer(std::shared_ptr<DaemonState> daemon, AhpEndpointSettings settings);

  private:
    std::mutex mutex_;
    AhpServerState state_;
};

// The start value of the server sequence numbers: milliseconds since 1970 times 1000.
std::uint64_t initial_server_seq(std::uint64_t now_ms);

// A notification of the endpoint, compact, members in protocol order.
std::string rpc_notification_text(std::string_view method, const json::Value& params);

// The member when it is a JSON string, else -32602 "<name> is required".
Result<std::string, rpc::RpcError> required_string_param(const json::Value& params,
                                                         std::string_view name);
// The string elements of an array value; anything else gives none.
std::vector<std::string> string_array(const json::Value* value);
json::Value summary_changes_value(const ahp::SummaryChanges& changes);
bool channel_belongs_to_session(std::string_view channel, std::string_view session_channel,
                                std::string_view session_id);

}  // namespace kavrel::daemon
