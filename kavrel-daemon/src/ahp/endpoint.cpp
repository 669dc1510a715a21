#include "ahp/endpoint.h"

#include <fcntl.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ahp/dispatch.h"
#include "ahp/follow.h"
#include "ahp/upgrade_check.h"
#include "runtime/task.h"
#include "session/service.h"
#include "transport/accept_pause.h"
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

// The connection once upgraded: registered, read by its peer until it ends, taken out. True
// when it was ended for its backlog.
asio::awaitable<bool> serve_upgraded(std::shared_ptr<AhpServer> server, const std::string& peer,
                                     WebSocketConnection& ws) {
    spdlog::info("ahp: client connected peer={}", peer);
    const std::uint64_t id = server->next_connection_id.fetch_add(1);
    auto rpc_peer = std::make_shared<rpc::Peer>(ws.outgoing);
    AhpConnection connection;
    connection.id = id;
    connection.outgoing = ws.outgoing;
    connection.end = ws.end;
    server->connections.add(std::move(connection));
    ws.outgoing = OutgoingSender();
    {
        AhpConnectionHandler handler(server, id, rpc_peer);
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

asio::awaitable<void> run_ahp_accept_loop(tcp::acceptor acceptor,
                                          std::shared_ptr<AhpServer> server) {
    const std::shared_ptr<DaemonState> daemon = server->daemon;
    auto added = subscribe_daemon_events(*daemon);
    co_await follow_listed_sessions(server);
    bool failing = false;  // since the last accept that worked: logged once
    while (!daemon->shutdown.is_set()) {
        // Each connection runs on a strand of its own: its reader and writer never overlap.
        const asio::any_io_executor strand = asio::make_strand(daemon->executor);
        auto woke = co_await (daemon->shutdown.wait() ||
                              acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable)) ||
                              added.recv());
        if (woke.index() == 0) break;
        if (woke.index() == 1) {
            auto [ec, socket] = std::move(std::get<1>(woke));
            if (ec) {
                if (is_final_accept_error(ec)) {
                    spdlog::warn("ahp: accept failed; the listener stops err={}", ec.message());
                    break;
                }
                if (!failing) spdlog::warn("ahp: accept failed; pausing err={}", ec.message());
                failing = true;
                if (co_await pause_before_accepting_again(*daemon)) break;
                continue;
            }
            failing = false;
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            error_code ignored;
            const tcp::endpoint remote = socket.remote_endpoint(ignored);
            std::string peer = remote.address().to_string() + ":" + std::to_string(remote.port());
            runtime::spawn_task(strand,
                                serve_ahp_connection(std::move(socket), std::move(peer), server),
                                "ahp-connection");
            continue;
        }
        auto item = std::move(std::get<2>(woke));
        if (item) {
            co_await follow_session(server, **item);
        } else if (item.error().kind == runtime::RecvError::Kind::Lagged) {
            co_await follow_listed_sessions(server);
        } else {
            break;
        }
    }
    error_code ignored;
    acceptor.close(ignored);
}

}  // namespace kavrel::daemon
