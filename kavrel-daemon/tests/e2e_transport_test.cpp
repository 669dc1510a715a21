// The real kavrel-daemon spoken to as its clients speak to it: the desktop program's
// DaemonClient and raw lines over the pipe, text messages over the WebSocket. What each
// refusal says, where a connection goes on after it, the limits of a remote connection, and
// many requests in flight on one connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/daemon_client.h"
#include "daemon_process.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "request_ids.h"
#include "runtime/task.h"
#include "support/coroutines.h"
#include "transport/admission.h"
#include "wire/discovery.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
using client::ClientError;
using client::DaemonClient;
using client::OpenOptions;
using testing::Daemon;
using testing::RawSocket;

std::string request_text(const std::string& id, const std::string& method,
                         const std::string& params = "") {
    std::string text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
    if (!params.empty()) text += ",\"params\":" + params;
    return text + "}";
}

json::Value parse_value(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? std::move(*value) : json::Value();
}

// One reply, reduced to what the refusal tables compare.
struct Answer {
    std::string id;     // as JSON text
    std::int64_t code;  // 0 for a success
    std::string message;
    std::string reason;  // "" when the error has no data
    bool has_data = false;
    std::string result;  // as JSON text
};

Answer answer_of(const std::string& text) {
    const json::Value reply = parse_value(text);
    Answer answer{};
    if (const json::Value* id = reply.find("id")) answer.id = json::to_text(*id);
    if (const json::Value* result = reply.find("result")) answer.result = json::to_text(*result);
    if (const json::Value* error = reply.find("error")) {
        answer.code = error->find("code")->as_i64();
        answer.message = error->find("message")->as_string();
        if (const json::Value* data = error->find("data")) {
            answer.has_data = true;
            if (const json::Value* reason = data->find("reason"))
                answer.reason = reason->as_string();
        }
    }
    return answer;
}

// Session-list changes reach every authenticated connection between the replies.
bool is_notification(const std::string& text) {
    return parse_value(text).find("method") != nullptr;
}

// A refusal as the tables write it: code, message (or its start) and machine reason.
struct Expected {
    std::int64_t code = 0;
    std::string message;
    bool message_is_prefix = false;
    std::string reason;
};

void expect_answer(const Answer& got, const Expected& want, const std::string& why) {
    EXPECT_EQ(got.code, want.code) << why << ": " << got.message << got.result;
    if (want.code == 0) {
        EXPECT_FALSE(got.result.empty()) << why;
        return;
    }
    if (want.message_is_prefix) {
        EXPECT_EQ(got.message.rfind(want.message, 0), 0u) << why << ": " << got.message;
        EXPECT_GT(got.message.size(), want.message.size()) << why << ": the reader's text follows";
    } else {
        EXPECT_EQ(got.message, want.message) << why;
    }
    EXPECT_EQ(got.reason, want.reason) << why;
    EXPECT_EQ(got.has_data, !want.reason.empty()) << why << ": data only with a reason";
}

const Expected kOk{};
const Expected kHandshakeFirst{
    -32001, "must complete kavrel/daemon/handshake with valid daemon.token", false, "unauthorized"};
const Expected kInvalidToken{-32001, "invalid daemon token", false, "unauthorized"};
const Expected kNotJsonRpc{-32700, "invalid JSON-RPC: ", true, ""};
const Expected kAlwaysApproveOff{
    -32060,
    "a remote client may not turn on always-approve (the daemon's [daemon] "
    "remote_always_approve is off)",
    false, "remote_client_forbidden"};

Expected remote_may_not_call(const std::string& method) {
    return {-32060, "a remote client may not call " + method, false, "remote_client_forbidden"};
}

// A WebSocket connection past its upgrade: one request per text message.
class WebSocketClient {
  public:
    static std::optional<WebSocketClient> open(Daemon& daemon, std::uint16_t port) {
        auto socket = RawSocket::connect_tcp(port);
        if (!socket) return std::nullopt;
        if (!socket->send_all(testing::upgrade_request(
                {"Host: 127.0.0.1", "Authorization: Bearer " + daemon.token()})))
            return std::nullopt;
        auto response = socket->read_http_response();
        if (!response || response->first.find(" 101 ") == std::string::npos) return std::nullopt;
        return WebSocketClient(std::move(*socket));
    }

    bool send(const std::string& text) {
        return socket_.send_all(testing::client_frame(0x1, text));
    }

    std::optional<std::string> receive() {
        for (;;) {
            auto frame = testing::read_server_frame(socket_);
            if (!frame) return std::nullopt;
            if (frame->first == 0x1) return frame->second;
        }
    }

    // The reply to `text` as it came, the notifications before it passed over; "" when none.
    std::string reply(const std::string& text) {
        EXPECT_TRUE(send(text));
        for (;;) {
            auto message = receive();
            EXPECT_TRUE(message.has_value()) << "no reply to " << text;
            if (!message) return {};
            if (!is_notification(*message)) return *message;
        }
    }

    Answer call(const std::string& text) {
        const std::string got = reply(text);
        return got.empty() ? Answer{} : answer_of(got);
    }

    RawSocket& socket() { return socket_; }

  private:
    explicit WebSocketClient(RawSocket socket) : socket_(std::move(socket)) {}
    RawSocket socket_;
};

// The reply to `text` as it came, the notifications before it passed over; "" when none.
std::string pipe_reply(RawSocket& socket, const std::string& text) {
    EXPECT_TRUE(socket.send_all(text + "\n"));
    for (;;) {
        auto line = socket.read_line();
        EXPECT_TRUE(line.has_value()) << "no reply to " << text;
        if (!line) return {};
        if (!is_notification(*line)) return *line;
    }
}

Answer pipe_call(RawSocket& socket, const std::string& text) {
    const std::string reply = pipe_reply(socket, text);
    return reply.empty() ? Answer{} : answer_of(reply);
}

// Requests with this id for each writer of a reply on a new connection: the refusal before
// the handshake, the handshake, a status (written in the reader, or for a remote client after
// its limits), a method that is not served (answered from a task of its own).
std::vector<std::string> calls_with_id(const std::string& id, const std::string& token,
                                       const std::string& scope) {
    return {request_text(id, "kavrel/daemon/status"), testing::handshake_request(token, id, scope),
            request_text(id, "kavrel/daemon/status"), request_text(id, "kavrel/no/such")};
}

// The desktop program's client, opened with the daemon's own token; null when that fails.
asio::awaitable<std::shared_ptr<DaemonClient>> open_client(const wire::DaemonDiscovery& record,
                                                           const std::string& token) {
    auto opened = co_await DaemonClient::open(OpenOptions::from_discovery(record, token, "e2e"));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    co_return opened.ok() ? *opened : nullptr;
}

// ---- Pipe: refusals and where the connection goes on ----

TEST(E2ePipe, EachRefusalHasItsTextAndTheConnectionGoesOn) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

    struct Step {
        std::string why;
        std::string line;
        std::string id;  // the reply's id as JSON text
        Expected expected;
    };
    const Step steps[] = {
        {"status before the handshake", request_text("1", "kavrel/daemon/status"), "1",
         kHandshakeFirst},
        {"a line cut short", R"({"jsonrpc":"2.0","id":2,"method":)", "null", kNotJsonRpc},
        {"an empty object", "{}", "null", kNotJsonRpc},
        {"a notification", R"({"jsonrpc":"2.0","method":"kavrel/daemon/status"})", "null",
         kNotJsonRpc},
        {"a handshake with one token digit changed", testing::handshake_request(wrong, "5"), "5",
         kInvalidToken},
        {"a handshake without its names",
         request_text("6", "kavrel/daemon/handshake", R"({"token":")" + token + "\"}"),
         "6",
         {-32602, "bad handshake: ", true, ""}},
        {"still not authenticated", request_text("7", "kavrel/daemon/status"), "7",
         kHandshakeFirst},
        {"the token with a line feed and blanks", testing::handshake_request(token + "\\n  ", "8"),
         "8", kOk},
        {"a wrong token later", testing::handshake_request(wrong, "9"), "9", kInvalidToken},
        {"still authenticated", request_text("\"ten\"", "kavrel/daemon/status"), "\"ten\"", kOk},
        {"a method in other letter case",
         request_text("11", "kavrel/daemon/Status"),
         "11",
         {-32601, "method not found: kavrel/daemon/Status", false, ""}},
        {"a method with a trailing blank",
         request_text("12", "kavrel/daemon/status "),
         "12",
         {-32601, "method not found: kavrel/daemon/status ", false, ""}},
        {"attach params of the wrong kind",
         request_text("13", "kavrel/daemon/attach", R"({"session_id":7})"),
         "13",
         {-32602, "invalid params: ", true, ""}},
        {"detach without its member",
         request_text("14", "kavrel/daemon/detach", "{}"),
         "14",
         {-32602, "missing string parameter 'session_id'", false, ""}},
        {"set_model with only the session",
         request_text("15", "kavrel/session/set_model", R"({"session_id":"s"})"),
         "15",
         {-32602, "missing string parameter 'model'", false, ""}},
        {"a local handshake again", testing::handshake_request(token, "16", "local"), "16", kOk},
        {"the connection still serves", request_text("17", "kavrel/daemon/status"), "17", kOk},
    };
    auto socket = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(socket.has_value());
    for (const Step& step : steps) {
        const Answer answer = pipe_call(*socket, step.line);
        EXPECT_EQ(answer.id, step.id) << step.why;
        expect_answer(answer, step.expected, step.why);
    }
    EXPECT_FALSE(daemon.process().has_exited());
}

TEST(E2ePipe, EveryReplyCarriesTheIdAsTheClientWroteIt) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    for (const testing::WrittenId& id : testing::kWrittenIds) {
        auto socket = RawSocket::connect_pipe(record->ipc_endpoint);
        ASSERT_TRUE(socket.has_value());
        for (const std::string& line : calls_with_id(id.written, daemon.token(), "")) {
            const std::string reply = pipe_reply(*socket, line);
            EXPECT_TRUE(testing::replies_with_id(reply, id.echoed)) << line << "\n -> " << reply;
        }
    }
}

// A session whose turns run back to back on a connection of its own, from its making until
// this goes.
class TurnsRunning {
  public:
    TurnsRunning(const std::string& endpoint, const std::string& token) {
        auto socket = RawSocket::connect_pipe(endpoint);
        if (!socket || pipe_call(*socket, testing::handshake_request(token)).code != 0) return;
        const Answer created =
            pipe_call(*socket, request_text("2", "kavrel/session/create", R"({"cwd":"/tmp"})"));
        if (created.code != 0) return;
        session_id_ = parse_value(created.result).find("session_id")->as_string();
        driver_.emplace(std::move(*socket));
        thread_ = std::thread([this] {
            for (int id = 100; !stop_; ++id) {
                const Answer done = pipe_call(
                    *driver_,
                    request_text(std::to_string(id), "kavrel/session/prompt",
                                 R"({"session_id":")" + session_id_ + R"(","text":"hi"})"));
                if (done.code != 0) break;
            }
        });
    }
    TurnsRunning(const TurnsRunning&) = delete;
    TurnsRunning& operator=(const TurnsRunning&) = delete;
    ~TurnsRunning() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Empty when the session could not be made.
    const std::string& session_id() const { return session_id_; }

  private:
    std::optional<RawSocket> driver_;
    std::string session_id_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A client that shows a session's events only after its attach reply must see every event
// after the reply's last one: no event may overtake the reply. Turns run back to back on
// another connection while fresh connections attach.
TEST(E2ePipe, AnAttachReplyComesBeforeEveryEventPushedAfterIt) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    auto open = [&] {
        auto socket = RawSocket::connect_pipe(record->ipc_endpoint);
        EXPECT_TRUE(socket.has_value());
        if (socket) {
            EXPECT_EQ(pipe_call(*socket, testing::handshake_request(token)).code, 0);
        }
        return socket;
    };
    const TurnsRunning turns(record->ipc_endpoint, token);
    const std::string& session_id = turns.session_id();
    ASSERT_FALSE(session_id.empty());
    int overtaken = 0;
    for (int round = 0; round < 40; ++round) {
        auto client = open();
        if (!client) break;
        const std::string attach =
            request_text("3", "kavrel/daemon/attach", R"({"session_id":")" + session_id + R"("})");
        ASSERT_TRUE(client->send_all(attach + "\n"));
        std::optional<std::uint64_t> last_given;  // the reply's last seq
        int events_after = 0;
        while (events_after < 10) {
            auto line = client->read_line();
            ASSERT_TRUE(line.has_value());
            const json::Value message = parse_value(*line);
            const json::Value* method = message.find("method");
            if (!method) {
                const json::Value& reply = *message.find("result");
                const json::Value* replayed = reply.find("events");
                if (reply.find("gap")->as_bool()) {
                    last_given = reply.find("snapshot_seq")->as_u64();
                } else {
                    ASSERT_TRUE(replayed && !replayed->as_array().empty()) << *line;
                    last_given = replayed->as_array().back().find("seq")->as_u64();
                }
                continue;
            }
            if (method->as_string() != "kavrel/daemon/event") continue;
            const std::uint64_t seq = message.find("params")->find("seq")->as_u64();
            if (!last_given) {
                ++overtaken;
                continue;
            }
            ASSERT_EQ(seq, *last_given + 1) << "round " << round;
            last_given = seq;
            ++events_after;
        }
    }
    EXPECT_EQ(overtaken, 0) << "events arrived before their attach reply";
}

// A long stream of requests on one connection, replies read either only once everything is
// sent (the socket fills, and what a write leaves must reach the writer) or while sending, with
// a session the client is attached to streaming events into the same connection (what a write
// leaves must go out ahead of the events pushed meanwhile). Every line arrives whole, every
// request gets exactly one reply, and the events keep their order.
TEST(E2ePipe, AStreamOfRequestsGetsEveryReplyWholeAndOnce) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    const TurnsRunning turns(record->ipc_endpoint, token);
    const std::string& session_id = turns.session_id();
    ASSERT_FALSE(session_id.empty());

    // Statuses only (answered as the reader reads, their replies written at once while the
    // writer waits), then among requests that run as tasks of their own.
    constexpr int kRequests = 30000;
    auto is_status = [](int at) { return at < kRequests / 2 || (at % 10 != 0 && at % 7 != 0); };
    std::string stream;
    for (int at = 0; at < kRequests; ++at) {
        const std::string id = std::to_string(1000 + at);
        if (is_status(at)) {
            stream += request_text(id, "kavrel/daemon/status");
        } else if (at % 10 == 0) {
            stream += request_text(id, "kavrel/daemon/detach", R"({"session_id":"elsewhere"})");
        } else {
            stream += request_text(id, "kavrel/daemon/no_such_method");
        }
        stream += '\n';
    }

    const struct {
        const char* why;
        bool attached;
        bool read_while_sending;
    } cases[] = {
        {"read only once all is sent", false, false},
        {"read while sending, amid events", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto client = RawSocket::connect_pipe(record->ipc_endpoint);
        ASSERT_TRUE(client.has_value());
        ASSERT_EQ(pipe_call(*client, testing::handshake_request(token)).code, 0);
        if (c.attached) {
            const std::string attach = request_text("3", "kavrel/daemon/attach",
                                                    R"({"session_id":")" + session_id + "\"}");
            ASSERT_EQ(pipe_call(*client, attach).code, 0);
        }
        std::thread sender;
        if (c.read_while_sending) {
            sender = std::thread([&] { EXPECT_TRUE(client->send_all(stream)); });
        } else {
            ASSERT_TRUE(client->send_all(stream));
        }
        std::vector<int> replies(kRequests, 0);
        int replied = 0;
        std::uint64_t last_seq = 0;
        std::string fault;
        while (replied < kRequests && fault.empty()) {
            auto line = client->read_line();
            if (!line) {
                fault = std::to_string(replied) + " replies came";
                break;
            }
            auto message = json::parse(*line);
            if (!message.ok()) {
                fault = "a torn line: " + line->substr(0, 120);
                break;
            }
            if (const json::Value* method = message->find("method")) {
                if (method->as_string() != "kavrel/daemon/event") continue;
                const std::uint64_t seq = message->find("params")->find("seq")->as_u64();
                if (seq <= last_seq) fault = "event " + std::to_string(seq) + " out of order";
                last_seq = seq;
                continue;
            }
            const json::Value* id = message->find("id");
            if (!id || id->kind() != json::Kind::unsigned_int || id->as_u64() < 1000 ||
                id->as_u64() >= 1000 + kRequests) {
                fault = "a reply to no request: " + *line;
                break;
            }
            const int at = static_cast<int>(id->as_u64() - 1000);
            const bool succeeds = is_status(at) || at % 10 == 0;
            if ((message->find("result") != nullptr) != succeeds) fault = "wrong reply: " + *line;
            ++replies[at];
            ++replied;
        }
        if (sender.joinable()) sender.join();
        EXPECT_EQ(fault, "");
        EXPECT_EQ(std::count(replies.begin(), replies.end(), 1), kRequests) << "a reply twice";
        if (c.attached) {
            EXPECT_GT(last_seq, 0u) << "no event came among the replies";
        }
    }
}

// A client that attaches and then stops reading holds its session's large events only up to a
// byte bound, not 4096 of them whatever their size: once it reads again it sees a gap in the
// sequence numbers, the events after it in order, and nothing lost at the end.
TEST(E2ePipe, AClientThatStopsReadingLagsOnceItsEventsWeighTooMuch) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    auto driver = RawSocket::connect_pipe(record->ipc_endpoint);
    auto idle = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(driver && idle);
    ASSERT_EQ(pipe_call(*driver, testing::handshake_request(token)).code, 0);
    ASSERT_EQ(pipe_call(*idle, testing::handshake_request(token)).code, 0);
    const Answer created =
        pipe_call(*driver, request_text("2", "kavrel/session/create", R"({"cwd":"/tmp"})"));
    ASSERT_EQ(created.code, 0) << created.message;
    const std::string session_id = parse_value(created.result).find("session_id")->as_string();
    const Answer attached = pipe_call(
        *idle,
        request_text("3", "kavrel/daemon/attach", R"({"session_id":")" + session_id + "\"}"));
    ASSERT_EQ(attached.code, 0) << attached.message;

    // Far fewer events than the broadcast's count, far more bytes than it may hold.
    const std::string big(1 << 20, 'p');
    constexpr int kTurns = 30;
    for (int i = 0; i < kTurns; ++i) {
        const Answer done = pipe_call(
            *driver,
            request_text(std::to_string(100 + i), "kavrel/session/prompt",
                         R"({"session_id":")" + session_id + R"(","text":")" + big + "\"}"));
        ASSERT_EQ(done.code, 0) << done.message;
    }
    const Answer now = pipe_call(*driver, request_text("4", "kavrel/daemon/attach",
                                                       R"({"session_id":")" + session_id + "\"}"));
    ASSERT_EQ(now.code, 0) << now.message;
    const std::uint64_t last = parse_value(now.result).find("snapshot_seq")->as_u64();

    std::vector<std::uint64_t> seqs;
    while (seqs.empty() || seqs.back() < last) {
        auto line = idle->read_line();
        ASSERT_TRUE(line.has_value()) << "the events stopped at " << seqs.back();
        const json::Value message = parse_value(*line);
        const json::Value* method = message.find("method");
        if (!method || method->as_string() != "kavrel/daemon/event") continue;
        seqs.push_back(message.find("params")->find("seq")->as_u64());
    }
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        ASSERT_GT(seqs[i], seqs[i - 1]);
        if (seqs[i] != seqs[i - 1] + 1) ++gaps;
    }
    EXPECT_GE(gaps, 1u) << seqs.size() << " of " << last << " events arrived";
    EXPECT_EQ(seqs.back(), last);
}

// Clients that pipeline session lookups, 32 in flight each, until they are let go.
class LookupClients {
  public:
    LookupClients(int count, const std::string& endpoint, const std::string& token) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, endpoint, token] {
                auto client = RawSocket::connect_pipe(endpoint);
                if (!client || pipe_call(*client, testing::handshake_request(token)).code != 0)
                    return;
                const std::string lookup =
                    request_text("9", "kavrel/daemon/attach", R"({"session_id":"nobody"})") + "\n";
                std::string window;
                for (int n = 0; n < 32; ++n) window += lookup;
                if (!client->send_all(window)) return;
                // A reply in, the next lookup out.
                while (!stop_ && client->read_line() && client->send_all(lookup)) ++lookups_;
            });
        }
    }
    LookupClients(const LookupClients&) = delete;
    LookupClients& operator=(const LookupClients&) = delete;
    ~LookupClients() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

    std::uint64_t lookups() const { return lookups_.load(); }

  private:
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> lookups_ = 0;
    std::vector<std::thread> threads_;
};

// Eight clients that pipeline session lookups keep the registry's lock queued for. A status
// is answered all the same, and so is the detach read after it on the same connection, and a
// drain on a connection of its own.
TEST(E2ePipe, AStatusIsAnsweredWhileOtherClientsKeepTheRegistryBusy) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    const LookupClients lookers(8, record->ipc_endpoint, token);
    ASSERT_TRUE(testing::eventually([&] { return lookers.lookups() > 10'000; }));

    auto client = RawSocket::connect_pipe(record->ipc_endpoint);
    auto drainer = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(client && drainer);
    ASSERT_EQ(pipe_call(*client, testing::handshake_request(token)).code, 0);
    ASSERT_EQ(pipe_call(*drainer, testing::handshake_request(token)).code, 0);
    ASSERT_TRUE(client->send_all(
        request_text("2", "kavrel/daemon/status") + "\n" +
        request_text("3", "kavrel/daemon/detach", R"({"session_id":"nobody"})") + "\n"));
    std::map<std::string, Answer> answers;
    while (answers.size() < 2) {
        auto line = client->read_line();
        ASSERT_TRUE(line.has_value()) << "replies so far: " << answers.size();
        if (is_notification(*line)) continue;
        Answer answer = answer_of(*line);
        answers[answer.id] = answer;
    }
    // Drained at once, and the daemon stops soon after: the last step.
    const Answer drained =
        pipe_call(*drainer, request_text("4", "kavrel/daemon/drain_and_restart"));

    EXPECT_EQ(answers["2"].code, 0) << answers["2"].message;
    EXPECT_NE(answers["2"].result.find(R"("attached_clients":10,)"), std::string::npos)
        << answers["2"].result;
    EXPECT_EQ(answers["3"].result, R"({"detached":true,"session_id":"nobody"})");
    EXPECT_EQ(drained.code, 0) << drained.message;
    EXPECT_EQ(drained.result.rfind(R"({"drained":true,"active_turns":0,"pending_approvals":0,)", 0),
              0u)
        << drained.result;
}

// ---- The desktop program's client ----

TEST(E2eClient, OpensOverThePipeAndGetsTheDaemonsAnswersAndRefusals) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();

    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        std::string wrong = token;
        wrong.back() = wrong.back() == '0' ? '1' : '0';
        auto refused =
            co_await DaemonClient::open(OpenOptions::from_discovery(*record, wrong, "e2e"));
        EXPECT_FALSE(refused.ok());
        if (!refused.ok()) {
            const ClientError& error = refused.error();
            EXPECT_EQ(error.kind, ClientError::Kind::Rpc);
            EXPECT_EQ(error.code, -32001);
            EXPECT_EQ(error.rpc_message, "invalid daemon token");
            EXPECT_EQ(error.data ? json::to_text(*error.data) : "", R"({"reason":"unauthorized"})");
        }

        std::shared_ptr<DaemonClient> daemon_client = co_await open_client(*record, token);
        if (!daemon_client) co_return;
        const wire::HandshakeResponse& hello = daemon_client->handshake();
        EXPECT_EQ(hello.daemon_epoch, record->daemon_epoch);
        EXPECT_EQ(hello.daemon_version, "1.7.0");
        EXPECT_TRUE(hello.compatible);
        EXPECT_EQ(hello.engine_default, "python");
        EXPECT_EQ(hello.client_scope, "local");

        // The refused connection stops counting once the daemon has seen it end.
        const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
        for (;;) {
            auto status = co_await daemon_client->request("kavrel/daemon/status", json::Value());
            EXPECT_TRUE(status.ok());
            if (!status.ok()) break;
            EXPECT_EQ(status->find("daemon_epoch")->as_string(), record->daemon_epoch);
            EXPECT_EQ(status->find("pid")->as_u64(),
                      static_cast<std::uint64_t>(daemon.process().pid()));
            EXPECT_EQ(status->find("session_count")->as_u64(), 0u);
            const std::uint64_t attached = status->find("attached_clients")->as_u64();
            if (attached == 1u || std::chrono::steady_clock::now() > deadline) {
                EXPECT_EQ(attached, 1u);
                break;
            }
            co_await kavrel::testing::sleep_for(std::chrono::milliseconds(10));
        }

        struct Refusal {
            std::string method;
            std::string params;
            std::int32_t code;
            std::string message;
        };
        const std::vector<Refusal> refusals = {
            {"kavrel/daemon/nope", "null", -32601, "method not found: kavrel/daemon/nope"},
            {"kavrel/daemon/detach", "[\"s\"]", -32602, "missing string parameter 'session_id'"},
            {"kavrel/session/set_thinking_level", R"({"level":"high"})", -32602,
             "missing string parameter 'session_id'"},
        };
        for (const Refusal& r : refusals) {
            auto reply = co_await daemon_client->request(r.method, parse_value(r.params));
            EXPECT_FALSE(reply.ok()) << r.method;
            if (reply.ok()) continue;
            EXPECT_EQ(reply.error().kind, ClientError::Kind::Rpc) << r.method;
            EXPECT_EQ(reply.error().code, r.code) << r.method;
            EXPECT_EQ(reply.error().rpc_message, r.message) << r.method;
            EXPECT_FALSE(reply.error().data.has_value()) << r.method;
        }
        auto after = co_await daemon_client->request("kavrel/daemon/status", json::Value());
        EXPECT_TRUE(after.ok()) << "the connection goes on after refusals";
    }());
}

// Each task sends its requests one after another; all tasks share one connection, so many
// requests are in flight at once and their replies come back in completion order.
asio::awaitable<int> send_echoing_requests(std::shared_ptr<DaemonClient> daemon_client, int task,
                                           int count) {
    int matched = 0;
    for (int i = 0; i < count; ++i) {
        const std::string tag = std::to_string(task) + "-" + std::to_string(i);
        if (i % 2 == 0) {
            json::Object params;
            params.append_new("session_id", json::Value("s-" + tag));
            auto reply = co_await daemon_client->request("kavrel/daemon/detach",
                                                         json::Value(std::move(params)));
            if (reply.ok() &&
                json::to_text(*reply) == R"({"detached":true,"session_id":"s-)" + tag + "\"}")
                ++matched;
        } else {
            auto reply = co_await daemon_client->request("kavrel/x/" + tag, json::Value());
            if (!reply.ok() && reply.error().rpc_message == "method not found: kavrel/x/" + tag)
                ++matched;
        }
    }
    co_return matched;
}

TEST(E2eClient, ManyRequestsInFlightOnOneConnectionEachGetTheirOwnReply) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    constexpr int kTasks = 16;
    constexpr int kPerTask = 64;

    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        std::shared_ptr<DaemonClient> daemon_client = co_await open_client(*record, token);
        if (!daemon_client) co_return;
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        std::vector<runtime::TaskHandle<int>> tasks;
        for (int task = 0; task < kTasks; ++task) {
            tasks.push_back(runtime::spawn_task(
                executor, send_echoing_requests(daemon_client, task, kPerTask), "e2e-requests"));
        }
        int matched = 0;
        for (runtime::TaskHandle<int>& task : tasks) {
            auto result = co_await task.join();
            EXPECT_TRUE(result.ok());
            if (result.ok()) matched += *result;
        }
        EXPECT_EQ(matched, kTasks * kPerTask);
    }());
}

asio::awaitable<Result<json::Value, ClientError>> call(std::shared_ptr<DaemonClient> daemon_client,
                                                       std::string method, std::string params) {
    auto parsed = json::parse(params);
    EXPECT_TRUE(parsed.ok()) << params;
    co_return co_await daemon_client->request(std::move(method), std::move(*parsed));
}

std::string result_text(const Result<json::Value, ClientError>& reply) {
    return reply.ok() ? json::to_text(*reply) : "error: " + reply.error().message();
}

TEST(E2eClient, AHeldPromptLetsLaterRequestsPassAndHoldsBackAnUnforcedDrain) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();
    testing::TempDir project;

    kavrel::testing::run_bounded([&]() -> asio::awaitable<void> {
        std::shared_ptr<DaemonClient> daemon_client = co_await open_client(*record, token);
        if (!daemon_client) co_return;
        auto created = co_await call(daemon_client, "kavrel/session/create",
                                     R"({"cwd":")" + project.path().string() + "\"}");
        EXPECT_TRUE(created.ok()) << result_text(created);
        if (!created.ok()) co_return;
        const std::string session_id = created->find("session_id")->as_string();
        const std::string session_json = json::to_text(json::Value(session_id));

        // The mock engine keeps a "/hold" turn open until it is cancelled.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        runtime::TaskHandle<Result<json::Value, ClientError>> prompt =
            runtime::spawn_task(executor,
                                call(daemon_client, "kavrel/session/prompt",
                                     R"({"session_id":)" + session_json + R"(,"text":"/hold"})"),
                                "e2e-prompt");

        // Requests sent after the prompt are answered while it still waits.
        const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
        for (;;) {
            auto status = co_await call(daemon_client, "kavrel/daemon/status", "null");
            EXPECT_TRUE(status.ok()) << result_text(status);
            if (!status.ok()) co_return;
            if (status->find("active_turns")->as_u64() == 1u) break;
            EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the turn never started";
            if (std::chrono::steady_clock::now() > deadline) co_return;
            co_await kavrel::testing::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(prompt.is_finished());

        auto refused = co_await call(daemon_client, "kavrel/daemon/drain_and_restart", "{}");
        EXPECT_EQ(result_text(refused),
                  R"({"drained":false,"active_turns":1,"pending_approvals":0,"daemon_epoch":")" +
                      record->daemon_epoch + "\"}");

        auto cancelled = co_await call(daemon_client, "kavrel/session/cancel",
                                       R"({"session_id":)" + session_json + "}");
        EXPECT_EQ(result_text(cancelled), R"({"cancelled":true})");
        auto finished = co_await prompt.join();
        EXPECT_TRUE(finished.ok());
        if (finished.ok()) {
            EXPECT_EQ(result_text(*finished),
                      R"({"session_id":)" + session_json + R"(,"stop_reason":"cancelled"})");
        }
        EXPECT_FALSE(daemon.process().has_exited()) << "the refused drain stopped nothing";
    }());
}

// ---- WebSocket: a remote connection ----

TEST(E2eWebSocket, ARemoteConnectionIsHeldToItsListInEveryParamsForm) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    auto ws = WebSocketClient::open(daemon, record->ws_port);
    ASSERT_TRUE(ws.has_value());
    const std::string token = daemon.token();

    const Answer hello = ws->call(testing::handshake_request(token, "1", "remote"));
    ASSERT_EQ(hello.code, 0) << hello.message;
    EXPECT_NE(hello.result.find(R"("client_scope":"remote")"), std::string::npos) << hello.result;

    // A mode that passes the limit reaches the dispatcher, whose answer is anything but -32060.
    const std::int64_t kPassed = 1;
    struct Case {
        std::string why;
        std::string method;
        std::string params;
        Expected expected;  // code kPassed: not refused by the remote limits
    };
    const Case cases[] = {
        {"status is on the list", "kavrel/daemon/status", "", kOk},
        {"workspaces are not", "kavrel/workspace/list", "{}",
         remote_may_not_call("kavrel/workspace/list")},
        {"drain is not", "kavrel/daemon/drain_and_restart", R"({"force":true})",
         remote_may_not_call("kavrel/daemon/drain_and_restart")},
        {"configuration is not", "kavrel/config/get", "{}",
         remote_may_not_call("kavrel/config/get")},
        {"session close is not", "kavrel/session/close", R"({"session_id":"s"})",
         remote_may_not_call("kavrel/session/close")},
        {"an unknown method is refused, not looked up", "kavrel/no/such", "",
         remote_may_not_call("kavrel/no/such")},
        {"create, object form", "kavrel/session/create",
         R"({"cwd":"/nonexistent-e2e","permission_mode":"always-approve"})", kAlwaysApproveOff},
        {"create, array form", "kavrel/session/create",
         R"(["/nonexistent-e2e",null,null,"always-approve"])", kAlwaysApproveOff},
        {"create, array form in capitals with blanks", "kavrel/session/create",
         R"(["/nonexistent-e2e","s","mock"," Always-Approve\n"])", kAlwaysApproveOff},
        {"load, object form", "kavrel/session/load",
         R"({"session_id":"s","permission_mode":"ALWAYS-APPROVE"})", kAlwaysApproveOff},
        {"load, array form", "kavrel/session/load", R"(["s",null,"always-approve"])",
         kAlwaysApproveOff},
        {"set_permission_mode", "kavrel/session/set_permission_mode",
         R"({"session_id":"s","mode":"always-approve "})", kAlwaysApproveOff},
        {"create, array form asking",
         "kavrel/session/create",
         R"(["/nonexistent-e2e",null,null,"ask"])",
         {kPassed}},
        {"load, array form auto", "kavrel/session/load", R"(["s",null,"auto"])", {kPassed}},
    };
    int id = 100;
    for (const Case& c : cases) {
        const Answer answer = ws->call(request_text(std::to_string(++id), c.method, c.params));
        EXPECT_EQ(answer.id, std::to_string(id)) << c.why;
        if (c.expected.code == kPassed) {
            EXPECT_NE(answer.code, -32060) << c.why << ": " << answer.message;
        } else {
            expect_answer(answer, c.expected, c.why);
        }
    }

    // A remote connection stays remote; the refusal leaves it as it was.
    expect_answer(ws->call(testing::handshake_request(token, "2")),
                  {-32060, "a remote connection stays remote", false, "remote_client_forbidden"},
                  "local handshake on a remote connection");
    expect_answer(ws->call(request_text("3", "kavrel/workspace/list", "{}")),
                  remote_may_not_call("kavrel/workspace/list"), "still remote");

    // The setting is read afresh for every request: once on, the array form passes too.
    testing::write_text(daemon.home() / "agent.toml", "[daemon]\nremote_always_approve = true\n");
    for (const std::string params :
         {R"(["/nonexistent-e2e",null,null,"always-approve"])",
          R"({"cwd":"/nonexistent-e2e","permission_mode":"always-approve"})"}) {
        const Answer answer = ws->call(request_text("4", "kavrel/session/create", params));
        EXPECT_NE(answer.code, -32060) << params << ": " << answer.message;
    }

    // The refused drain did nothing: the daemon still serves a new connection.
    EXPECT_FALSE(daemon.process().has_exited());
    auto pipe = RawSocket::connect_pipe(record->ipc_endpoint);
    ASSERT_TRUE(pipe.has_value());
    expect_answer(pipe_call(*pipe, testing::handshake_request(token, "1")), kOk,
                  "a local client after the remote one");
}

TEST(E2eWebSocket, EveryReplyCarriesTheIdAsTheClientWroteIt) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    for (const char* scope : {"local", "remote"}) {
        for (const testing::WrittenId& id : testing::kWrittenIds) {
            auto ws = WebSocketClient::open(daemon, record->ws_port);
            ASSERT_TRUE(ws.has_value());
            for (const std::string& text : calls_with_id(id.written, daemon.token(), scope)) {
                const std::string reply = ws->reply(text);
                EXPECT_TRUE(testing::replies_with_id(reply, id.echoed))
                    << scope << ": " << text << "\n -> " << reply;
            }
        }
    }
}

// Over the WebSocket every message is a frame of its own: a session's events, however many
// arrive at once, reach an attached client one notification to a frame, all of them, in order.
TEST(E2eWebSocket, AnAttachedClientGetsEachEventInAFrameOfItsOwn) {
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    auto ws = WebSocketClient::open(daemon, record->ws_port);
    ASSERT_TRUE(ws.has_value());
    ASSERT_EQ(ws->call(testing::handshake_request(daemon.token())).code, 0);
    const TurnsRunning turns(record->ipc_endpoint, daemon.token());
    ASSERT_FALSE(turns.session_id().empty());
    ASSERT_TRUE(ws->send(request_text("3", "kavrel/daemon/attach",
                                      R"({"session_id":")" + turns.session_id() + R"("})")));
    std::optional<std::uint64_t> last;
    for (int events = 0; events < 2000;) {
        auto frame = ws->receive();
        ASSERT_TRUE(frame.has_value());
        auto message = json::parse(*frame);
        ASSERT_TRUE(message.ok()) << "a frame that is not one message: " << frame->substr(0, 300);
        const json::Value* method = message->find("method");
        if (!method || method->as_string() != "kavrel/daemon/event") continue;
        const std::uint64_t seq = message->find("params")->find("seq")->as_u64();
        if (last) {
            ASSERT_EQ(seq, *last + 1);
        }
        last = seq;
        ++events;
    }
}

TEST(E2eWebSocket, AClientGoneWithRepliesUnreadLeavesTheDaemonServing) {
    Daemon daemon;
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    for (int round = 0; round < 3; ++round) {
        auto ws = WebSocketClient::open(daemon, record->ws_port);
        ASSERT_TRUE(ws.has_value());
        std::string burst;
        for (int i = 0; i < 2000; ++i) {
            burst +=
                testing::client_frame(0x1, request_text(std::to_string(i), "kavrel/daemon/status"));
        }
        ASSERT_TRUE(ws->socket().send_all(burst));
        // Read a little so that replies are known to be on their way, then vanish.
        ASSERT_TRUE(ws->receive().has_value());
        ws->socket().reset();
    }
    EXPECT_FALSE(daemon.process().has_exited());
    auto ws = WebSocketClient::open(daemon, record->ws_port);
    ASSERT_TRUE(ws.has_value());
    const Answer answer = ws->call(request_text("7", "kavrel/daemon/status"));
    EXPECT_EQ(answer.id, "7");
    EXPECT_EQ(answer.code, 0);
    // Gone connections stop counting once their writers noticed; this one always counts.
    EXPECT_TRUE(testing::eventually([&] {
        const Answer status = ws->call(request_text("8", "kavrel/daemon/status"));
        return status.result.find(R"("attached_clients":1,)") != std::string::npos;
    }));
}

// ---- A client that sends and never reads ----

// What a client that never reads may make the daemon hold: about twice the bound on unsent
// output in texts (the queue, and the batch its writer is stuck on), and what the allocator
// keeps of making them (replies of a MiB are built through a JSON value first).
constexpr std::uint64_t kUnreadGrowthKib = 8 * kUnsentOutputLimit / 1024;

// The daemon's resident memory once it has grown by less than a MiB in a second, or as soon as
// it passes `limit_kib`.
[[maybe_unused]] std::uint64_t settled_resident_kib(pid_t pid, std::uint64_t limit_kib) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + testing::kPatience;
    std::uint64_t since = testing::resident_kib(pid);
    auto steady_from = Clock::now();
    while (Clock::now() - steady_from < std::chrono::seconds(1) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::uint64_t now = testing::resident_kib(pid);
        if (now > limit_kib) return now;
        if (now > since + 1024) {
            since = now;
            steady_from = Clock::now();
        }
    }
    return testing::resident_kib(pid);
}

// The id of a reply whose id is a number, as the requests below number them; nothing for a
// notification.
std::optional<std::uint64_t> reply_id(const std::string& text) {
    constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
    if (text.compare(0, kHead.size(), kHead) != 0) return std::nullopt;
    return std::strtoull(text.c_str() + kHead.size(), nullptr, 10);
}

// One way of sending requests and never reading: the transport, the method, how many
// requests at the most, and whether they all go in one write.
struct UnreadCase {
    const char* name;
    bool websocket;
    const char* method;
    int requests;
    bool one_write;

    friend void PrintTo(const UnreadCase& c, std::ostream* out) { *out << c.name; }
};

class E2eUnread : public ::testing::TestWithParam<UnreadCase> {};

// A client sends requests and never reads what comes back. Once what waits for it passes the
// bound, the daemon reads no further request of it, so that it holds little more than the
// bound however much the client sends; once the client reads, every request is answered.
TEST_P(E2eUnread, TheDaemonHoldsLittleMoreThanTheBoundAndLosesNothing) {
    const UnreadCase& c = GetParam();
    constexpr int kFirstId = 1'000'000;  // every id of the same length, so every request too
    Daemon daemon({"--mock-engine"});
    auto record = daemon.discovery();
    ASSERT_TRUE(record.has_value()) << daemon.process().err();
    const std::string token = daemon.token();

    std::string params;
    if (std::string_view(c.method) == "kavrel/daemon/attach") {
        // One turn of a 512 KiB prompt and its echo.
        auto driver = RawSocket::connect_pipe(record->ipc_endpoint);
        ASSERT_TRUE(driver.has_value());
        ASSERT_EQ(pipe_call(*driver, testing::handshake_request(token)).code, 0);
        const Answer created =
            pipe_call(*driver, request_text("2", "kavrel/session/create", R"({"cwd":"/tmp"})"));
        ASSERT_EQ(created.code, 0) << created.message;
        const std::string session_id = parse_value(created.result).find("session_id")->as_string();
        const Answer prompted =
            pipe_call(*driver, request_text("3", "kavrel/session/prompt",
                                            R"({"session_id":")" + session_id + R"(","text":")" +
                                                std::string(512 * 1024, 'p') + "\"}"));
        ASSERT_EQ(prompted.code, 0) << prompted.message;
        params = R"({"session_id":")" + session_id + "\"}";
    }

    std::optional<WebSocketClient> ws =
        c.websocket ? WebSocketClient::open(daemon, record->ws_port) : std::nullopt;
    std::optional<RawSocket> pipe =
        c.websocket ? std::nullopt : RawSocket::connect_pipe(record->ipc_endpoint);
    if (c.websocket) {
        ASSERT_TRUE(ws.has_value());
    } else {
        ASSERT_TRUE(pipe.has_value());
        ASSERT_EQ(pipe_call(*pipe, testing::handshake_request(token)).code, 0);
    }
    RawSocket& socket = c.websocket ? ws->socket() : *pipe;
    auto frame = [&](int at) {
        const std::string text = request_text(std::to_string(kFirstId + at), c.method, params);
        return c.websocket ? testing::client_frame(0x1, text) : text + "\n";
    };
    const std::size_t frame_size = frame(0).size();

    [[maybe_unused]] const pid_t pid = daemon.process().pid();
    [[maybe_unused]] const std::uint64_t before = testing::resident_kib(pid);
    std::size_t sent_bytes = 0;
    if (c.one_write) {
        std::string all;
        for (int at = 0; at < c.requests; ++at) all += frame(at);
        ASSERT_TRUE(socket.send_all(all));
        sent_bytes = all.size();
    } else {
        // Until the daemon takes no more, or everything went.
        constexpr int kChunk = 10'000;
        for (int first = 0; first < c.requests; first += kChunk) {
            std::string chunk;
            for (int at = first; at < std::min(first + kChunk, c.requests); ++at) {
                chunk += frame(at);
            }
            const std::size_t took = socket.send_some(chunk, std::chrono::seconds(2));
            sent_bytes += took;
            if (took < chunk.size()) break;
        }
    }
    ASSERT_GT(sent_bytes, 0u);
#if !defined(__SANITIZE_ADDRESS__)  // its allocator keeps freed memory in a quarantine
    const std::uint64_t grown = settled_resident_kib(pid, before + kUnreadGrowthKib) - before;
    EXPECT_LT(grown, kUnreadGrowthKib)
        << sent_bytes / frame_size << " requests taken, " << grown << " KiB grown";
#endif

    // The request cut short goes whole while the client reads.
    const std::size_t expected = (sent_bytes + frame_size - 1) / frame_size;
    const std::string rest = frame(static_cast<int>(expected) - 1)
                                 .substr(frame_size - (expected * frame_size - sent_bytes));
    std::thread finish([&] { EXPECT_TRUE(socket.send_all(rest)); });
    std::vector<char> replied(expected, 0);
    std::size_t got = 0;
    std::string fault;
    while (got < expected && fault.empty()) {
        std::optional<std::string> text = c.websocket ? ws->receive() : socket.read_line();
        if (!text) {
            fault = std::to_string(got) + " of " + std::to_string(expected) + " replies came";
            break;
        }
        const std::optional<std::uint64_t> id = reply_id(*text);
        if (!id) continue;  // a notification
        if (*id < kFirstId || *id >= kFirstId + expected || replied[*id - kFirstId] ||
            text->find(R"("result":)") == std::string::npos) {
            fault = "a wrong reply: " + text->substr(0, 200);
            break;
        }
        replied[*id - kFirstId] = 1;
        ++got;
    }
    finish.join();
    EXPECT_EQ(fault, "");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, E2eUnread,
    ::testing::Values(
        UnreadCase{"StatusesOverThePipe", false, "kavrel/daemon/status", 2'000'000, false},
        UnreadCase{"StatusesOverTheWebSocket", true, "kavrel/daemon/status", 2'000'000, false},
        // Each request starts its task before any reply is queued; each reply carries the
        // session's snapshot of about 1 MiB.
        UnreadCase{"SixHundredAttachesInOneWrite", false, "kavrel/daemon/attach", 600, true}),
    [](const ::testing::TestParamInfo<UnreadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrel::daemon
