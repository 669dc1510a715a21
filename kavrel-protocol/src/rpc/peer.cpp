/*
 * Runs one side of a JSON-RPC connection: messages pulled from a source go to the handler, while
 * this side's own calls wait in a map by id until a reply or the end of input completes them.
 * Notifications the handler wants as text are scanned without building values; other messages are
 * parsed and sorted by their members, or read straight into a request record when only requests
 * are expected. Replies kept for the turn stay behind a gate until the messages at hand are used
 * up. One mutex guards the waiting calls, the next id and the end-of-input flag.
 */
#include "rpc/peer.h"

#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "json/reader.h"
#include "rpc/frame.h"

namespace kavrel::rpc {

namespace asio = boost::asio;

// A notification whose members were only checked, not read into values.
struct Peer::NotificationText {
    // A decoded copy, since the JSON string may hold escapes; params is a view into the message
    // and is good only as long as that text.
    std::string method;
    std::string_view params;
    bool params_read = false;  // by the handler, during the scan
};

namespace {

// Most requests are short; one allocation holds them.
constexpr std::size_t kRequestBytes = 128;

// Moves the value out, so the object's member is spent afterwards; a missing member gives a
// default Value.
json::Value take_member(json::Object& object, std::string_view key) {
    json::Value* member = object.find(key);
    return member ? std::move(*member) : json::Value();
}

// A missing or non-text version reads as empty and does not turn the message down.
std::string jsonrpc_of(const json::Object& object) {
    const json::Value* version = object.find("jsonrpc");
    return version && version->is_string() ? version->as_string() : std::string();
}

// The "id" of a request as the message wrote it, `id` the same member read. The message has
// been read whole already; a member given twice counts with its last value, as it does there.
RequestId written_id(std::string_view text, const json::Value& id) {
    // A second pass over the raw text, because the value read has lost its spelling: an id sent as
    // 1.0 is to go back as 1.0.
    json::Reader r(text);
    std::string_view written;
    if (r.peek() != '{' || !r.enter()) return RequestId(id);
    r.bump();
    bool first = true;
    for (;;) {
        std::string_view key;
        if (r.next_key(first, key) <= 0) break;
        const bool is_id = key == "id";
        if (!r.colon()) break;
        // Steps over white space first, so that the slice starts at the value itself: {"id": 7}
        // gives "7", not " 7".
        r.peek();
        const std::size_t start = r.offset();
        if (!r.skip_value()) break;
        if (is_id) written = text.substr(start, r.offset() - start);
    }
    return written.empty() ? RequestId(id) : RequestId::as_written(written, id);
}

bool takes_text(const Handler& handler, std::string_view method) {
    for (std::string_view m : handler.text_notifications()) {
        if (m == method) return true;
    }
    return false;
}

}  // namespace

// The method is looked at first, so a message with both a method and a result is still a request
// or a notification. Without a method an id is required, and the mere presence of "error" makes an
// error reply: {"id":3} alone counts as a reply.
MessageKind classify(const json::Value& message) {
    const json::Object* object = message.if_object();
    if (!object) return MessageKind::invalid;
    const json::Value* id = object->find("id");
    if (const json::Value* method = object->find("method")) {
        if (!method->is_string()) return MessageKind::invalid;
        return id ? MessageKind::request : MessageKind::notification;
    }
    if (!id) return MessageKind::invalid;
    return object->contains("error") ? MessageKind::error_reply : MessageKind::reply;
}

// This side numbers its calls with integers, so a reply whose id is anything else matches no call
// and is passed over.
std::optional<std::int64_t> call_id(const json::Value& id) {
    return id.if_i64();
}

asio::awaitable<CallOutcome> PendingCall::reply() {
    Result<CallOutcome, runtime::RecvError> outcome = co_await receiver_.recv();
    // The peer went without a word: nothing can answer any more.
    if (!outcome) co_return fail(CallError{CallError::Kind::ended, {}});
    co_return std::move(outcome).value();
}

void Handler::on_unreadable(std::string_view) {}

asio::awaitable<void> Handler::on_input_end() {
    co_return;
}

asio::awaitable<void> Handler::flush() {
    co_return;
}

// A handler that lists a method in text_notifications() and overrides neither this nor
// take_notification_text() drops that notification.
asio::awaitable<void> Handler::on_notification_text(std::string_view, std::string_view) {
    co_return;
}

// False leaves the params to the scan, which goes back to their start and skips them.
bool Handler::read_notification_params(std::string_view, json::Reader&) {
    return false;
}

// False sends the notification on to the awaited on_notification_text().
bool Handler::take_notification_text(std::string_view, std::string_view, bool) {
    return false;
}

Peer::Peer(OutgoingQueue::Sender output, Incoming incoming, std::int64_t first_id)
    : output_(std::move(output)), incoming_(incoming), next_id_(first_id) {
    // The gate is held from the start, so what reply_in_turn() pushes through turn_ waits for
    // end_turn().
    std::tie(turn_, turn_gate_) = output_.gated();
    turn_gate_.hold();
}

Peer::~Peer() {
    (void)fail_all();
}

asio::awaitable<std::size_t> Peer::run(MessageSource& source, Handler& handler) {
    for (;;) {
        // While messages are at hand the turn goes on: with three requests buffered, the replies
        // kept for all three leave together once try_next() has nothing more. Only then may the
        // loop wait, after the handler has let go of what it holds.
        std::optional<std::string_view> message = source.try_next();
        if (!message) {
            end_turn();
            if (handler.holds_work()) co_await handler.flush();
            message = co_await source.next();
            if (!message) break;
        }
        // The common message is taken without a coroutine of its own.
        std::optional<NotificationText> found;
        if (!taken_at_once(*message, handler, found)) {
            co_await handle_waiting(*message, found ? &*found : nullptr, handler);
        }
        // A server that can no longer answer has nothing left to read for.
        if (incoming_ == Incoming::requests && output_.is_closed()) break;
    }
    // Off the strand, perhaps: queued, not written.
    if (kept_in_turn_) (void)turn_gate_.release();
    // Comes before fail_all(), so calls still waiting are not ended yet. The handler must not
    // await a reply here, as this loop reads no more and the calls end only once it returns.
    co_await handler.on_input_end();
    co_return fail_all();
}

// Nothing unless the text is one object with a text "method", no "id", and "method" and
// "params" given once each: whatever else the message is, the free-value path decides. The
// params go to the handler when it reads them.
std::optional<Peer::NotificationText> Peer::scan_notification(std::string_view text,
                                                              Handler& reader) {
    json::Reader r(text);
    if (r.peek() != '{' || !r.enter()) return std::nullopt;
    r.bump();
    NotificationText found;
    bool has_method = false;
    bool has_params = false;
    bool first = true;
    for (;;) {
        std::string_view key;
        // Negative is unreadable text, zero the end of the object, positive a key.
        const int k = r.next_key(first, key);
        if (k < 0) return std::nullopt;
        if (k == 0) break;
        if (key == "id") return std::nullopt;
        const bool method = key == "method";
        const bool params = key == "params";
        if ((method && has_method) || (params && has_params)) return std::nullopt;
        if (!r.colon()) return std::nullopt;
        if (method) {
            if (r.peek() != '"' || !r.read_string(found.method)) return std::nullopt;
            has_method = true;
            continue;
        }
        if (params) {
            r.peek();
            const std::size_t start = r.offset();
            const int depth = r.remaining_depth();
            // The handler can read the params only once the method is known. When "params" comes
            // before "method" they are skipped as text, and params_read stays false.
            found.params_read = has_method && takes_text(reader, found.method) &&
                                reader.read_notification_params(found.method, r);
            if (!found.params_read) {
                // A handler that declined may have read part of the value, so both position and
                // depth are put back before the skip. A reader that has failed is given up
                // instead.
                if (r.failed()) return std::nullopt;
                r.rewind(start, depth);
                if (!r.skip_value()) return std::nullopt;
            }
            found.params = text.substr(start, r.offset() - start);
            has_params = true;
            continue;
        }
        if (!r.skip_value()) return std::nullopt;
    }
    r.bump();
    r.leave();
    // Missing params are allowed and leave an empty view; a missing method, or more text after the
    // object, is not.
    if (!has_method || !r.finish()) return std::nullopt;
    return found;
}

// Three outcomes: true, the handler has taken the message; false with `found` set, the same text
// still has to be awaited through on_notification_text(); false with `found` empty, the message
// must be parsed whole.
bool Peer::taken_at_once(std::string_view text, Handler& handler,
                         std::optional<NotificationText>& found) const {
    if (incoming_ == Incoming::requests || handler.text_notifications().empty()) return false;
    found = scan_notification(text, handler);
    // Methods the handler did not list go the free-value way, even though the scan succeeded.
    if (found && !takes_text(handler, found->method)) found.reset();
    return found &&
           handler.take_notification_text(found->method, found->params, found->params_read);
}

// Each message is a turn of its own here, so its kept replies are not gathered with those of the
// next.
asio::awaitable<void> Peer::handle(std::string_view text, Handler& handler) {
    std::optional<NotificationText> found;
    if (!taken_at_once(text, handler, found)) {
        co_await handle_waiting(text, found ? &*found : nullptr, handler);
    }
    // As run() does before it waits for the next message.
    end_turn();
    if (handler.holds_work()) co_await handler.flush();
}

asio::awaitable<void> Peer::handle_waiting(std::string_view text, NotificationText* found,
                                           Handler& handler) {
    if (incoming_ == Incoming::requests) {
        co_await handle_request_record(text, handler);
        co_return;
    }
    if (found) {
        co_await handler.on_notification_text(found->method, found->params);
        co_return;
    }
    // Depth-bounded; invalid UTF-8 inside texts reads as U+FFFD.
    Result<json::Value, json::ReadError> parsed = json::parse(text);
    // Reported to the handler only; no error reply is sent on this path.
    if (!parsed) {
        handler.on_unreadable(parsed.error().text());
        co_return;
    }
    json::Value& message = *parsed;
    switch (classify(message)) {
        case MessageKind::request: {
            json::Object& object = message.as_object();
            RpcRequest request;
            request.jsonrpc = jsonrpc_of(object);
            request.id = written_id(text, *object.find("id"));
            request.method = std::move(object.find("method")->as_string());
            request.params = take_member(object, "params");
            co_await handler.on_request(std::move(request));
            co_return;
        }
        case MessageKind::notification: {
            json::Object& object = message.as_object();
            RpcNotification notification;
            notification.jsonrpc = jsonrpc_of(object);
            notification.method = std::move(object.find("method")->as_string());
            notification.params = take_member(object, "params");
            co_await handler.on_notification(std::move(notification));
            co_return;
        }
        case MessageKind::reply:
        case MessageKind::error_reply: {
            json::Object& object = message.as_object();
            const std::optional<std::int64_t> id = call_id(*object.find("id"));
            if (!id) co_return;
            // Held work goes out before the caller is woken, so that what arrived ahead of the
            // reply is dealt with ahead of it.
            if (handler.holds_work()) co_await handler.flush();
            // An error wins when the message has a result as well; a reply with neither completes
            // the call with a default Value.
            if (json::Value* error = object.find("error")) {
                complete(*id, fail(CallError{CallError::Kind::error, std::move(*error)}));
            } else {
                complete(*id, take_member(object, "result"));
            }
            co_return;
        }
        case MessageKind::invalid:
            co_return;
    }
}

asio::awaitable<void> Peer::handle_request_record(std::string_view text, Handler& handler) {
    Result<RpcRequest, json::ReadError> parsed = RpcRequest::parse_text(text);
    // Without a readable request there is no id to answer to, so the reply carries that of a
    // default RequestId.
    if (!parsed) {
        (void)send(error_text(RequestId(), parse_error(parsed.error().text())));
        co_return;
    }
    co_await handler.on_request(std::move(parsed).value());
}

// Removing the entry under the lock means a second reply with the same id finds nobody. The
// outcome is sent after the lock is released, so waking the waiter does not happen under mutex_.
void Peer::complete(std::int64_t id, CallOutcome outcome) {
    runtime::OneShot<CallOutcome>::Sender waiter;
    {
        std::lock_guard lock(mutex_);
        auto entry = waiting_.find(id);
        if (entry == waiting_.end()) return;  // nobody waits for that id
        waiter = std::move(entry->second);
        waiting_.erase(entry);
    }
    (void)waiter.send(std::move(outcome));
}

std::size_t Peer::fail_all() {
    std::unordered_map<std::int64_t, runtime::OneShot<CallOutcome>::Sender> waiting;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the swap: a call starting at the same time is either in the
        // map taken here or sees the flag and is refused, so none is left waiting. A later run, as
        // from the destructor, finds an empty map and returns 0.
        input_ended_ = true;
        waiting.swap(waiting_);
    }
    for (auto& [id, waiter] : waiting)
        (void)waiter.send(fail(CallError{CallError::Kind::ended, {}}));
    return waiting.size();
}

bool Peer::input_ended() const {
    std::lock_guard lock(mutex_);
    return input_ended_;
}

std::size_t Peer::waiting_calls() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

Result<PendingCall, CallError> Peer::start_call(std::string_view method, json::Value params) {
    auto [waiter, receiver] = runtime::OneShot<CallOutcome>::make();
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // Nobody would ever answer.
        if (input_ended_) return fail(CallError{CallError::Kind::ended, {}});
        id = next_id_++;
        // Registered before the request is sent, since the reply may be read on another task
        // before send() returns.
        waiting_.emplace(id, std::move(waiter));
    }
    std::string text;
    text.reserve(kRequestBytes);
    write_request(text, id, method, params);
    if (!send(std::move(text))) {
        // The entry is taken back, but its id is not used again. If fail_all() has emptied the map
        // meanwhile, the erase does nothing.
        std::lock_guard lock(mutex_);
        waiting_.erase(id);
        return fail(CallError{CallError::Kind::not_sent, {}});
    }
    return PendingCall(std::move(receiver));
}

asio::awaitable<CallOutcome> Peer::call(std::string_view method, json::Value params) {
    // `started` stays in this coroutine's frame while its reply() is awaited, which receives
    // through it.
    Result<PendingCall, CallError> started = start_call(method, std::move(params));
    if (!started) co_return fail(std::move(started).error());
    co_return co_await started->reply();
}

bool Peer::notify(std::string_view method, json::Value params) {
    return send(notification_text(method, params));
}

bool Peer::reply(RequestId id, Result<json::Value, RpcError> outcome) {
    return send(reply_text(id, outcome));
}

bool Peer::reply(RequestId id, Result<json::Value, RpcError> outcome, OutgoingQueue::Gate& then) {
    // A gate that tests false has nothing to release, so this is a plain reply.
    if (!then) return reply(std::move(id), std::move(outcome));
    return then.release_after(reply_text(id, outcome));
}

// For use while run() or handle() is dealing with a message: their next end_turn() lets the reply
// go, and until then it stays behind the gate.
bool Peer::reply_in_turn(runtime::SharedText reply) {
    kept_in_turn_ = true;
    return turn_.push(std::move(reply));
}

// Must run on the receiver's strand, where the flush below works; after its loop run() uses
// release() instead. A turn that kept no reply is not counted in turns_.
void Peer::end_turn() {
    if (!kept_in_turn_) return;
    kept_in_turn_ = false;
    ++turns_;
    // A connection that has gone drops them.
    (void)turn_gate_.flush_on_receivers_strand();
}

bool Peer::send(runtime::SharedText message) {
    // Many tasks send at once; the queue takes its own lock.
    return output_.push(std::move(message));
}

bool Peer::send_all(std::vector<runtime::OutgoingItem>& messages) {
    return output_.push_all(messages);
}

}  // namespace kavrel::rpc
