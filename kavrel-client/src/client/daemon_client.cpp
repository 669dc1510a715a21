#include "client/daemon_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "codec/events.h"
#include "json/record.h"
#include "platform/line_stream.h"
#include "platform/local_pipe.h"
#include "rpc/line_source.h"
#include "rpc/peer.h"
#include "rpc/rpc.h"
#include "runtime/async_mutex.h"
#include "wire/discovery.h"
#include "wire/methods.h"

namespace kavrel::client {

using EventQueue = runtime::UnboundedQueue<wire::EventEnvelope>;
using SessionsChangedSender = runtime::Broadcast<wire::SessionsChangedNotification>::Sender;

namespace detail {

struct SessionSubscriptions {
    std::unordered_map<std::string, EventQueue::Sender> queues;
    bool reader_ended = false;
};

// What the reader shares with the client.
struct ConnectionState {
    std::shared_ptr<rpc::Peer> peer;
    runtime::Guarded<SessionSubscriptions> session_subscriptions;
};

}  // namespace detail

namespace {

using platform::PipeSocket;

constexpr std::size_t kReadBufferBytes = 8192;

ClientError pipe_ended_error() {
    return ClientError::rpc(kConnectionClosedCode, std::string(kConnectionClosedMessage));
}

ClientError reply_error(rpc::CallError error) {
    switch (error.kind) {
        case rpc::CallError::Kind::error: {
            rpc::RpcError e = codec::rpc_error_from_reply(error.error);
            return ClientError::rpc(e.code, std::move(e.message), std::move(e.data));
        }
        case rpc::CallError::Kind::ended:
            // The pipe ended while the request waited.
            return pipe_ended_error();
        case rpc::CallError::Kind::not_sent:
            break;
    }
    return ClientError::connection_closed();
}

void push_to_stream(detail::SessionSubscriptions& subscriptions, wire::EventEnvelope envelope) {
    auto entry = subscriptions.queues.find(envelope.session_id);
    if (entry == subscriptions.queues.end()) return;
    // A stream whose receiver is gone is forgotten on its first undeliverable event.
    if (!entry->second.push(std::move(envelope))) subscriptions.queues.erase(entry);
}

asio::awaitable<void> deliver_event(Result<wire::EventEnvelope, json::ReadError> envelope,
                                    detail::ConnectionState& state) {
    if (!envelope) co_return;
    auto subscriptions = co_await state.session_subscriptions.lock();
    push_to_stream(*subscriptions, std::move(envelope).value());
}

// The daemon's notifications that the client routes; anything else is passed over.
class DaemonMessages final : public rpc::Handler {
  public:
    DaemonMessages(detail::ConnectionState& state, SessionsChangedSender& sessions_changed)
        : state_(state), sessions_changed_(sessions_changed) {}

    // The daemon calls nothing; a call is read like a notification of its method.
    asio::awaitable<void> on_request(rpc::RpcRequest request) override {
        co_await route(request.method, request.params);
    }
    asio::awaitable<void> on_notification(rpc::RpcNotification notification) override {
        co_await route(notification.method, notification.params);
    }
    // Events are read from their params' text, without a free value of each.
    std::span<const std::string_view> text_notifications() const override {
        static constexpr std::string_view kEvents[] = {wire::method::event};
        return kEvents;
    }
    // Taken at once, without a coroutine, while nobody holds the streams' lock.
    bool take_notification_text(std::string_view, std::string_view params, bool) override {
        auto envelope = codec::envelope_from_params_text(params);
        auto subscriptions = state_.session_subscriptions.try_lock();
        if (!subscriptions) return false;
        if (envelope) push_to_stream(**subscriptions, std::move(envelope).value());
        return true;
    }
    asio::awaitable<void> on_notification_text(std::string_view, std::string_view params) override {
        co_await deliver_event(codec::envelope_from_params_text(params), state_);
    }

  private:
    asio::awaitable<void> route(std::string_view method, const json::Value& params) {
        if (method == wire::method::sessions_changed) {
            auto change = json::from_value<wire::SessionsChangedNotification>(params);
            if (change) sessions_changed_.send(std::move(change).value());
        } else if (method == wire::method::event) {
            // Only what the peer does not hand over as text comes here (a repeated member, a
            // call of the method).
            co_await deliver_event(json::from_value<wire::EventEnvelope>(params), state_);
        }
    }

    detail::ConnectionState& state_;
    SessionsChangedSender& sessions_changed_;
};

asio::awaitable<void> run_pipe_reader(std::shared_ptr<PipeSocket> socket,
                                      std::shared_ptr<detail::ConnectionState> state,
                                      SessionsChangedSender sessions_changed) {
    {
        // A line that is not UTF-8 is a read error: the pipe counts as ended, so nothing that
        // waits on it (a handshake included) is left without an answer.
        rpc::LineSource<PipeSocket> source(
            *socket,
            {.end_at_bad_utf8 = true, .trim_white_space = true, .buffer_size = kReadBufferBytes});
        DaemonMessages messages(*state, sessions_changed);
        // Every waiting request fails as the input ends, and every later one at once.
        (void)co_await state->peer->run(source, messages);
    }
    // The writer may still use the pipe; it closes once both have let go.
    socket.reset();

    auto subscriptions = co_await state->session_subscriptions.lock();
    subscriptions->reader_ended = true;
    // Each stream ends once its receiver has drained it.
    subscriptions->queues.clear();
}

asio::awaitable<void> run_pipe_writer(std::shared_ptr<PipeSocket> socket,
                                      rpc::OutgoingQueue::Receiver queue) {
    // Ends when every sender is gone or a write fails; the queue closes with it, so later
    // requests fail at once.
    co_await platform::run_line_writer(*socket, std::move(queue));
}

}  // namespace

OpenOptions OpenOptions::from_discovery(const wire::DaemonDiscovery& discovery, std::string token,
                                        std::string client_name, bool require_compatible) {
    OpenOptions options;
    options.pipe_name = discovery.ipc_endpoint;
    options.expected_server_pid = discovery.pid;
    options.token = std::move(token);
    options.client_name = std::move(client_name);
    options.require_compatible = require_compatible;
    return options;
}

DaemonClient::DaemonClient(
    Passkey, std::shared_ptr<detail::ConnectionState> state,
    runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed,
    runtime::TaskHandle<void> writer, runtime::TaskHandle<void> reader)
    : state_(std::move(state)),
      sessions_changed_(std::move(sessions_changed)),
      writer_(std::move(writer)),
      reader_(std::move(reader)) {
    // Empty until the handshake has succeeded.
    handshake_.protocol_version.clear();
}

DaemonClient::~DaemonClient() {
    writer_.abort();
    reader_.abort();
}

asio::awaitable<Result<std::shared_ptr<DaemonClient>, ClientError>> DaemonClient::open(
    OpenOptions options) {
    const asio::any_io_executor executor =
        runtime::unstranded_executor(co_await asio::this_coro::executor);

    auto opened = co_await platform::open_pipe(options.pipe_name);
    if (!opened) co_return fail(ClientError::io(opened.error().error));
    platform::PipeStream stream = std::move(opened).value();
    if (auto verified = platform::verify_pipe_server(stream.peer, options.expected_server_pid);
        !verified) {
        co_return fail(ClientError::peer_verification_failed(verified.error()));
    }

    // The reader and the writer share the pipe and one strand, so the socket is never used
    // from two threads at once.
    auto pipe = std::make_shared<PipeSocket>(std::move(stream.socket));
    const asio::any_io_executor strand = asio::make_strand(executor);

    auto queue = rpc::OutgoingQueue::make();
    runtime::TaskHandle<void> writer = runtime::spawn_task(
        strand, run_pipe_writer(pipe, std::move(queue.second)), "kavrel-client-writer");

    auto state = std::make_shared<detail::ConnectionState>();
    // The handshake is request 1.
    state->peer = std::make_shared<rpc::Peer>(std::move(queue.first));
    auto broadcast =
        runtime::Broadcast<wire::SessionsChangedNotification>::make(kSessionsChangedCapacity);
    // Nobody listens yet: a change that arrives before the first subscription is lost.
    { auto first_receiver = std::move(broadcast.second); }
    runtime::TaskHandle<void> reader = runtime::spawn_task(
        strand, run_pipe_reader(std::move(pipe), state, broadcast.first), "kavrel-client-reader");

    auto client =
        std::make_shared<DaemonClient>(Passkey{}, std::move(state), std::move(broadcast.first),
                                       std::move(writer), std::move(reader));

    wire::HandshakeRequest hello;
    hello.token = std::move(options.token);
    hello.client_name = std::move(options.client_name);
    hello.client_version = std::string(kClientVersion);
    hello.protocol_version = std::string(wire::PROTOCOL_VERSION);
    json::Value params = codec::to_params(hello);

    auto answer = co_await client->request(std::string(wire::method::handshake), std::move(params));
    if (!answer) co_return fail(std::move(answer).error());
    auto decoded = codec::handshake_from_result(std::move(answer).value());
    if (!decoded) co_return fail(ClientError::json(std::move(decoded).error()));
    wire::HandshakeResponse& reply = *decoded;
    if (options.require_compatible && !reply.compatible) {
        co_return fail(ClientError::incompatible_protocol(std::move(reply.protocol_version),
                                                          std::move(reply.daemon_version),
                                                          std::string(wire::PROTOCOL_VERSION)));
    }

    client->handshake_ = std::move(reply);
    co_return client;
}

asio::awaitable<Result<json::Value, ClientError>> DaemonClient::request(std::string method,
                                                                        json::Value params) {
    // The caller's reference may go while this waits; the connection must not.
    const std::shared_ptr<DaemonClient> self = shared_from_this();
    Result<rpc::PendingCall, rpc::CallError> started =
        state_->peer->start_call(method, std::move(params));
    // The reader has ended (nothing would ever answer) or the writer has.
    if (!started) co_return fail(ClientError::connection_closed());
    rpc::CallOutcome outcome = co_await started->reply();
    if (!outcome) co_return fail(reply_error(std::move(outcome).error()));
    co_return std::move(outcome).value();
}

SessionsChangedReceiver DaemonClient::subscribe_sessions_changed() const {
    return sessions_changed_.subscribe();
}

asio::awaitable<SessionEventStream> DaemonClient::subscribe_session(std::string session_id) {
    auto queue = EventQueue::make();
    {
        auto subscriptions = co_await state_->session_subscriptions.lock();
        // After the reader's end nothing would close the stream: leave it unregistered, so
        // it ends at once.
        if (!subscriptions->reader_ended) {
            subscriptions->queues.insert_or_assign(std::move(session_id), std::move(queue.first));
        }
    }
    EventQueue::Sender unregistered = std::move(queue.first);
    co_return std::move(queue.second);
}

}  // namespace kavrel::client
