#pragma once

// The real daemon on the mock engine, driven through the desktop program's DaemonClient.
// Test bodies are coroutines run by run_bounded; a failed request inside a helper throws, so
// the body stops there and the test fails with the daemon's error text.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/daemon_client.h"
#include "daemon_process.h"
#include "json/record.h"
#include "json/value.h"
#include "runtime/task.h"
#include "support/coroutines.h"
#include "support/golden.h"
#include "wire/session_events.h"

namespace kavrel::daemon::testing {

namespace asio = boost::asio;
using client::ClientError;
using client::DaemonClient;
using client::SessionEventStream;
using kavrel::testing::Daemon;
using kavrel::testing::parse_json;
using kavrel::testing::run_bounded;

// ASSERT_EQ for coroutine bodies: records the failure, then stops the body.
#define KAVREL_REQUIRE_EQ(a, b)                                                 \
    do {                                                                        \
        EXPECT_EQ(a, b);                                                        \
        if (!((a) == (b))) throw std::runtime_error("required: " #a " == " #b); \
    } while (false)

class MockDaemon {
  public:
    explicit MockDaemon(std::vector<std::string> extra = {})
        : daemon_(with_mock(std::move(extra))) {
        record_ = daemon_.discovery();
    }

    bool started() const { return record_.has_value(); }
    const wire::DaemonDiscovery& record() const { return *record_; }
    std::string token() const { return daemon_.token(); }
    const std::filesystem::path& home() const { return daemon_.home(); }
    kavrel::testing::ChildProgram& process() { return daemon_.process(); }

    asio::awaitable<std::shared_ptr<DaemonClient>> connect(std::string name = "session-test") {
        auto opened = co_await DaemonClient::open(
            client::OpenOptions::from_discovery(*record_, token(), std::move(name)));
        if (!opened) throw std::runtime_error("connect failed: " + opened.error().message());
        co_return std::move(opened).value();
    }

  private:
    static std::vector<std::string> with_mock(std::vector<std::string> extra) {
        std::vector<std::string> args{"--mock-engine", "--idle-timeout-secs", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    Daemon daemon_;
    std::optional<wire::DaemonDiscovery> record_;
};

// The result of a request that must succeed.
inline asio::awaitable<json::Value> ok(std::shared_ptr<DaemonClient> client, std::string method,
                                       std::string params) {
    auto reply = co_await client->request(method, parse_json(params));
    if (!reply) throw std::runtime_error(method + " failed: " + reply.error().message());
    co_return std::move(reply).value();
}

// The error of a request that must fail.
inline asio::awaitable<ClientError> refused(std::shared_ptr<DaemonClient> client,
                                            std::string method, std::string params) {
    auto reply = co_await client->request(method, parse_json(params));
    if (reply) throw std::runtime_error(method + " succeeded: " + json::to_text(*reply));
    co_return std::move(reply).error();
}

// The error object as the daemon sent it: {"code","message","data"?}.
inline std::string error_text(const ClientError& error) {
    std::string text = "{\"code\":" + std::to_string(error.code) +
                       ",\"message\":" + json::to_text(json::Value(error.rpc_message));
    if (error.data) text += ",\"data\":" + json::to_text(*error.data);
    return text + "}";
}

inline asio::awaitable<std::string> create_session(std::shared_ptr<DaemonClient> client,
                                                   std::string params = "{\"cwd\":\"/tmp\"}") {
    json::Value created = co_await ok(client, "kavrel/session/create", std::move(params));
    co_return created.find("session_id")->as_string();
}

// The next event of the stream; throws when the stream ends.
inline asio::awaitable<wire::EventEnvelope> next_event(SessionEventStream& stream) {
    std::optional<wire::EventEnvelope> envelope = co_await stream.recv();
    if (!envelope) throw std::runtime_error("the session's event stream ended");
    co_return std::move(*envelope);
}

// Events up to and including the first of type `last`.
inline asio::awaitable<std::vector<wire::EventEnvelope>> events_through(SessionEventStream& stream,
                                                                        std::string_view last) {
    std::vector<wire::EventEnvelope> events;
    for (;;) {
        events.push_back(co_await next_event(stream));
        if (wire::event_type(events.back().event) == last) co_return events;
    }
}

// Waits for the next event of that type, skipping others.
inline asio::awaitable<wire::EventEnvelope> next_of_type(SessionEventStream& stream,
                                                         std::string_view type) {
    for (;;) {
        wire::EventEnvelope envelope = co_await next_event(stream);
        if (wire::event_type(envelope.event) == type) co_return envelope;
    }
}

inline std::vector<std::string> types_of(const std::vector<wire::EventEnvelope>& events) {
    std::vector<std::string> types;
    for (const wire::EventEnvelope& e : events) types.emplace_back(wire::event_type(e.event));
    return types;
}

// Subscribes to the session's events, then attaches with what the client knows.
inline asio::awaitable<json::Value> attach(std::shared_ptr<DaemonClient> client,
                                           SessionEventStream& stream, std::string session_id,
                                           std::string extra = "") {
    stream = co_await client->subscribe_session(session_id);
    co_return co_await ok(client, "kavrel/daemon/attach",
                          "{\"session_id\":\"" + session_id + "\"" + extra + "}");
}

// The event of that kind in the envelope; another kind fails the test with its name.
template <class Event>
const Event& as(const wire::EventEnvelope& envelope) {
    const Event* event = std::get_if<Event>(&envelope.event);
    if (!event)
        throw std::runtime_error("unexpected event " +
                                 std::string(wire::event_type(envelope.event)));
    return *event;
}

inline std::string prompt_params(const std::string& session_id, const std::string& text) {
    return "{\"session_id\":\"" + session_id + "\",\"text\":" + json::to_text(json::Value(text)) +
           ",\"attachments\":[]}";
}

// A request that runs while the test body goes on (a prompt waits for its whole turn).
inline asio::awaitable<runtime::TaskHandle<json::Value>> start(std::shared_ptr<DaemonClient> client,
                                                               std::string method,
                                                               std::string params) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return runtime::spawn_task(executor, ok(client, std::move(method), std::move(params)),
                                  "request");
}

template <class T>
asio::awaitable<T> finished(runtime::TaskHandle<T>& task) {
    auto joined = co_await task.join();
    if (!joined) throw std::runtime_error("the request task did not finish");
    co_return std::move(joined).value();
}

}  // namespace kavrel::daemon::testing
