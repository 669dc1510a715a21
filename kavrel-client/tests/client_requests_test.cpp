// Requests and replies on a real pipe: pairing by id whatever the order, the reply forms the
// daemon may send, lines the reader must skip, and long lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/daemon_client.h"
#include "client_daemon_side.h"
#include "json/record.h"
#include "support/coroutines.h"

namespace kavrel::client {
namespace {

using namespace testing;
using kavrel::testing::run_bounded;
using Kind = ClientError::Kind;
using Reply = Result<json::Value, ClientError>;

// Plays the daemon's side of a real pipe by hand and checks what the client's requests end with. A
// test listens on an endpoint of its own, connects a client, and spawns its requests as tasks so
// that it can go on to read them, write the reply bytes and join the tasks. That order is needed:
// a reply has to carry the id the client chose, so a request is read before it is answered. The
// test bodies are coroutines, where gtest's ASSERT macros can't be used because they expand to a
// plain return; hence EXPECT followed by an explicit co_return.
platform::PipeListener listen_on(const asio::any_io_executor& executor) {
    auto listener = platform::PipeListener::create(executor, unique_endpoint());
    EXPECT_TRUE(listener) << listener.error().message();
    return std::move(listener).value();
}

// Takes its arguments by value because it runs as a spawned task that can outlive the expression
// that started it. The coroutine's frame then owns the method and params, and its shared_ptr keeps
// the client alive until the reply is in.
asio::awaitable<Reply> ask(std::shared_ptr<DaemonClient> client, std::string method,
                           json::Value params) {
    co_return co_await client->request(std::move(method), std::move(params));
}

// Answering backwards makes a client that pairs replies by arrival order hand out wrong results,
// so only pairing by id passes.
TEST(ClientRequests, SixteenRequestsAnsweredInReverseOrderEachGetTheirOwnResult) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto listener = listen_on(executor);
        Connected c = co_await connect_scripted(listener);
        if (!c.client) co_return;

        constexpr int kRequests = 16;
        std::vector<runtime::TaskHandle<Reply>> asking;
        for (int n = 0; n < kRequests; ++n) {
            json::Object params;
            // The params carry the task's own number, which ties each reply to the task that must
            // receive it.
            params.insert("n", json::Value(n));
            asking.push_back(runtime::spawn_task(
                executor, ask(c.client, "test/echo", json::Value(std::move(params)))));
        }
        // Read all of them before answering any, then answer the last one first.
        std::vector<json::Value> requests;
        // None has been answered yet, so this loop ends only if the client writes a request
        // without waiting for the reply to the one before.
        for (int n = 0; n < kRequests; ++n) {
            std::optional<json::Value> request = co_await c.daemon->next_message();
            EXPECT_TRUE(request);
            if (!request) co_return;
            requests.push_back(std::move(*request));
        }
        std::vector<std::int64_t> ids;
        for (const json::Value& r : requests) ids.push_back(id_of(r));
        // Sorting puts equal ids side by side for adjacent_find and leaves the smallest at the
        // front.
        std::sort(ids.begin(), ids.end());
        EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end()) << "ids repeat";
        EXPECT_EQ(ids.front(), 2);
        for (auto r = requests.rbegin(); r != requests.rend(); ++r) {
            // The echo is taken from the request being answered, not from its position in the
            // vector, so the check holds even if the requests arrived in another order than they
            // were spawned.
            const std::string n = json::to_text(*r->find("params")->find("n"));
            co_await c.daemon->send_line(reply_line(id_of(*r), R"({"echo":)" + n + "}"));
        }
        for (int n = 0; n < kRequests; ++n) {
            // Two results are nested here: the outer one says whether the task ended properly, the
            // inner one is the client's reply. Both are tested before the value is read with two
            // dereferences.
            auto reply = co_await asking[n].join();
            EXPECT_TRUE(reply && *reply) << "request " << n;
            if (reply && *reply) {
                EXPECT_EQ(json::to_text(**reply), R"({"echo":)" + std::to_string(n) + "}");
            }
        }
    }());
}

// What one request ends with when the daemon writes `lines` ("{id}" stands for the request's
// id). The lines a reader skips come before a reply that still finds its request.
struct ReplyCase {
    const char* why;
    // Sent in this order in a single write, each with a line feed added.
    std::vector<std::string> lines;
    const char* result;  // the compact text of the result, or nullptr for an error
    // The code and the message are compared only when `result` is nullptr, so cases that succeed
    // leave them out.
    std::int32_t code = 0;
    const char* message = "";
};

// An error member wins over a result, and a reply with neither gives null. An error that can't be
// read as an error object becomes code -32603 with its own compact text as the message: 2147483648
// is one more than a signed 32-bit code can hold, so that whole object turns up as text. Among the
// skipped lines, those that come close to a reply carry the result 0 and the real one carries
// "last", so a line wrongly accepted shows in the comparison.
const ReplyCase kReplyCases[] = {
    {"a result",
     {R"({"jsonrpc":"2.0","id":{id},"result":{"a":[1,2.5,"x"]}})"},
     R"({"a":[1,2.5,"x"]})"},
    {"neither result nor error", {R"({"jsonrpc":"2.0","id":{id}})"}, "null"},
    {"the jsonrpc member is not looked at", {R"({"id":{id},"result":true})"}, "true"},
    {"both result and error",
     {R"({"id":{id},"result":1,"error":{"code":-32020,"message":"unknown session: s"}})"},
     nullptr,
     -32020,
     "unknown session: s"},
    {"an error with data",
     {R"({"id":{id},"error":{"code":-32010,"message":"m","data":{"reason":"untrusted_project"}}})"},
     nullptr,
     -32010,
     "m"},
    {"an error in array form",
     {R"({"id":{id},"error":[-32602,"invalid params: x",null]})"},
     nullptr,
     -32602,
     "invalid params: x"},
    {"an array form without its data element is no error object",
     {R"({"id":{id},"error":[-32602,"invalid params: x"]})"},
     nullptr,
     -32603,
     "[-32602,\"invalid params: x\"]"},
    {"an error that is a text", {R"({"id":{id},"error":"boom"})"}, nullptr, -32603, "\"boom\""},
    {"an error that is null", {R"({"id":{id},"error":null})"}, nullptr, -32603, "null"},
    {"an error code past 32 bits",
     {R"({"id":{id},"error":{"code":2147483648,"message":"m"}})"},
     nullptr,
     -32603,
     R"({"code":2147483648,"message":"m"})"},
    {"a reply ended by a carriage return and a line feed",
     {"{\"id\":{id},\"result\":\"crlf\"}\r"},
     "\"crlf\""},
    {"white space around a reply", {"  \t{\"id\":{id},\"result\":2}\xC2\xA0 "}, "2"},
    {"lines that are skipped",
     {"", "    ", "not json", R"({"id":{id},"result":)", "[1,2]", "{\"id\":{id}.0,\"result\":0}",
      R"({"id":"{id}","result":0})", R"({"id":{id}e0,"result":0})", R"({"id":999999,"result":0})",
      R"({"id":-5,"result":0})", R"({"id":9223372036854775808,"result":0})", R"({"result":0})",
      R"({"id":{id},"method":"kavrel/daemon/other","result":0})",
      R"({"id":{id},"method":7,"result":0})", R"({"id":{id},"result":0} trailing)",
      std::string(200, '[') + std::string(200, ']'), R"({"id":{id},"result":"last"})"},
     "\"last\""},
};

// Replaces each "{id}", four characters long, with the decimal id: for id 7, `{"id":{id}}` becomes
// `{"id":7}`. Searching from the start again still comes to an end, because digits and a minus
// sign can't form a new placeholder.
std::string with_id(std::string line, std::int64_t id) {
    const std::string text = std::to_string(id);
    for (std::size_t at; (at = line.find("{id}")) != std::string::npos;) line.replace(at, 4, text);
    return line;
}

TEST(ClientRequests, ReplyFormsAndSkippedLines) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto listener = listen_on(executor);
        Connected c = co_await connect_scripted(listener);
        if (!c.client) co_return;

        // The cases share one connection, so each also shows that the reader still works after the
        // lines of the case before.
        for (const ReplyCase& rc : kReplyCases) {
            // Traces are per thread, and a coroutine may resume on another one.
            const std::string why = rc.why;
            auto asking = runtime::spawn_task(executor, ask(c.client, "test/reply", json::Value()));
            std::optional<json::Value> request = co_await c.daemon->next_message();
            EXPECT_TRUE(request);
            if (!request) co_return;
            std::string bytes;
            // Joined into one write, so the reader has to find the line ends itself, and the
            // skipped lines are sure to come before the reply.
            for (const std::string& line : rc.lines) bytes += with_id(line, id_of(*request)) + "\n";
            co_await c.daemon->write(std::move(bytes));

            auto reply = co_await asking.join();
            EXPECT_TRUE(reply) << why;
            if (!reply) co_return;
            if (rc.result) {
                EXPECT_TRUE(*reply) << why << ": " << reply->error().message();
                if (*reply) {
                    EXPECT_EQ(json::to_text(**reply), rc.result) << why;
                }
            } else {
                EXPECT_FALSE(*reply) << why;
                // A reply that holds a value has no error to look at, so the checks below are
                // passed over and the next case runs.
                if (*reply) continue;
                EXPECT_EQ(reply->error().kind, Kind::Rpc) << why;
                EXPECT_EQ(reply->error().code, rc.code) << why;
                EXPECT_EQ(reply->error().rpc_message, rc.message) << why;
            }
        }
        // The error's data reaches the caller unchanged.
        auto asking = runtime::spawn_task(executor, ask(c.client, "test/reply", json::Value()));
        std::optional<json::Value> request = co_await c.daemon->next_message();
        if (!request) co_return;
        co_await c.daemon->send_line(with_id(
            R"({"id":{id},"error":{"code":-32050,"message":"agent","data":{"reason":"x","n":[1]}}})",
            id_of(*request)));
        auto reply = co_await asking.join();
        EXPECT_TRUE(reply && !*reply);
        if (reply && !*reply) {
            const auto& data = reply->error().data;
            EXPECT_EQ(data ? json::to_text(*data) : "none", R"({"reason":"x","n":[1]})");
        }

        // A line that is not UTF-8, even a reply to the request, ends the reader as the end of
        // the pipe does.
        asking = runtime::spawn_task(executor, ask(c.client, "test/reply", json::Value()));
        request = co_await c.daemon->next_message();
        if (!request) co_return;
        // The id matches and only the string's bytes are wrong: FF never occurs in UTF-8, and C3
        // needs a continuation byte where "(" stands. This comes last in the test because the
        // connection is of no use afterwards.
        co_await c.daemon->send_line(
            with_id("{\"id\":{id},\"result\":\"a\xFF\xC3(b\"}", id_of(*request)));
        reply = co_await asking.join();
        EXPECT_TRUE(reply && !*reply);
        if (reply && !*reply) {
            EXPECT_EQ(reply->error().message(),
                      "daemon RPC error (-32000): daemon connection closed");
        }
    }());
}

// The text is 5 << 20, or 5,242,880, characters long, and it travels once as a param and once as a
// result.
TEST(ClientRequests, LongLinesInBothDirectionsArriveWhole) {
    run_bounded([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto listener = listen_on(executor);
        Connected c = co_await connect_scripted(listener);
        if (!c.client) co_return;

        // Far past the reader's buffer, and written in one piece that the pipe splits.
        const std::string big(5 << 20, 'k');
        json::Object params;
        params.insert("text", json::Value(big));
        auto asking = runtime::spawn_task(
            executor, ask(c.client, "test/big", json::Value(std::move(params))));
        std::optional<json::Value> request = co_await c.daemon->next_message();
        EXPECT_TRUE(request);
        if (!request) co_return;
        const json::Value* text = request->find("params")->find("text");
        // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of text.
        EXPECT_TRUE(text && text->is_string() && text->as_string() == big);
        // The text is all 'k', so putting quotes around it is enough to make a valid JSON string.
        co_await c.daemon->send_line(reply_line(id_of(*request), "\"" + big + "\""));
        auto reply = co_await asking.join();
        EXPECT_TRUE(reply && *reply);
        if (reply && *reply) {
            EXPECT_TRUE((*reply)->is_string() && (*reply)->as_string() == big);
        }
    }());
}

}  // namespace
}  // namespace kavrel::client
