#pragma once

// One end of a JSON-RPC 2.0 conversation over a message stream: the daemon's app connections
// (pipe or WebSocket), the link to an agent worker, the desktop program's daemon client.
//
//   auto [output, writer_queue] = rpc::OutgoingQueue::make();   // a writer drains writer_queue
//   auto peer = std::make_shared<rpc::Peer>(std::move(output));
//   co_await peer->run(source, handler);        // the read loop, until the input ends
//
//   // from any task, at any time:
//   Result<json::Value, rpc::CallError> r = co_await peer->call("probe", params);
//   peer->notify("session/cancel", params);
//   peer->reply(id, std::move(outcome));         // replies go out in any order
//   peer->reply(id, std::move(outcome), gate);   // then what the gate held back for it
//
//   // from the handler, in the reader's turn:
//   peer->reply_in_turn(text);                   // with the turn's others, before the next wait
//
// The peer knows messages, not bytes: it reads from a MessageSource (rpc/line_source.h cuts a
// byte stream into lines; a WebSocket hands over its text messages) and queues its messages as
// items of an OutgoingQueue (runtime/outgoing_item.h) for a writer of the transport's own, which
// frames each by its kind. Every reply this side sends goes through the peer: at once, after
// its turn of the reader, or ahead of what a gate of the queue held back until it was queued.
// Each incoming call or notification is handed to the
// Handler and awaited in place, so they are handled in arrival order; a handler that answers
// later (or concurrently) starts a task of its own and replies through the peer. Replies to
// this side's calls are matched by id and never reach the handler. When the input ends, every
// call still waiting fails at once, and so does every later one.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "rpc/rpc.h"
#include "runtime/oneshot.h"
#include "runtime/outgoing_item.h"
#include "runtime/shared_text.h"
#include "runtime/spinning_mutex.h"
#include "runtime/unbounded_queue.h"

namespace kavrel::json {
class Reader;
}

namespace kavrel::rpc {

// What a peer and the producers beside it send, in order: the peer queues messages.
using OutgoingQueue = runtime::OutgoingQueue;

// Where a peer's messages come from, one message at a time.
class MessageSource {
  public:
    virtual ~MessageSource() = default;
    // The next message, valid until the next call; nothing once the input has ended (its end,
    // a read error, a message the transport refuses).
    virtual boost::asio::awaitable<std::optional<std::string_view>> next() = 0;
    // The next message when it is at hand without waiting for input, valid until the next call;
    // nothing when next() is to be awaited instead (the peer then lets the handler finish
    // held-back work first). A stream of short messages then costs no coroutine for each.
    virtual std::optional<std::string_view> try_next() { return std::nullopt; }
};

// How incoming messages are read.
enum class Incoming {
    // Calls, notifications and replies, told apart by their members; a message that is none
    // of them (no JSON object, a method that is no text, neither method nor id) is passed over.
    // A call's or notification's "jsonrpc" is handed on as it came (empty when it is no text).
    messages,
    // Calls only, each read as an RpcRequest record (object or array form): a message that
    // does not read as one is answered with -32700 "invalid JSON-RPC: {reader's text}" and a
    // null id. The app protocol's server side, which is never called back.
    requests,
};

// What a message is, by its members.
enum class MessageKind { request, notification, reply, error_reply, invalid };

// "method" a text and "id" present: request (any id, null included); "method" a text and no
// "id": notification; no "method" and "id" present: error_reply when "error" is present, else
// reply; anything else, a message that is no object or whose "method" is no text: invalid.
MessageKind classify(const json::Value& message);

// The id of a reply as this side's calls number them: a JSON integer in the signed 64-bit
// range. Nothing for any other id (2.0 and "2" answer no call 2).
std::optional<std::int64_t> call_id(const json::Value& id);

// Why a call has no result.
struct CallError {
    enum class Kind {
        not_sent,  // the output had closed: the request never left
        ended,     // the input had ended, or ended before the reply came
        error,     // the reply was an error; `error` holds its "error" member as it came
    };
    Kind kind = Kind::ended;
    json::Value error;

    bool operator==(const CallError&) const = default;
};

using CallOutcome = Result<json::Value, CallError>;

// The reply to one call that was sent.
class PendingCall {
  public:
    PendingCall() = default;
    explicit PendingCall(runtime::OneShot<CallOutcome>::Receiver receiver)
        : receiver_(std::move(receiver)) {}

    // The reply's result (null when it had none), or why there is none. Once only.
    boost::asio::awaitable<CallOutcome> reply();

  private:
    runtime::OneShot<CallOutcome>::Receiver receiver_;
};

// What the other side asks of this one.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual boost::asio::awaitable<void> on_request(RpcRequest request) = 0;
    virtual boost::asio::awaitable<void> on_notification(RpcNotification notification) = 0;
    // Notifications of these methods go to on_notification_text instead, for a handler that
    // reads their params as a record straight from the text: a stream where building a free
    // value for every message would cost more than the rest of its handling.
    virtual std::span<const std::string_view> text_notifications() const { return {}; }
    // `params`: the text of the "params" member as it came, empty when there was none. Only
    // for a message that is well-formed JSON, each of "method" and "params" given once.
    virtual boost::asio::awaitable<void> on_notification_text(std::string_view method,
                                                              std::string_view params);
    // So that the params' bytes are read once: called during the peer's scan of the message,
    // with `r` at the value of "params" when "method" came before it. Reads the whole value
    // and keeps what take_notification_text needs; false when the value is not of the shape it
    // reads, and the peer reads it itself.
    virtual bool read_notification_params(std::string_view method, json::Reader& r);
    // The same notification taken at once, before on_notification_text: true when it was
    // handled, false when its handling has to wait (a lock, a publish), and then
    // on_notification_text gets it. A stream's common message then costs no coroutine.
    // `params_read`: read_notification_params read this message's params.
    virtual bool take_notification_text(std::string_view method, std::string_view params,
                                        bool params_read);
    // A message that is no JSON text at all (Incoming::messages), with the reader's complaint;
    // passed over unless the handler answers it.
    virtual void on_unreadable(std::string_view reader_text);
    // The input has ended; awaited before the waiting calls fail.
    virtual boost::asio::awaitable<void> on_input_end();
    // A handler may gather the work of several messages (events published together). While it
    // holds some, the peer awaits flush() before it waits for input and before it completes a
    // reply to one of this side's calls, so that neither a pause nor a reply overtakes it.
    virtual bool holds_work() const { return false; }
    virtual boost::asio::awaitable<void> flush();
};

class Peer {
  public:
    // `first_id` numbers this side's first call; each later call takes the next number.
    explicit Peer(OutgoingQueue::Sender output, Incoming incoming = Incoming::messages,
                  std::int64_t first_id = 1);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // Reads until the source ends, handing each message to the handler, then fails every
    // call still waiting with `ended`; how many were waiting. Run once, from one task.
    boost::asio::awaitable<std::size_t> run(MessageSource& source, Handler& handler);

    // Registers the call, then queues the request, so that a fast reply finds its waiter.
    // ended when the input has already ended, not_sent when the output has closed.
    Result<PendingCall, CallError> start_call(std::string_view method, json::Value params);
    // start_call and the wait for its reply, without a time limit.
    boost::asio::awaitable<CallOutcome> call(std::string_view method, json::Value params);

    // Each false when the output has closed; the message is dropped.
    bool notify(std::string_view method, json::Value params);
    bool reply(RequestId id, Result<json::Value, RpcError> outcome);
    // The reply, then what `then`'s gated sender held back until it was queued, with nothing
    // between them (a gate of no queue: the reply alone). The gate holds no more after it.
    bool reply(RequestId id, Result<json::Value, RpcError> outcome, OutgoingQueue::Gate& then);
    // A reply written in the reader's turn by a handler answering in place: kept with the
    // others of the turn and queued together when the reader has nothing more in hand, before
    // it waits for input; a transport whose writer shares the reader's strand may write them
    // then in its writer's stead (OutgoingQueue::Receiver::write_inline).
    bool reply_in_turn(runtime::SharedText reply);
    // Queues the replies kept in this turn now: what is queued after it follows them. From the
    // reader's turn.
    void end_turn();
    // How many turns have queued replies kept in them: what a handler worked out for the
    // replies of one turn holds while this stays the same.
    std::uint64_t turns() const { return turns_; }
    // A message already written (a session event whose bytes its bus shares).
    bool send(runtime::SharedText message);
    // Messages already written, queued together in order; `messages` is left empty.
    bool send_all(std::vector<runtime::OutgoingItem>& messages);

    // A sender into the same output, for producers that write their own messages.
    OutgoingQueue::Sender output() const { return output_; }

    bool input_ended() const;
    // Calls sent whose reply has not come.
    std::size_t waiting_calls() const;

    // One message, handled as run handles each, then the handler's held work flushed: for a
    // caller that has the message in hand rather than in a source (a test driving a handler).
    boost::asio::awaitable<void> handle(std::string_view text, Handler& handler);

  private:
    // A notification of one of the handler's text methods, as scanned.
    struct NotificationText;
    static std::optional<NotificationText> scan_notification(std::string_view text,
                                                             Handler& handler);
    // A text notification offered to the handler to take at once: true when it did; else
    // `found` holds the scan when the message is a text notification.
    bool taken_at_once(std::string_view text, Handler& handler,
                       std::optional<NotificationText>& found) const;
    // The rest of handle(): a message not taken at once; `found` its scan, if it had one.
    boost::asio::awaitable<void> handle_waiting(std::string_view text, NotificationText* found,
                                                Handler& handler);
    boost::asio::awaitable<void> handle_request_record(std::string_view text, Handler& handler);
    void complete(std::int64_t id, CallOutcome outcome);
    std::size_t fail_all();

    OutgoingQueue::Sender output_;
    const Incoming incoming_;
    // The reader's turn: what reply_in_turn keeps until end_turn.
    OutgoingQueue::Sender turn_;
    OutgoingQueue::Gate turn_gate_;
    bool kept_in_turn_ = false;
    std::uint64_t turns_ = 0;

    mutable runtime::SpinningMutex mutex_;
    std::unordered_map<std::int64_t, runtime::OneShot<CallOutcome>::Sender> waiting_;
    std::int64_t next_id_;
    bool input_ended_ = false;
};

}  // namespace kavrel::rpc
