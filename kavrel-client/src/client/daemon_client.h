#pragma once

// One open connection of the desktop program to kavrel-daemon over the daemon's pipe.
//
//   auto opened = co_await DaemonClient::open(OpenOptions::from_discovery(record, token, name));
//   if (!opened) return opened.error();                   // ClientError
//   std::shared_ptr<DaemonClient> client = *opened;
//   auto status = co_await client->request("kavrel/daemon/status", json::Value());
//   SessionEventStream events = co_await client->subscribe_session("s1");
//   auto envelope = co_await events.recv();                // nullopt once the stream ended
//   auto changes = client->subscribe_sessions_changed();
//
// JSON-RPC 2.0, one message per line. A writer task sends what requests queue, a reader task
// pairs replies with their requests by id (replies come in any order) and routes the daemon's
// notifications. When the pipe ends, every waiting request fails with the RPC error -32000
// "daemon connection closed" and every session stream ends after what it holds. Releasing the
// last reference stops both tasks and closes the pipe. No request has a time limit.
//
// open() starts the tasks on the executor it runs on (the bridge runtime in the desktop
// program); requests may then run from any number of tasks at once.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/client_error.h"
#include "codec/replies.h"
#include "codec/requests.h"
#include "json/value.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "wire/control.h"
#include "wire/session_events.h"

namespace kavrel::wire {
struct DaemonDiscovery;
}

namespace kavrel::client {

namespace asio = boost::asio;

// What the handshake sends about this program, beside the protocol version (wire/methods.h).
inline constexpr std::string_view kClientVersion = "1.7.0";

// Undelivered session-list changes kept for each receiver.
inline constexpr std::size_t kSessionsChangedCapacity = 256;

// The RPC error every waiting request gets when the pipe ends.
inline constexpr std::int32_t kConnectionClosedCode = -32000;
inline constexpr std::string_view kConnectionClosedMessage = "daemon connection closed";

struct OpenOptions {
    std::string pipe_name;  // the discovery record's ipc_endpoint
    // The discovery record's pid; the pipe's server must be that process. Without it only the
    // server's user is checked.
    std::optional<std::uint32_t> expected_server_pid;
    std::string token;
    std::string client_name;
    // Refuse a daemon whose handshake answer says compatible false.
    bool require_compatible = true;

    static OpenOptions from_discovery(const wire::DaemonDiscovery& discovery, std::string token,
                                      std::string client_name, bool require_compatible = true);
};

// One session's events on one connection, in the order the daemon sent them.
using SessionEventStream = runtime::UnboundedQueue<wire::EventEnvelope>::Receiver;
using SessionsChangedReceiver = runtime::Broadcast<wire::SessionsChangedNotification>::Receiver;

namespace detail {
struct ConnectionState;
}

class DaemonClient : public std::enable_shared_from_this<DaemonClient> {
    struct Passkey {
        explicit Passkey() = default;
    };

  public:
    // Opens the pipe (a busy pipe is retried every 15 ms, at most 60 times), checks the
    // server's process and user, starts the writer and reader and performs the handshake
    // (request 1). Errors: Io, PeerVerificationFailed, Json, IncompatibleProtocol, or the
    // handshake request's own (Rpc, ConnectionClosed).
    static asio::awaitable<Result<std::shared_ptr<DaemonClient>, ClientError>> open(
        OpenOptions options);

    DaemonClient(Passkey, std::shared_ptr<detail::ConnectionState> state,
                 runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed,
                 runtime::TaskHandle<void> writer, runtime::TaskHandle<void> reader);
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;
    // Stops the writer, then the reader; the pipe closes.
    ~DaemonClient();

    // Sends one request and waits for its reply, however long it takes. The caller must hold
    // a reference to the client. Errors: Rpc (the daemon's error object, or -32000 when the
    // pipe ended while waiting), ConnectionClosed (the writer or the reader had already ended).
    asio::awaitable<Result<json::Value, ClientError>> request(std::string method,
                                                              json::Value params);

    // A request record sent with its method, and its result read as Reply. Errors: those of
    // request(), and Json when the result does not read as Reply.
    template <class Reply, codec::Request R>
    asio::awaitable<Result<Reply, ClientError>> call(const R& params) {
        auto reply =
            co_await request(std::string(codec::method_of(params)), codec::to_params(params));
        if (!reply) co_return fail(std::move(reply).error());
        auto decoded = codec::from_result<Reply>(std::move(reply).value());
        if (!decoded) co_return fail(ClientError::json(std::move(decoded).error()));
        co_return std::move(decoded).value();
    }

    // A receiver of the session-list changes that arrive from now on.
    SessionsChangedReceiver subscribe_sessions_changed() const;

    // Registers a new event stream for the session, replacing (and so ending) an earlier one.
    // On a connection whose reader has ended the stream is already at its end.
    asio::awaitable<SessionEventStream> subscribe_session(std::string session_id);

    // The daemon's answer to the handshake.
    const wire::HandshakeResponse& handshake() const { return handshake_; }

  private:
    std::shared_ptr<detail::ConnectionState> state_;
    runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed_;
    runtime::TaskHandle<void> writer_;
    runtime::TaskHandle<void> reader_;
    wire::HandshakeResponse handshake_;
};

}  // namespace kavrel::client
