#pragma once

// What the AHP endpoint tests share: a real daemon with the endpoint on, our own IDE client of
// it, and the steps most scenarios begin with.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ahp_client.h"
#include "projection/uris.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"
#include "protocol/state.h"

namespace kavrel::testing {

using json::Value;

inline std::string text_of(const Value& v) {
    return json::to_text(v);
}

inline std::uint64_t u64(const Value& v) {
    return v.kind() == json::Kind::unsigned_int ? v.as_u64() : 0;
}

inline const std::vector<std::string> kAhpArgs = {"--mock-engine", "--ahp", "--ahp-origin",
                                                  "https://ide.example"};

inline const std::string kInitialize =
    R"({"clientId":"ide-1","protocolVersions":["1.0.0"],"initialSubscriptions":["ahp-root://"]})";

struct AhpDaemon {
    explicit AhpDaemon(std::vector<std::pair<std::string, std::string>> env = {})
        : AhpDaemon(testing::ChildSetup{.env = std::move(env)}) {}
    explicit AhpDaemon(testing::ChildSetup setup) : AhpDaemon(kAhpArgs, std::move(setup)) {}
    // Started with these arguments (the endpoint's among them) instead of the mock engine's.
    AhpDaemon(std::vector<std::string> args, testing::ChildSetup setup)
        : daemon(std::move(args), nullptr, std::move(setup)) {
        auto found = ahp_address(daemon);
        EXPECT_TRUE(found) << daemon.process().err();
        if (found) address = *found;
    }
    AhpClient client() {
        auto opened = AhpClient::open(address);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }
    // A session in a new folder of that name, trusted on the way; the folder.
    std::filesystem::path trusted_session(AhpClient& c, const std::string& channel,
                                          const std::string& folder_name);

    AhpClient initialized(const std::string& params = kInitialize) {
        AhpClient c = client();
        auto reply = c.call("initialize", params);
        EXPECT_TRUE(reply && at(*reply, {"result"}).is_object()) << (reply ? text_of(*reply) : "");
        return c;
    }

    TempDir scratch;
    Daemon daemon;
    AhpAddress address;
};

// Reads "action" notifications of `channel` until one of type `last`.
inline std::vector<Value> actions_until(AhpClient& c, const std::string& channel,
                                        std::string_view last) {
    std::vector<Value> out;
    for (;;) {
        auto n = c.next_notification("action");
        if (!n) return out;
        const Value& params = at(*n, {"params"});
        if (at(params, {"channel"}).as_string() != channel) continue;
        out.push_back(params);
        if (at(params, {"action", "type"}).as_string() == last) return out;
    }
}

inline std::string folder_uri(const std::filesystem::path& path) {
    return ahp::path_to_file_uri(path.string());
}

inline std::string create_params(const std::string& channel, const std::filesystem::path& folder) {
    return R"({"channel":")" + channel + R"(","workingDirectories":[")" + folder_uri(folder) +
           R"("]})";
}

// Sends createSession, answers the trust question with `answer` (none: expects no question)
// and gives the reply.
inline std::optional<Value> create_session(AhpClient& c, const std::string& params,
                                           std::optional<std::string> answer) {
    static std::uint64_t id = 1000;
    const std::uint64_t my_id = ++id;
    c.seen.clear();
    c.send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(my_id) +
                R"(,"method":"createSession","params":)" + params + "}");
    if (answer) {
        auto question = c.next_notification("vscode/requestWorkspaceTrust");
        if (!question) return std::nullopt;
        EXPECT_TRUE(at(*question, {"id"}).kind() == json::Kind::unsigned_int);
        c.send_text(R"({"jsonrpc":"2.0","id":)" + text_of(at(*question, {"id"})) + "," + *answer +
                    "}");
    }
    auto reply = c.reply_to(my_id);
    if (!answer) {
        for (const Value& m : c.seen) {
            EXPECT_NE(AhpClient::method_of(m), "vscode/requestWorkspaceTrust");
        }
    }
    return reply;
}

// The root channel hears of a first session: the count as a numbered action, then the
// unnumbered sessionAdded with its summary.
inline void expect_first_session_announced(AhpClient& c, const std::string& resource) {
    auto count = c.next_notification("action");
    ASSERT_TRUE(count);
    EXPECT_EQ(at(*count, {"params", "action", "type"}).as_string(), "root/activeSessionsChanged");
    EXPECT_EQ(u64(at(*count, {"params", "action", "activeSessions"})), 1u);
    EXPECT_NE(u64(at(*count, {"params", "serverSeq"})), 0u);
    auto added = c.next_notification("root/sessionAdded");
    ASSERT_TRUE(added);
    EXPECT_EQ(at(*added, {"params", "summary", "resource"}).as_string(), resource);
    EXPECT_EQ(at(*added, {"params", "channel"}).as_string(), "ahp-root://");
    EXPECT_TRUE(at(*added, {"params", "serverSeq"}).is_null());
}

inline std::filesystem::path AhpDaemon::trusted_session(AhpClient& c, const std::string& channel,
                                                        const std::string& folder_name) {
    const auto folder = scratch / folder_name;
    std::filesystem::create_directories(folder);
    auto created =
        create_session(c, create_params(channel, folder), R"("result":{"trusted":true})");
    EXPECT_TRUE(created && at(*created, {"result"}).is_null() &&
                !at(*created, {"error"}).is_object())
        << (created ? text_of(*created) : "no reply");
    return folder;
}

inline ahp::ChatState chat_state_of(const Value& snapshot) {
    auto state = json::from_value<ahp::ChatState>(at(snapshot, {"state"}));
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    return state ? *state : ahp::ChatState{};
}

// The chat's modifiedAt in a subscribe reply: the host's clock when it last stamped the chat,
// which a folding client takes as its own.
inline std::string clock_of(const Value& reply) {
    return at(reply, {"result", "snapshot", "state", "modifiedAt"}).as_string();
}

// A client's chat reducer whose clock reads as the host's did when it sent `snapshot` (a turn's
// start and end stamp the chat's modifiedAt with the reader's own time).
inline auto chat_reducer(const Value& snapshot) {
    std::string now = at(snapshot, {"state", "modifiedAt"}).as_string();
    return [now](ahp::ChatState& chat, const ahp::StateAction& action) {
        return ahp::reduce_chat(chat, action, now);
    };
}

// The daemon's app pipe, past its handshake.
inline std::optional<RawSocket> app_pipe(Daemon& daemon) {
    auto discovery = daemon.discovery();
    if (!discovery) return std::nullopt;
    auto pipe = RawSocket::connect_pipe(discovery->ipc_endpoint);
    if (!pipe) return std::nullopt;
    pipe->send_all(handshake_request(daemon.token()) + "\n");
    if (!pipe->read_line()) return std::nullopt;
    return pipe;
}

// Reads until the reply to a subscribe of `channel` and gives its snapshot; the actions read
// on the way join `actions`.
inline Value resubscribed(AhpClient& c, const std::string& channel, std::vector<Value>& actions) {
    auto reply = c.call("subscribe", R"({"channel":")" + channel + R"("})");
    EXPECT_TRUE(reply);
    for (const Value& m : c.seen) {
        if (AhpClient::method_of(m) == "action") actions.push_back(at(m, {"params"}));
    }
    c.seen.clear();
    return reply ? at(*reply, {"result", "snapshot"}) : Value();
}

// The state of a snapshot with every action of its channel numbered above its fromSeq and up
// to `upto` applied by our reducers; refused client actions change nothing.
template <class State, class Reduce>
State folded(const Value& snapshot, const std::vector<Value>& actions, std::uint64_t upto,
             Reduce reduce) {
    auto state = json::from_value<State>(at(snapshot, {"state"}));
    EXPECT_TRUE(state) << text_of(snapshot);
    if (!state) return State{};
    const std::string& channel = at(snapshot, {"resource"}).as_string();
    const std::uint64_t from = u64(at(snapshot, {"fromSeq"}));
    for (const Value& a : actions) {
        const std::uint64_t seq = u64(at(a, {"serverSeq"}));
        if (at(a, {"channel"}).as_string() != channel || seq <= from || seq > upto) continue;
        if (!at(a, {"rejectionReason"}).is_null()) continue;
        auto action = ahp::action_from_value(at(a, {"action"}));
        EXPECT_TRUE(action) << text_of(a);
        if (action) {
            EXPECT_TRUE(reduce(*state, *action)) << text_of(a);
        }
    }
    return *state;
}

// The reconnect of a new connection that saw up to `seen` and wants `channel`.
inline std::optional<Value> reconnect(AhpClient& c, const std::string& client_id,
                                      std::uint64_t seen, const std::string& channel) {
    return c.call("reconnect", R"({"clientId":")" + client_id + R"(","lastSeenServerSeq":)" +
                                   std::to_string(seen) + R"(,"subscriptions":[")" + channel +
                                   R"("]})");
}

// A prompt over the app pipe whose mock echo (the answer streamed, then committed) weighs more
// than the session bus holds for a receiver, so the endpoint's receiver lags and the session
// is resynchronised. The pipe, kept open while the turn runs; nothing when it failed.
inline std::optional<RawSocket> prompt_outrunning_the_endpoint(Daemon& daemon,
                                                               const std::string& session_id) {
    auto pipe = app_pipe(daemon);
    if (!pipe ||
        !pipe->send_all(
            R"({"jsonrpc":"2.0","id":2,"method":"kavrel/session/prompt","params":{"session_id":")" +
            session_id + R"(","text":")" + std::string(6 * 1024 * 1024, 'y') + "\"}}\n")) {
        return std::nullopt;
    }
    return pipe;
}

// The chat's snapshot once it has no active turn (a few seconds at the most); the actions
// read on the way join `actions`.
inline Value once_idle(AhpClient& c, const std::string& chat, std::vector<Value>& actions) {
    Value now = resubscribed(c, chat, actions);
    for (int i = 0; i < 200 && !at(now, {"state", "activeTurn"}).is_null(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = resubscribed(c, chat, actions);
    }
    return now;
}

// Another IDE client, subscribed to the channel, and the snapshot it got.
inline std::pair<AhpClient, Value> watching(AhpDaemon& d, const std::string& client_id,
                                            const std::string& channel) {
    AhpClient c =
        d.initialized(R"({"clientId":")" + client_id + R"(","protocolVersions":["1.0.0"]})");
    std::vector<Value> ignored;
    Value snapshot = resubscribed(c, channel, ignored);
    EXPECT_NE(u64(at(snapshot, {"fromSeq"})), 0u);
    return {std::move(c), std::move(snapshot)};
}

}  // namespace kavrel::testing
