#include "client/daemon_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <unordered_map>
#include <utility>

#include "home/home.h"
#include "json/reader.h"
#include "json/record.h"
#include "platform/line_stream.h"
#include "platform/local_pipe.h"
#include "rpc/rpc.h"
#include "runtime/async_mutex.h"
#include "runtime/oneshot.h"
#include "wire/discovery.h"
#include "wire/methods.h"

namespace kavrel::client {

using ReplyOutcome = Result<json::Value, ClientError>;
using EventQueue = runtime::UnboundedQueue<wire::EventEnvelope>;
using SessionsChangedSender = runtime::Broadcast<wire::SessionsChangedNotification>::Sender;

namespace detail {

struct PendingReplies {
    std::unordered_map<std::int64_t, runtime::OneShot<ReplyOutcome>::Sender> waiters;
    // Set by the reader as it ends: nothing can answer a request any more.
    bool reader_ended = false;
};

struct SessionSubscriptions {
    std::unordered_map<std::string, EventQueue::Sender> queues;
    bool reader_ended = false;
};

// What the reader shares with the client. Lock order: pending_replies, then
// session_subscriptions.
struct ConnectionState {
    runtime::Guarded<PendingReplies> pending_replies;
    runtime::Guarded<SessionSubscriptions> session_subscriptions;
};

}  // namespace detail

namespace {

using platform::PipeSocket;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kRequestBufferBytes = 128;

// The handshake answer as this side reads it: client_scope may be missing.
struct HandshakeAnswer {
    std::string daemon_epoch;
    std::string daemon_version;
    std::string protocol_version;
    bool compatible = false;
    std::string engine_default;
    std::optional<std::string> client_scope;
};

constexpr auto describe_json(json::Of<HandshakeAnswer>) {
    using R = HandshakeAnswer;
    return json::record<R>("HandshakeResponse",                                 //
                           json::member("daemon_epoch", &R::daemon_epoch),      //
                           json::member("daemon_version", &R::daemon_version),  //
                           json::member("protocol_version", &R::protocol_version),
                           json::member("compatible", &R::compatible),          //
                           json::member("engine_default", &R::engine_default),  //
                           json::member("client_scope", &R::client_scope));
}

ClientError pipe_ended_error() {
    return ClientError::rpc(kConnectionClosedCode, std::string(kConnectionClosedMessage));
}

// A reply's id: a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> reply_id(const json::Value& id) {
    if (id.kind() == json::Kind::unsigned_int) {
        if (id.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(id.as_u64());
    }
    if (id.kind() == json::Kind::negative_int) return id.as_i64();
    return std::nullopt;
}

ReplyOutcome reply_outcome(json::Object& reply) {
    if (const json::Value* error = reply.find("error")) {
        auto decoded = json::from_value<rpc::RpcError>(*error);
        if (!decoded)
            return fail(ClientError::rpc(rpc::code::internal_error, json::to_text(*error)));
        return fail(
            ClientError::rpc(decoded->code, std::move(decoded->message), std::move(decoded->data)));
    }
    if (json::Value* result = reply.find("result")) return std::move(*result);
    return json::Value();
}

asio::awaitable<void> deliver_reply(json::Object& reply, std::int64_t id,
                                    detail::ConnectionState& state) {
    auto pending = co_await state.pending_replies.lock();
    auto entry = pending->waiters.find(id);
    if (entry == pending->waiters.end()) co_return;
    runtime::OneShot<ReplyOutcome>::Sender waiter = std::move(entry->second);
    pending->waiters.erase(entry);
    waiter.send(reply_outcome(reply));
}

asio::awaitable<void> deliver_event(const json::Value& params, detail::ConnectionState& state) {
    auto envelope = json::from_value<wire::EventEnvelope>(params);
    if (!envelope) co_return;
    auto subscriptions = co_await state.session_subscriptions.lock();
    auto entry = subscriptions->queues.find(envelope->session_id);
    if (entry == subscriptions->queues.end()) co_return;
    // A stream whose receiver is gone is forgotten on its first undeliverable event.
    if (!entry->second.push(std::move(envelope).value())) subscriptions->queues.erase(entry);
}

// One line from the daemon: a reply, a notification we route, or something skipped.
asio::awaitable<void> route_line(std::string_view raw, detail::ConnectionState& state,
                                 SessionsChangedSender& sessions_changed) {
    const std::string_view line = home::trim_white_space(raw);
    if (line.empty()) co_return;
    // Depth-bounded; invalid UTF-8 inside texts reads as U+FFFD.
    auto parsed = json::parse(line);
    if (!parsed) co_return;
    json::Object* message = parsed->if_object();
    if (!message) co_return;

    if (const json::Value* method = message->find("method")) {
        const std::string* name = method->if_string();
        const json::Value* params = message->find("params");
        if (!name || !params) co_return;
        if (*name == wire::method::sessions_changed) {
            auto change = json::from_value<wire::SessionsChangedNotification>(*params);
            if (change) sessions_changed.send(std::move(change).value());
        } else if (*name == wire::method::event) {
            co_await deliver_event(*params, state);
        }
        co_return;
    }

    const json::Value* id_value = message->find("id");
    if (!id_value) co_return;
    const std::optional<std::int64_t> id = reply_id(*id_value);
    if (!id) co_return;
    co_await deliver_reply(*message, *id, state);
}

asio::awaitable<void> run_pipe_reader(std::shared_ptr<PipeSocket> socket,
                                      std::shared_ptr<detail::ConnectionState> state,
                                      SessionsChangedSender sessions_changed) {
    {
        platform::LineReader<PipeSocket> reader(*socket, kReadBufferBytes);
        for (;;) {
            auto line = co_await reader.read_line(platform::kNoLineLimit);
            if (!line) break;  // the end of the pipe, or a read error
            co_await route_line(*line, *state, sessions_changed);
        }
    }
    // The writer may still use the pipe; it closes once both have let go.
    socket.reset();

    auto pending = co_await state->pending_replies.lock();
    pending->reader_ended = true;
    auto waiters = std::move(pending->waiters);
    pending->waiters.clear();
    for (auto& [id, waiter] : waiters) waiter.send(fail(pipe_ended_error()));
    auto subscriptions = co_await state->session_subscriptions.lock();
    subscriptions->reader_ended = true;
    // Each stream ends once its receiver has drained it.
    subscriptions->queues.clear();
}

asio::awaitable<void> run_pipe_writer(std::shared_ptr<PipeSocket> socket,
                                      runtime::UnboundedQueue<std::string>::Receiver queue) {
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
    runtime::UnboundedQueue<std::string>::Sender writer_queue,
    runtime::Broadcast<wire::SessionsChangedNotification>::Sender sessions_changed,
    runtime::TaskHandle<void> writer, runtime::TaskHandle<void> reader)
    : state_(std::move(state)),
      writer_queue_(std::move(writer_queue)),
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

    auto queue = runtime::UnboundedQueue<std::string>::make();
    runtime::TaskHandle<void> writer = runtime::spawn_task(
        strand, run_pipe_writer(pipe, std::move(queue.second)), "kavrel-client-writer");

    auto state = std::make_shared<detail::ConnectionState>();
    auto broadcast =
        runtime::Broadcast<wire::SessionsChangedNotification>::make(kSessionsChangedCapacity);
    // Nobody listens yet: a change that arrives before the first subscription is lost.
    { auto first_receiver = std::move(broadcast.second); }
    runtime::TaskHandle<void> reader = runtime::spawn_task(
        strand, run_pipe_reader(std::move(pipe), state, broadcast.first), "kavrel-client-reader");

    auto client = std::make_shared<DaemonClient>(Passkey{}, std::move(state),
                                                 std::move(queue.first), std::move(broadcast.first),
                                                 std::move(writer), std::move(reader));

    wire::HandshakeRequest hello;
    hello.token = std::move(options.token);
    hello.client_name = std::move(options.client_name);
    hello.client_version = std::string(kClientVersion);
    hello.protocol_version = std::string(wire::PROTOCOL_VERSION);
    json::Value params = json::to_value(hello);

    auto answer = co_await client->request(std::string(wire::method::handshake), std::move(params));
    if (!answer) co_return fail(std::move(answer).error());
    auto decoded = json::from_value<HandshakeAnswer>(*answer);
    if (!decoded) co_return fail(ClientError::json(std::move(decoded).error()));
    HandshakeAnswer& reply = *decoded;
    if (options.require_compatible && !reply.compatible) {
        co_return fail(ClientError::incompatible_protocol(std::move(reply.protocol_version),
                                                          std::move(reply.daemon_version),
                                                          std::string(wire::PROTOCOL_VERSION)));
    }

    wire::HandshakeResponse& handshake = client->handshake_;
    handshake.daemon_epoch = std::move(reply.daemon_epoch);
    handshake.daemon_version = std::move(reply.daemon_version);
    handshake.protocol_version = std::move(reply.protocol_version);
    handshake.compatible = reply.compatible;
    handshake.engine_default = std::move(reply.engine_default);
    handshake.client_scope = reply.client_scope.value_or(std::string());
    co_return client;
}

asio::awaitable<Result<json::Value, ClientError>> DaemonClient::request(std::string method,
                                                                        json::Value params) {
    // The caller's reference may go while this waits; the connection must not.
    const std::shared_ptr<DaemonClient> self = shared_from_this();
    const std::int64_t id = next_request_id_.fetch_add(1, std::memory_order_relaxed);
    auto reply = runtime::OneShot<ReplyOutcome>::make();
    {
        auto pending = co_await state_->pending_replies.lock();
        // Nothing would ever answer: fail now rather than wait forever.
        if (pending->reader_ended) co_return fail(ClientError::connection_closed());
        pending->waiters.emplace(id, std::move(reply.first));
    }

    std::string text;
    text.reserve(kRequestBufferBytes);
    rpc::RpcRequest message;
    message.jsonrpc = "2.0";
    message.id = json::Value(id);
    message.method = std::move(method);
    message.params = std::move(params);
    message.serialize_text(text);

    if (!writer_queue_.push(std::move(text))) {
        auto pending = co_await state_->pending_replies.lock();
        pending->waiters.erase(id);
        co_return fail(ClientError::connection_closed());
    }

    auto outcome = co_await reply.second.recv();
    if (!outcome) co_return fail(ClientError::connection_closed());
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
