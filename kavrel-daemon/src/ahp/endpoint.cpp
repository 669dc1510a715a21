#include "ahp/endpoint.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "ahp/dispatch.h"
#include "ahp/upgrade_check.h"
#include "runtime/task.h"
#include "session/service.h"
#include "transport/websocket.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using AhpWebSocket = websocket::stream<tcp::socket>;

std::optional<std::string_view> header(const http::request<http::string_body>& request,
                                       http::field field) {
    auto found = request.find(field);
    if (found == request.end()) return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

asio::awaitable<void> run_ahp_connection_writer(AhpOutgoing::Receiver queue,
                                                std::shared_ptr<AhpWebSocket> ws) {
    std::vector<runtime::SharedText> batch;
    while (co_await queue.recv_all(batch)) {
        for (const runtime::SharedText& shared : batch) {
            const std::string_view text = shared.view();
            if (text.empty()) {
                (void)co_await ws->async_close(
                    websocket::close_reason(static_cast<websocket::close_code>(1012),
                                            "state resynchronised"),
                    asio::as_tuple(asio::use_awaitable));
                queue.close();
                co_return;
            }
            ws->text(true);
            auto [ec, n] = co_await ws->async_write(asio::buffer(text.data(), text.size()),
                                                    asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
                queue.close();
                co_return;
            }
        }
        batch.clear();
    }
}

asio::awaitable<void> run_create_session_call(std::shared_ptr<AhpServer> server,
                                              std::uint64_t connection, std::string text) {
    std::optional<std::string> reply =
        co_await dispatch_ahp_message(server, connection, std::move(text));
    server->send_to_connection(connection, std::move(reply));
}

asio::awaitable<void> follow_listed_sessions(std::shared_ptr<AhpServer> server) {
    const std::shared_ptr<DaemonState>& daemon = server->daemon;
    std::vector<wire::SessionMeta> sessions =
        co_await daemon->session_service->session_list(daemon);
    for (const wire::SessionMeta& meta : sessions) co_await server->follow_session(meta.session_id);
}

}  // namespace

void AhpServer::send_to_connection(std::uint64_t connection, std::optional<std::string> text) {
    with_state([&](AhpServerState& s) {
        auto found = s.connections.find(connection);
        if (found == s.connections.end()) return;
        AhpConnection& c = found->second;
        if (text) (void)c.outgoing.push(std::move(*text));
        if (!c.held_texts) return;
        std::vector<runtime::SharedText> held = std::move(*c.held_texts);
        c.held_texts.reset();
        (void)c.outgoing.push_all(held);
    });
}

void AhpServer::drop_connection(std::uint64_t connection) {
    with_state([&](AhpServerState& s) {
        std::erase_if(s.pending_requests,
                      [&](const auto& entry) { return entry.second.connection == connection; });
        auto found = s.connections.find(connection);
        if (found == s.connections.end()) return;
        const std::string client_id = found->second.client_id;
        s.connections.erase(found);
        if (client_id.empty()) return;
        for (const auto& [id, c] : s.connections) {
            if (c.client_id == client_id) return;
        }
        ahp::Envelopes actions;
        for (auto& [id, projection] : s.followed_sessions) {
            ahp::append(actions, projection.remove_active_client(client_id));
        }
        s.broadcast_actions(std::move(actions));
    });
}

asio::awaitable<void> serve_ahp_connection(tcp::socket socket, std::string peer,
                                           std::shared_ptr<AhpServer> server) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    {
        auto [ec, n] =
            co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec || !websocket::is_upgrade(request)) co_return;
    }
    const AhpUpgradeRequest upgrade{
        std::string_view(request.target().data(), request.target().size()),
        header(request, http::field::origin), header(request, http::field::authorization)};
    if (auto refusal =
            check_ahp_upgrade(upgrade, server->settings.token, server->settings.allowed_origins)) {
        spdlog::warn("ahp: upgrade refused peer={} status={} reason={}", peer, refusal->status,
                     refusal->reason);
        co_await refuse_upgrade(socket, request.version(), refusal->status, refusal->reason);
        co_return;
    }
    if (request.find(http::field::host) == request.end())
        request.set(http::field::host, "127.0.0.1");
    auto ws = std::make_shared<AhpWebSocket>(std::move(socket));
    ws->read_message_max(kAhpMessageLimit);
    ws->auto_fragment(false);
    {
        auto [ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
    spdlog::info("ahp: client connected peer={}", peer);
    const std::shared_ptr<DaemonState>& daemon = server->daemon;
    const AttachedClient attached(*daemon);

    auto [sender, receiver] = AhpOutgoing::make();
    runtime::TaskHandle<void> writer = runtime::spawn_task(
        strand, run_ahp_connection_writer(std::move(receiver), ws), "ahp-writer");
    const std::uint64_t id = server->next_connection_id.fetch_add(1);
    server->with_state([&](AhpServerState& s) {
        AhpConnection connection;
        connection.outgoing = sender;
        s.connections.emplace(id, std::move(connection));
    });

    beast::flat_buffer message;
    for (;;) {
        message.consume(message.size());
        auto woke = co_await (daemon->shutdown.wait() ||
                              ws->async_read(message, asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 0) break;
        auto [ec, n] = std::get<1>(woke);
        (void)n;
        if (ec) break;
        if (!ws->got_text()) continue;
        const auto data = message.cdata();
        std::string text(static_cast<const char*>(data.data()), data.size());
        if (is_create_session_message(text)) {
            runtime::spawn_task(strand, run_create_session_call(server, id, std::move(text)),
                                "ahp-create-session");
            continue;
        }
        std::optional<std::string> reply =
            co_await dispatch_ahp_message(server, id, std::move(text));
        server->send_to_connection(id, std::move(reply));
    }

    server->drop_connection(id);
    sender = AhpOutgoing::Sender();
    (void)co_await writer.join();
    spdlog::info("ahp: client disconnected peer={}", peer);
}

asio::awaitable<void> run_ahp_accept_loop(tcp::acceptor acceptor,
                                          std::shared_ptr<AhpServer> server) {
    const std::shared_ptr<DaemonState> daemon = server->daemon;
    auto added = subscribe_daemon_events(*daemon);
    co_await follow_listed_sessions(server);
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
                spdlog::warn("ahp: accept failed err={}", ec.message());
                continue;
            }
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
            co_await server->follow_session(**item);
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
