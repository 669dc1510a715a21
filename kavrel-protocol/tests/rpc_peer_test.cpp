// The JSON-RPC peer over a real socket pair: the peer's end runs its read loop and a line
// writer, the test plays the other side with raw lines.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/line_stream.h"
#include "rpc/line_source.h"
#include "rpc/peer.h"
#include "runtime/task.h"
#include "support/coroutines.h"

namespace kavrel::rpc {
namespace {

namespace asio = boost::asio;
using kavrel::testing::TestRuntime;
using Socket = asio::local::stream_protocol::socket;

// Runs as the initializer of a namespace-scope variable. Writing to a socket whose other end is
// closed raises SIGPIPE, which by default kills the process; ignored, the write fails with an
// error instead. Nothing reads the variable: only the side effect counts.
[[maybe_unused]] const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// Inside a coroutine: a failed requirement ends the run, which reports it.
#define REQUIRE(cond)                                    \
    if (!(cond)) {                                       \
        ADD_FAILURE() << "required: " #cond;             \
        throw std::runtime_error("requirement not met"); \
    } else                                               \
        (void)0

struct ClassifyCase {
    const char* text;
    MessageKind kind;
    const char* why;
};

TEST(RpcPeer, ClassifiesMessagesByTheirMembers) {
    // A text method decides first: with an id it makes a request, without one a notification. With
    // no method, an id makes a reply, and an error member beside it makes an error reply even if
    // there is a result. What counts is that the id is present, not its value, so null and 0 are
    // ids. A method that is no text makes the message invalid, even with an id.
    const std::vector<ClassifyCase> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{}})", MessageKind::request, ""},
        {R"({"id":0,"method":"m"})", MessageKind::request, "id 0 is an id"},
        {R"({"id":null,"method":"m"})", MessageKind::request, "a null id is still an id"},
        {R"({"id":"x","method":"m"})", MessageKind::request, "string ids"},
        {R"({"method":"m","params":[1]})", MessageKind::notification, "no id"},
        {R"({"id":1,"result":null})", MessageKind::reply, ""},
        {R"({"id":1})", MessageKind::reply, "a reply without result has a null one"},
        {R"({"id":1,"error":{"code":-1}})", MessageKind::error_reply, ""},
        {R"({"id":1,"result":1,"error":{}})", MessageKind::error_reply, "error wins"},
        {R"({"method":7,"id":2})", MessageKind::invalid, "a method that is no text"},
        {R"({"result":1})", MessageKind::invalid, "neither method nor id"},
        {"[1,2]", MessageKind::invalid, "no object"},
        {"42", MessageKind::invalid, "no object"},
    };
    for (const ClassifyCase& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value.ok()) << c.text;
        EXPECT_EQ(classify(*value), c.kind) << c.text << " (" << c.why << ")";
    }
}

struct IdCase {
    const char* text;
    std::optional<std::int64_t> id;
};

TEST(RpcPeer, ReadsCallIdsAsSignedIntegers) {
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit integer, so it yields no id
    // rather than a wrapped one. A whole number spelled 2.0 and a number in quotes yield none
    // either.
    const std::vector<IdCase> cases = {
        {"0", 0},
        {"7", 7},
        {"-3", -3},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"2.0", std::nullopt},
        {"\"2\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const IdCase& c : cases) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value.ok()) << c.text;
        EXPECT_EQ(call_id(*value), c.id) << c.text;
    }
}

struct SourceCase {
    const char* name;
    std::string input;
    LineRules rules;
    std::vector<std::string> messages;  // everything the source hands out, in order
};

TEST(RpcLineSource, CutsMessagesAsItsRulesSay) {
    // A no-break space in UTF-8. It counts as white space too, so a line holding nothing else is
    // blank.
    const std::string nbsp = "\xC2\xA0";
    // With a limit of 6, the 5 bytes of the first line pass and the 10 bytes of the second end the
    // input, so the third is never handed out. A buffer of 4 bytes is smaller than abcdefgh, which
    // must still come out whole. The last line needs no line feed to count as a message. With
    // blank lines kept, a carriage return alone before the feed gives an empty message.
    const std::vector<SourceCase> cases = {
        {"blank lines are no messages; a carriage return before the feed goes",
         "a\n\n \t\n" + nbsp + "\nb\r\nc",
         {},
         {"a", "b", "c"}},
        {"white space around a message stays for the reader's positions",
         " {} " + nbsp + "\n",
         {},
         {" {} " + nbsp}},
        {"or is dropped", " {} " + nbsp + "\n", {.trim_white_space = true}, {"{}"}},
        {"a line past the limit ends the input",
         "short\nlonger one\nafter\n",
         {.limit = 6},
         {"short"}},
        {"bad UTF-8 is left to the reader", "a\xFF\nb\n", {}, {"a\xFF", "b"}},
        {"or ends the input", "a\nb\xFF\nc\n", {.end_at_bad_utf8 = true}, {"a"}},
        {"lines longer than a read buffer",
         "abcdefgh\nij\nklmnopqrstu",
         {.buffer_size = 4},
         {"abcdefgh", "ij", "klmnopqrstu"}},
        {"blank lines may be kept", "a\n\r\n\nb", {.skip_blank = false}, {"a", "", "", "b"}},
    };
    TestRuntime rt;
    for (const SourceCase& c : cases) {
        // Awaiting each, and taking what is at hand first as the peer does: the same messages.
        for (const bool at_hand_first : {false, true}) {
            Socket reading(rt.executor());
            Socket writing(rt.executor());
            asio::local::connect_pair(reading, writing);
            // All input is written before anyone reads, so it has to fit in the socket's buffer,
            // or this blocking call would not return.
            asio::write(writing, asio::buffer(c.input));
            // Ends the input. Without it the last next() would go on waiting for more bytes.
            writing.shutdown(Socket::shutdown_send);
            // The closure with the captured references lives to the end of this statement, and run
            // returns only with the coroutine's result, so the references stay valid.
            auto got = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
                LineSource<Socket> source(reading, c.rules);
                std::vector<std::string> out;
                for (;;) {
                    std::optional<std::string_view> message;
                    // An empty result here means that nothing is at hand, not that the input has
                    // ended; only next() can say that.
                    if (at_hand_first) message = source.try_next();
                    if (!message) message = co_await source.next();
                    if (!message) break;
                    // Copied out before the source is asked again, since a view owns no bytes.
                    out.emplace_back(*message);
                }
                co_return out;
            }());
            EXPECT_EQ(got, c.messages) << c.name << (at_hand_first ? ", at hand first" : "");
        }
    }
}

// What the handler was given, one line each, in order.
class RecordingHandler final : public Handler {
  public:
    RecordingHandler() {
        auto [tx, rx] = runtime::UnboundedQueue<std::string>::make();
        seen_ = std::move(tx);
        events = std::move(rx);
    }

    asio::awaitable<void> on_request(RpcRequest request) override {
        // Stored before the line is pushed: a test that has received the line finds the id in
        // requests.
        requests.push_back(request.id);
        (void)seen_.push("request " + std::string(request.id.text()) + " " + request.method + " " +
                         json::to_compact(request.params));
        co_return;
    }
    asio::awaitable<void> on_notification(RpcNotification notification) override {
        (void)seen_.push("notification " + notification.method + " " +
                         json::to_compact(notification.params));
        co_return;
    }
    asio::awaitable<void> on_input_end() override {
        (void)seen_.push("input end");
        co_return;
    }

    // Notifications of these methods come as raw text; with the default empty span they go to
    // on_notification as parsed values.
    std::span<const std::string_view> text_notifications() const override { return text_methods; }
    // Reads params that are a text; declines anything else after reading into it.
    bool read_notification_params(std::string_view, json::Reader& r) override {
        // Cleared first, so a text left from an earlier message can't pass for this one's.
        read_params.reset();
        std::string_view text;
        if (r.peek() != '"') {
            // The reader is left inside the list, so after a refusal the peer has to go back to
            // where the params began.
            if (r.peek() == '[' && r.enter()) r.bump();
            return false;
        }
        if (!r.read_string_view(text)) return false;
        read_params = std::string(text);
        return true;
    }
    // Taken at once unless the params say to wait.
    bool take_notification_text(std::string_view method, std::string_view params,
                                bool params_read) override {
        // The params are the JSON text itself, quotes included. After false the peer calls
        // on_notification_text with the same text.
        if (params == "\"wait\"") return false;
        std::string line = "taken " + std::string(method) + " " + std::string(params);
        // The flag says whether read_notification_params read this message's params. If it were
        // set while nothing had been read, the placeholder would show up in the line and fail the
        // comparison.
        if (params_read) line += " read as " + read_params.value_or("<nothing>");
        (void)seen_.push(std::move(line));
        return true;
    }
    asio::awaitable<void> on_notification_text(std::string_view method,
                                               std::string_view params) override {
        (void)seen_.push("text " + std::string(method) + " " + std::string(params));
        co_return;
    }

    std::span<const std::string_view> text_methods;
    std::optional<std::string> read_params;
    std::vector<RequestId> requests;
    runtime::UnboundedQueue<std::string>::Receiver events;

  private:
    runtime::UnboundedQueue<std::string>::Sender seen_;
};

// A peer on one end of a socket pair, with its reader and writer tasks on one strand; the test
// holds the other end.
struct PeerEnd {
    explicit PeerEnd(TestRuntime& rt, Incoming incoming = Incoming::messages,
                     std::int64_t first_id = 1)
        : rt_(rt), strand(asio::make_strand(rt.executor())), near(strand), far(rt.executor()) {
        // Connected before the tasks start, since both of them work on near.
        asio::local::connect_pair(near, far);
        auto [tx, rx] = OutgoingQueue::make();
        // The peer holds the sending end of the queue and the writer task the receiving end, so
        // what the peer sends goes through the queue to near. The peer has to exist before
        // read_loop is spawned, which uses it.
        peer = std::make_shared<Peer>(std::move(tx), incoming, first_id);
        writer = runtime::spawn_task(strand, write_lines(std::move(rx)), "test-writer");
        reader = runtime::spawn_task(strand, read_loop(), "test-reader");
    }
    // The tasks use the members: wait for both to end before any of them goes.
    ~PeerEnd() {
        // Both are aborted before the join: a reader waiting for input or a writer waiting for
        // lines would otherwise hold it up.
        reader.abort();
        writer.abort();
        rt_.run(join_tasks());
    }
    asio::awaitable<void> join_tasks() {
        (void)co_await reader.join();
        (void)co_await writer.join();
    }

    asio::awaitable<void> write_lines(OutgoingQueue::Receiver rx) {
        (void)co_await platform::run_line_writer(near, std::move(rx));
    }
    // The source lives in this coroutine's frame, as long as run uses it. The result is the number
    // of calls still waiting when the input ended.
    asio::awaitable<std::size_t> read_loop() {
        LineSource<Socket> source(near);
        co_return co_await peer->run(source, handler);
    }

    // The other side's lines.
    asio::awaitable<void> send(std::string bytes) {
        // The bytes were taken by value, so they live in the coroutine's frame until the write is
        // done.
        co_await asio::async_write(far, asio::buffer(bytes), asio::use_awaitable);
    }
    asio::awaitable<std::string> next_line() {
        auto line = co_await far_lines.read_line(platform::kNoLineLimit);
        co_return line ? std::string(*line) : std::string("<end>");
    }
    // Closes only the sending half; lines from the peer can still be read.
    void end_input() { far.shutdown(Socket::shutdown_send); }

    // Members are built in this order: near runs on strand, and far_lines refers to far, so both
    // must come after the one they use.
    TestRuntime& rt_;
    asio::strand<asio::any_io_executor> strand;
    Socket near;
    Socket far;
    platform::LineReader<Socket> far_lines{far};
    RecordingHandler handler;
    std::shared_ptr<Peer> peer;
    runtime::TaskHandle<void> writer;
    runtime::TaskHandle<std::size_t> reader;
};

// Waits for n events and stops early if the queue closes, so the caller has to check the count or
// compare the whole. Events past the n-th stay in the queue unseen. If fewer come and the queue
// stays open, it waits on.
asio::awaitable<std::vector<std::string>> take(RecordingHandler& handler, std::size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
        std::optional<std::string> next = co_await handler.events.recv();
        if (!next) break;
        got.push_back(std::move(*next));
    }
    co_return got;
}

TEST(RpcPeer, HandsCallsAndNotificationsToTheHandlerInOrderAndPassesOverTheRest) {
    TestRuntime rt;
    PeerEnd end(rt);
    // Balanced brackets, but nested past the reader's limit, so this line is passed over like one
    // that is no JSON.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    auto seen = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
        // The reply with id 5 matches no call and is dropped without reaching the handler. The
        // last message has no line feed and counts once the sending half is closed.
        co_await end.send(
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"zero\",\"params\":{\"a\":1}}\n"
            "not json\n"
            "\n"
            "   \t\n" +
            deep +
            "\n"
            "{\"id\":\"s\",\"method\":\"text id\"}\r\n"
            "{\"method\":7,\"id\":9}\n"
            "{\"id\":null,\"method\":\"null id\"}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"note\",\"params\":[1]}\n"
            "{\"id\":5,\"result\":\"nobody waits\"}\n"
            "{\"method\":\"last\"}");
        end.end_input();
        co_return co_await take(end.handler, 6);
    }());
    const std::vector<std::string> expected = {
        "request 0 zero {\"a\":1}", "request \"s\" text id null", "request null null id null",
        "notification note [1]",    "notification last null",     "input end",
    };
    EXPECT_EQ(seen, expected);
    // Ids keep their kinds: 0 stays a number, "s" a text.
    ASSERT_EQ(end.handler.requests.size(), 3u);
    EXPECT_EQ(end.handler.requests[0].value().kind(), json::Kind::unsigned_int);
    EXPECT_TRUE(end.handler.requests[1].value().is_string());
}

TEST(RpcPeer, TextNotificationsAreReadInOneScanAndTakenAtOnceWhereTheHandlerCan) {
    TestRuntime rt;
    PeerEnd end(rt);
    // Static, because the handler keeps only a span on it.
    static constexpr std::array<std::string_view, 1> kText{"t"};
    end.handler.text_methods = kText;
    auto seen = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
        // Ten lines give nine events: the one with junk after its object leaves no trace. An id
        // turns even a method from the list into a request, which is handed over parsed. The event
        // for the end of the input comes after these nine and is not waited for.
        co_await end.send(
            "{\"jsonrpc\":\"2.0\",\"method\":\"t\",\"params\":\"x\"}\n"
            "{\"params\":\"y\",\"method\":\"t\"}\n"
            "{\"method\":\"t\",\"params\":[1, {\"a\":[2]}],\"b\":3}\n"
            "{\"method\":\"t\",\"params\":\"x\",\"id\":4}\n"
            "{\"method\":\"t\",\"params\":\"z\"} junk\n"
            "{\"params\":{},\"method\":\"t\"}\n"
            "{\"method\":\"t\",\"params\":\"wait\"}\n"
            "{\"method\":\"other\",\"params\":\"x\"}\n"
            "{\"method\":\"t\",\"params\":\"x\",\"params\":\"y\"}\n"
            "{\"method\":\"t\"}\n");
        end.end_input();
        co_return co_await take(end.handler, 9);
    }());
    const std::vector<std::string> expected = {
        "taken t \"x\" read as x",
        // Params before the method: the peer skips them; the handler reads them itself.
        "taken t \"y\"",
        // Declined halfway: the peer goes back and skips the whole value.
        "taken t [1, {\"a\":[2]}]",
        "request 4 t \"x\"",
        // No JSON: passed over, and its params read are not taken for the next message's.
        "taken t {}",
        "text t \"wait\"",
        "notification other \"x\"",
        // Params given twice: the free value decides, which keeps the last.
        "notification t \"y\"",
        "taken t ",
    };
    EXPECT_EQ(seen, expected);
}

// Holds every notification back until the peer asks for a flush.
class HoldingHandler final : public Handler {
  public:
    // The peer is held to read its count of waiting calls at the moment of a flush.
    HoldingHandler(const Peer& peer, runtime::UnboundedQueue<std::string>::Sender seen)
        : peer_(peer), seen_(std::move(seen)) {}

    asio::awaitable<void> on_request(RpcRequest) override { co_return; }
    asio::awaitable<void> on_notification(RpcNotification notification) override {
        held_.push_back(notification.method);
        co_return;
    }
    bool holds_work() const override { return !held_.empty(); }
    asio::awaitable<void> flush() override {
        std::string text = "flush";
        for (const std::string& method : held_) text += " " + method;
        // The count shows when the flush came: 1 means the reply had not reached its call yet.
        text += ", calls waiting: " + std::to_string(peer_.waiting_calls());
        // Cleared so that the next flush names only what has come since.
        held_.clear();
        (void)seen_.push(std::move(text));
        co_return;
    }

  private:
    const Peer& peer_;
    runtime::UnboundedQueue<std::string>::Sender seen_;
    std::vector<std::string> held_;
};

TEST(RpcPeer, HeldWorkIsFlushedBeforeAReplyAndBeforeWaitingForInput) {
    TestRuntime rt;
    auto strand = asio::make_strand(rt.executor());
    Socket near(strand);
    Socket far(rt.executor());
    asio::local::connect_pair(near, far);
    auto [seen_tx, seen] = runtime::UnboundedQueue<std::string>::make();
    // rx is never read, yet it must stay: with the receiver gone, start_call would fail as not
    // sent.
    auto [tx, rx] = OutgoingQueue::make();
    auto peer = std::make_shared<Peer>(std::move(tx));
    HoldingHandler handler(*peer, seen_tx);
    // What the coroutine needs is passed as parameters, which live in its frame. Captures would
    // sit in the closure, which is gone after this statement while the task runs on.
    auto reader = runtime::spawn_task(
        strand,
        [](Socket& socket, std::shared_ptr<Peer> peer,
           HoldingHandler& handler) -> asio::awaitable<void> {
            // With blank lines kept, the empty line between a and b reaches the peer as an empty
            // message; it must not bring on a flush, so both names come in one.
            LineSource<Socket> source(socket, {.skip_blank = false});
            (void)co_await peer->run(source, handler);
        }(near, peer, handler),
        "test-reader");
    auto got = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
        // The peer numbers its calls from 1 by default, so the reply with id 1 below belongs to
        // this call.
        auto call = peer->start_call("m", json::Value());
        REQUIRE(call.ok());
        // One write, so the reply is read while the notifications before it are held.
        const std::string lines =
            "{\"method\":\"a\"}\n\n{\"method\":\"b\"}\n{\"id\":1,\"result\":1}\n"
            "{\"method\":\"c\"}\n";
        co_await asio::async_write(far, asio::buffer(lines), asio::use_awaitable);
        (void)co_await call->reply();
        std::vector<std::string> out;
        // "c" is flushed before the peer waits for more input, which never comes.
        while (out.size() < 2) out.push_back(*co_await seen.recv());
        co_return out;
    }());
    const std::vector<std::string> expected = {"flush a b, calls waiting: 1",
                                               "flush c, calls waiting: 0"};
    EXPECT_EQ(got, expected);
    // The reader uses the socket and the handler: it must end before they go.
    reader.abort();
    rt.run([&]() -> asio::awaitable<void> { (void)co_await reader.join(); }());
}

// Hands its messages out in reads: try_next what the current read holds, next() the first of
// the read after it.
class ReadsSource final : public MessageSource {
  public:
    explicit ReadsSource(std::vector<std::vector<std::string>> reads) : reads_(std::move(reads)) {}

    asio::awaitable<std::optional<std::string_view>> next() override {
        // Moves to the next read even if messages of the current one are left, so the caller has
        // to drain try_next first. The first call stays at read 0, hence the flag.
        read_ = started_ ? read_ + 1 : 0;
        started_ = true;
        at_ = 0;
        co_return try_next();
    }
    std::optional<std::string_view> try_next() override {
        // Before the first next() nothing is at hand; past the last read next() gets nothing from
        // here either, which ends the input.
        if (!started_ || read_ >= reads_.size() || at_ >= reads_[read_].size()) return {};
        return reads_[read_][at_++];
    }

  private:
    std::vector<std::vector<std::string>> reads_;
    std::size_t read_ = 0;
    std::size_t at_ = 0;
    bool started_ = false;
};

// Answers each request in the reader's turn, noting whether anything was queued when it came;
// "gated" answers through a gate that held a push of its own back for the reply.
class InTurnHandler final : public Handler {
  public:
    explicit InTurnHandler(Peer& peer) : peer_(peer) {}

    asio::awaitable<void> on_request(RpcRequest request) override {
        // Taken before this request is answered, so it tells whether earlier replies have reached
        // the output.
        seen.push_back(request.method + (peer_.output().has_room(1) ? " empty" : " queued"));
        if (request.method == "gated") {
            // The gate is held before the push, so the text waits behind it; replying through the
            // gate queues the reply first and the held text after it.
            auto [held, gate] = peer_.output().gated();
            gate.hold();
            EXPECT_TRUE(held.push(std::string("after the reply")));
            EXPECT_TRUE(peer_.reply(std::move(request.id), json::Value(true), gate));
            co_return;
        }
        // The reply waits until the reader has nothing more at hand, so the next request of the
        // same read can still find the output empty.
        EXPECT_TRUE(peer_.reply_in_turn(reply_text(request.id, json::Value(request.method))));
        co_return;
    }
    asio::awaitable<void> on_notification(RpcNotification) override { co_return; }

    std::vector<std::string> seen;

  private:
    Peer& peer_;
};

// The replies of one read are queued together once the reader has nothing more in hand, ahead
// of what the next read answers; a reply through a gate is queued with what the gate held
// behind it.
TEST(RpcPeer, RepliesOfAReadersTurnGoTogetherAndAGatesHeldPushesFollowTheirReply) {
    TestRuntime rt;
    auto [tx, rx] = OutgoingQueue::make();
    // Nothing takes items from rx until the run is over, so the queue keeps them in order for the
    // checks.
    Peer peer(std::move(tx), Incoming::requests);
    InTurnHandler handler(peer);
    const auto request = [](int id, std::string_view method) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
               std::string(method) + R"("})";
    };
    ReadsSource source({{request(1, "a"), request(2, "b"), request(3, "c")},
                        {request(4, "d"), request(5, "gated")}});
    rt.run([&]() -> asio::awaitable<void> { (void)co_await peer.run(source, handler); }());
    // a, b and c come in one read and see an empty output, as their replies are held. They are
    // queued when that read is used up, so d and gated see them.
    const std::vector<std::string> seen = {"a empty", "b empty", "c empty", "d queued",
                                           "gated queued"};
    EXPECT_EQ(handler.seen, seen);
    std::vector<runtime::OutgoingItem> queued;
    EXPECT_TRUE(rx.try_recv_all(queued));
    std::vector<std::string> texts;
    for (const runtime::OutgoingItem& item : queued) texts.emplace_back(item.text());
    // Reply 4 comes last although its request came before 5: it waits for the end of the turn,
    // while 5 goes through the gate at once with its held text.
    const std::vector<std::string> expected = {R"({"jsonrpc":"2.0","id":1,"result":"a"})",
                                               R"({"jsonrpc":"2.0","id":2,"result":"b"})",
                                               R"({"jsonrpc":"2.0","id":3,"result":"c"})",
                                               R"({"jsonrpc":"2.0","id":5,"result":true})",
                                               "after the reply",
                                               R"({"jsonrpc":"2.0","id":4,"result":"d"})"};
    EXPECT_EQ(texts, expected);
}

TEST(RpcPeer, RepliesInAnyOrderReachTheirOwnCalls) {
    TestRuntime rt;
    PeerEnd end(rt, Incoming::messages, 0);
    rt.run([&]() -> asio::awaitable<void> {
        auto a = end.peer->start_call("a", json::Value());
        auto b = end.peer->start_call("b", json::Value(json::Array{json::Value(1)}));
        auto c = end.peer->start_call("c", json::Value(json::Object()));
        REQUIRE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(co_await end.next_line(),
                  R"({"jsonrpc":"2.0","id":0,"method":"a","params":null})");
        EXPECT_EQ(co_await end.next_line(),
                  R"({"jsonrpc":"2.0","id":1,"method":"b","params":[1]})");
        EXPECT_EQ(co_await end.next_line(), R"({"jsonrpc":"2.0","id":2,"method":"c","params":{}})");
        // Calls 0, 1 and 2 are answered from the last to the first. The ids 1.0 and "1" are not
        // the integer 1, so these two lines are passed over and b still gets its error. The last
        // line has no result, and a gets null.
        co_await end.send(
            "{\"id\":2,\"result\":\"c\"}\n"
            "{\"id\":1.0,\"result\":\"float id\"}\n"
            "{\"id\":\"1\",\"result\":\"text id\"}\n"
            "{\"id\":1,\"error\":{\"code\":-5,\"message\":\"no\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":0}\n");
        CallOutcome rc = co_await c->reply();
        CallOutcome rb = co_await b->reply();
        CallOutcome ra = co_await a->reply();
        REQUIRE(rc.ok() && ra.ok() && !rb.ok());
        EXPECT_EQ(json::to_compact(*rc), "\"c\"");
        EXPECT_TRUE(ra->is_null());
        EXPECT_EQ(rb.error().kind, CallError::Kind::error);
        EXPECT_EQ(json::to_compact(rb.error().error), R"({"code":-5,"message":"no"})");
    }());
}

TEST(RpcPeer, TheEndOfTheInputFailsEveryWaitingCallAndEveryLaterOne) {
    TestRuntime rt;
    PeerEnd end(rt);
    rt.run([&]() -> asio::awaitable<void> {
        std::vector<PendingCall> calls;
        for (int i = 0; i < 3; ++i) {
            auto started = end.peer->start_call("wait", json::Value());
            REQUIRE(started.ok());
            calls.push_back(std::move(*started));
        }
        // Nobody answers the three calls; the end of the input alone has to release them.
        end.end_input();
        for (PendingCall& call : calls) {
            CallOutcome outcome = co_await call.reply();
            REQUIRE(!outcome.ok());
            EXPECT_EQ(outcome.error().kind, CallError::Kind::ended);
        }
        // The reader's result is 3: it counts the calls that were waiting when the input ended,
        // though they have been failed by now.
        auto waiting = co_await end.reader.join();
        REQUIRE(waiting.ok());
        EXPECT_EQ(*waiting, 3u);
        EXPECT_TRUE(end.peer->input_ended());
        // At once, not never.
        CallOutcome later = co_await end.peer->call("late", json::Value());
        REQUIRE(!later.ok());
        EXPECT_EQ(later.error().kind, CallError::Kind::ended);
    }());
}

TEST(RpcPeer, ACallWhoseOutputHasClosedIsNotSent) {
    TestRuntime rt;
    auto [tx, rx] = OutgoingQueue::make();
    Peer peer(std::move(tx));
    { OutgoingQueue::Receiver gone = std::move(rx); }
    // The receiver was moved into a local whose block has ended, so the queue is closed while the
    // peer still holds its sender. The call reports this at once instead of waiting for a reply.
    auto started = peer.start_call("m", json::Value());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, CallError::Kind::not_sent);
    EXPECT_FALSE(peer.notify("n", json::Value()));
}

TEST(RpcPeer, HandlerRepliesGoOutInTheOrderTheyAreGiven) {
    TestRuntime rt;
    PeerEnd end(rt);
    rt.run([&]() -> asio::awaitable<void> {
        co_await end.send(
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"slow\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"fast\"}\n");
        // Both requests have arrived before any reply is given, so the order of the lines is that
        // of the reply calls, not that of the requests.
        auto seen = co_await take(end.handler, 2);
        REQUIRE(seen.size() == 2u);
        EXPECT_TRUE(end.peer->reply(json::Value(2), json::Value("fast")));
        EXPECT_TRUE(end.peer->reply(json::Value(1), fail(internal_error("slow failed"))));
        EXPECT_TRUE(end.peer->notify("note", json::Value()));
        EXPECT_EQ(co_await end.next_line(), R"({"jsonrpc":"2.0","id":2,"result":"fast"})");
        EXPECT_EQ(co_await end.next_line(),
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"slow failed"}})");
        EXPECT_EQ(co_await end.next_line(), R"({"jsonrpc":"2.0","method":"note","params":null})");
    }());
}

// A reply's id is its request's id as written, whichever way the calls are read: an integer
// beyond 64 bits stays that integer, a number keeps its own digits, a text its escapes. Only
// white space between tokens goes, and a text that is no UTF-8 is written as such texts are.
TEST(RpcPeer, AReplysIdIsTheRequestsIdAsWritten) {
    struct Case {
        std::string request;
        std::string id;                // in the reply
        std::optional<Incoming> only;  // a form only one way of reading takes
    };
    // Splices the id in as raw text, so its spelling and spaces reach the peer.
    auto call = [](const std::string& id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m"})";
    };
    // The byte FF can't occur in UTF-8 and comes back as EF BF BD, the replacement character
    // U+FFFD. In the last row the name is spelled with an escape for its first letter, so names
    // have to be decoded before they are compared.
    const std::vector<Case> cases = {
        {call("18446744073709551617"), "18446744073709551617"},
        {call("-18446744073709551617"), "-18446744073709551617"},
        {call("1e3"), "1e3"},
        {call("1E+3"), "1E+3"},
        {call("1.50"), "1.50"},
        {call("-0"), "-0"},
        {call("0.1e-2"), "0.1e-2"},
        {call(R"("text")"), R"("text")"},
        {call(R"("\u00e9")"), R"("\u00e9")"},
        {call("null"), "null"},
        {call("[1, 2]"), "[1,2]"},
        {call(R"({"a": 1e3})"), R"({"a":1e3})"},
        {call("7"), "7"},
        {call(" [ 1 ,\t[ ] ,\r{ } ] "), "[1,[],{}]"},
        {call(R"({ "a b" : " c\" d\\" })"), R"({"a b":" c\" d\\"})"},
        {call("\"\xFF\""), "\"\xEF\xBF\xBD\""},
        {R"(["2.0", 1e3, "m"])", "1e3", Incoming::requests},
        // A message's member given twice counts with its last value.
        {R"({"id":1,"method":"m","id":[ 2 ]})", "[2]", Incoming::messages},
        {R"({"method":"m","\u0069d":3e0})", "3e0", Incoming::messages},
    };
    TestRuntime rt;
    for (const Incoming incoming : {Incoming::requests, Incoming::messages}) {
        std::vector<const Case*> sent;
        for (const Case& c : cases) {
            if (!c.only || *c.only == incoming) sent.push_back(&c);
        }
        // The way of reading is set when the peer is made, so both ways need a peer of their own.
        PeerEnd end(rt, incoming);
        auto replies = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
            std::string lines;
            for (const Case* c : sent) lines += c->request + "\n";
            co_await end.send(std::move(lines));
            // All requests are taken before the first reply, so the handler's list no longer grows
            // while the loop below walks it.
            auto seen = co_await take(end.handler, sent.size());
            REQUIRE(seen.size() == sent.size());
            std::vector<std::string> got;
            for (const RequestId& id : end.handler.requests) {
                REQUIRE(end.peer->reply(id, json::Value()));
                got.push_back(co_await end.next_line());
            }
            co_return got;
        }());
        ASSERT_EQ(replies.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(replies[i], R"({"jsonrpc":"2.0","id":)" + sent[i]->id + R"(,"result":null})")
                << sent[i]->request
                << (incoming == Incoming::requests ? " (read as a record)" : " (as a message)");
        }
    }
}

TEST(RpcPeer, AServerAnswersALineThatIsNoRequestWithAParseError) {
    TestRuntime rt;
    PeerEnd end(rt, Incoming::requests);
    auto seen = rt.run([&]() -> asio::awaitable<std::vector<std::string>> {
        // The second line is a request in list form. The handler records it and sends no reply, so
        // the lines that come back are parse errors alone.
        co_await end.send(
            "{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\n"
            "[\"2.0\", 7, \"kavrel/daemon/status\"]\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":2,\"method\":\"m\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"a reply\"}\n");
        EXPECT_EQ(
            co_await end.next_line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: missing field `id` at line 1 column 30"}})");
        EXPECT_EQ(
            co_await end.next_line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC: duplicate field `id` at line 1 column 28"}})");
        // A server is never called back: a reply is no request either.
        const std::string reply = co_await end.next_line();
        // rfind from position 0 matches only at the start, so the rest of the message is left
        // open.
        EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)", 0), 0u)
            << reply;
        end.end_input();
        // Just two events: the lines that were refused never reached the handler.
        co_return co_await take(end.handler, 2);
    }());
    const std::vector<std::string> expected = {"request 7 kavrel/daemon/status null", "input end"};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kavrel::rpc
