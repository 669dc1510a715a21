#include "ahp/endpoint.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <tuple>

#include "ahp/dispatch.h"
#include "ahp/follow.h"
#include "ahp/upgrade_check.h"
#include "runtime/task.h"
#include "session/service.h"
#include "transport/accept_loop.h"
#include "transport/websocket.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

const WebSocketRules kAhpRules{kAhpMessageLimit, kAhpMessageLimit};

asio::awaitable<void> follow_listed_sessions(std::shared_ptr<AhpServer> server) {
    const std::shared_ptr<DaemonState>& daemon = server->daemon;
    std::vector<wire::SessionMeta> sessions =
        co_await daemon->session_service->session_list(daemon);
    for (const wire::SessionMeta& meta : sessions) co_await follow_session(server, meta.session_id);
}

// The accept loop's work beside its clients: each session the daemon creates or loads is
// followed, all of them again after the loop fell behind the broadcast; its close ends the loop.
class FollowAddedSessions {
  public:
    FollowAddedSessions(std::shared_ptr<AhpServer> server,
                        runtime::Broadcast<std::string>::Receiver added)
        : server_(std::move(server)), added_(std::move(added)) {}

    auto next() { return added_.recv(); }

    asio::awaitable<bool> take(
        Result<std::shared_ptr<const std::string>, runtime::RecvError> item) {
        if (item) {
            co_await follow_session(server_, **item);
        } else if (item.error().kind == runtime::RecvError::Kind::Lagged) {
            co_await follow_listed_sessions(server_);
        } else {
            co_return false;
        }
        co_return true;
    }

  private:
    std::shared_ptr<AhpServer> server_;
    runtime::Broadcast<std::string>::Receiver added_;
};

// The connection once upgraded: registered, read by its peer until it ends, taken out. True
// when it was ended for its backlog.
asio::awaitable<bool> serve_upgraded(std::shared_ptr<AhpServer> server, const std::string& peer,
                                     WebSocketConnection& ws) {
    spdlog::info("ahp: client connected peer={}", peer);
    const std::uint64_t id = server->next_connection_id.fetch_add(1);
    auto rpc_peer = std::make_shared<rpc::Peer>(ws.outgoing);
    AhpConnection connection;
    connection.id = id;
    std::tie(connection.outgoing, connection.hold) = ws.outgoing.gated();
    connection.end = ws.end;
    AhpOutgoing::Gate hold = connection.hold;
    server->connections.add(std::move(connection));
    ws.outgoing = OutgoingSender();
    {
        AhpConnectionHandler handler(server, id, rpc_peer, std::move(hold));
        (void)co_await (server->daemon->shutdown.wait() || rpc_peer->run(ws.source, handler));
    }
    co_return drop_ahp_connection(*server, id);
}

}  // namespace

bool drop_ahp_connection(AhpServer& server, std::uint64_t connection) {
    // The sessions' guard first: the client's last connection takes its active-client marks
    // along, numbered after everything sent before it went.
    return server.with_sessions([&](SessionsHold& s) {
        std::optional<AhpConnections::Removed> removed = s.connections.remove(connection);
        if (!removed) return false;
        if (!removed->client_gone) return removed->ended;
        ahp::Envelopes actions;
        for (auto& [id, projection] : s.sessions.projections) {
            ahp::append(actions, projection.remove_active_client(*removed->client_gone));
        }
        s.broadcast_actions(std::move(actions));
        return removed->ended;
    });
}

asio::awaitable<void> serve_ahp_connection(tcp::socket socket, std::string peer,
                                           std::shared_ptr<AhpServer> server) {
    const UpgradeJudge judge =
        [&](const UpgradeRequestView& request) -> std::optional<UpgradeRefusal> {
        const AhpUpgradeRequest upgrade{request.target, request.headers.origin,
                                        request.headers.authorization};
        auto refusal =
            check_ahp_upgrade(upgrade, server->settings.token, server->settings.allowed_origins);
        if (!refusal) return std::nullopt;
        spdlog::warn("ahp: upgrade refused peer={} status={} reason={}", peer, refusal->status,
                     refusal->reason);
        return UpgradeRefusal{refusal->status, refusal->reason};
    };
    bool upgraded = false;
    bool backlog_ended = false;
    const WebSocketBody body = [&](WebSocketConnection& ws) -> asio::awaitable<void> {
        upgraded = true;
        backlog_ended = co_await serve_upgraded(server, peer, ws);
    };
    co_await serve_websocket(std::move(socket), *server->daemon, kAhpRules, judge, body);
    if (upgraded) spdlog::info("ahp: client disconnected peer={}", peer);
    // Its backlog is gone with its writer: hand the pages back rather than keep them in the
    // allocator's arenas, where a burst of large replies would stay for the daemon's life.
    if (backlog_ended) ::malloc_trim(0);
}

asio::awaitable<void> run_ahp_accept_loop(platform::LoopbackListener listener,
                                          std::shared_ptr<AhpServer> server) {
    const std::shared_ptr<DaemonState> daemon = server->daemon;
    auto added = subscribe_daemon_events(*daemon);
    co_await follow_listed_sessions(server);
    // Each connection runs on a strand of its own: its reader and writer never overlap.
    const auto where = [&daemon] {
        return asio::any_io_executor(asio::make_strand(daemon->executor));
    };
    const auto start = [&server](tcp::socket client) {
        error_code ignored;
        const tcp::endpoint remote = client.remote_endpoint(ignored);
        std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
        const asio::any_io_executor strand = client.get_executor();
        runtime::spawn_task(strand,
                            serve_ahp_connection(std::move(client), std::move(peer), server),
                            "ahp-connection");
    };
    const AcceptLoopLog log{"ahp: could not start a connection",
                            "ahp: accept failed; the listener stops",
                            "ahp: accept failed; pausing"};
    FollowAddedSessions follow(server, std::move(added));
    co_await run_accept_loop(listener, *daemon, where, start, log, std::move(follow));
}

}  // namespace kavrel::daemon
