// Clients that fall behind and sessions whose events outrun the endpoint: both are brought back
// to the state.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "ahp_fixture.h"
#include "protocol/actions.h"
#include "protocol/reducers.h"

namespace kavrel::testing {
namespace {

TEST(AhpEndpoint, AClientThatFallsBehindIsBroughtBackToTheState) {
    AhpDaemon d;
    AhpClient c = d.initialized();
    d.trusted_session(c, "ahp-session:/lg", "lg");
    const std::string chat = "ahp-chat:/lg";
    // This one subscribes and then reads nothing while the turns below run.
    auto [slow, slow_start] = watching(d, "ide-slow", chat);
    const std::uint64_t slow_seen = u64(at(slow_start, {"fromSeq"}));
    std::vector<Value> ignored;
    std::vector<Value> driven;
    (void)resubscribed(c, chat, driven);

    // Turns of large prompts until the replay log (16 MiB of notifications) has let go of
    // everything after the slow client's last number.
    const std::string big(1536 * 1024, 'x');
    const auto replay_form = [&](std::uint64_t seen) {
        AhpClient probe = d.client();
        auto r = reconnect(probe, "ide-probe", seen, chat);
        return r ? at(*r, {"result", "type"}).as_string() : std::string();
    };
    int turns = 0;
    while (turns < 30 && replay_form(slow_seen) == "replay") {
        ++turns;
        auto reply = c.call("dispatchAction",
                            R"({"channel":")" + chat + R"(","clientSeq":)" + std::to_string(turns) +
                                R"(,"action":{"type":"chat/turnStarted","turnId":"big-)" +
                                std::to_string(turns) + R"(","message":{"text":")" + big +
                                R"(","origin":{"kind":"user"}}}})");
        ASSERT_TRUE(reply);
        ASSERT_EQ(text_of(at(*reply, {"result"})), "null") << text_of(*reply).substr(0, 300);
        ASSERT_FALSE(actions_until(c, chat, "chat/turnComplete").empty());
    }
    ASSERT_EQ(replay_form(slow_seen), "snapshot") << turns << " turns";
    EXPECT_GT(turns, 1);
    const Value chat_now = resubscribed(c, chat, ignored);

    // The slow client's own queue held every action: in order, none lost, and folded they
    // are the state now.
    std::vector<Value> slow_actions;
    for (int complete = 0; complete < turns;) {
        auto n = slow.next_notification("action");
        ASSERT_TRUE(n) << complete << " of " << turns;
        slow_actions.push_back(at(*n, {"params"}));
        if (at(slow_actions.back(), {"action", "type"}).as_string() == "chat/turnComplete") {
            ++complete;
        }
    }
    std::uint64_t last = slow_seen;
    for (const Value& a : slow_actions) {
        EXPECT_GT(u64(at(a, {"serverSeq"})), last);
        last = u64(at(a, {"serverSeq"}));
    }
    EXPECT_EQ(
        json::to_text(folded<ahp::ChatState>(
            slow_start, slow_actions, u64(at(chat_now, {"fromSeq"})), chat_reducer(chat_now))),
        text_of(at(chat_now, {"state"})));

    // The floor is the highest number the log no longer covers: a reconnect there replays
    // exactly what the slow client received after it; one below gets a snapshot.
    std::uint64_t low = slow_seen, high = u64(at(chat_now, {"fromSeq"}));
    ASSERT_EQ(replay_form(high), "replay");
    while (high - low > 1) {
        const std::uint64_t mid = low + (high - low) / 2;
        (replay_form(mid) == "replay" ? high : low) = mid;
    }
    const std::uint64_t floor = high;
    {
        AhpClient probe = d.client();
        auto r = reconnect(probe, "ide-probe", floor, chat);
        ASSERT_TRUE(r);
        ASSERT_EQ(at(*r, {"result", "type"}).as_string(), "replay");
        std::vector<std::string> expected;
        for (const Value& a : slow_actions) {
            if (u64(at(a, {"serverSeq"})) > floor) expected.push_back(text_of(a));
        }
        std::vector<std::string> replayed;
        for (const Value& a : at(*r, {"result", "actions"}).as_array()) {
            replayed.push_back(text_of(a));
        }
        EXPECT_FALSE(replayed.empty());
        EXPECT_TRUE(replayed == expected)
            << replayed.size() << " replayed, " << expected.size() << " expected above " << floor;
    }
    EXPECT_EQ(replay_form(floor - 1), "snapshot");

    // One that dropped its connection instead comes back to a snapshot of the state now.
    AhpClient back = d.client();
    auto again = reconnect(back, "ide-slow", slow_seen, chat);
    ASSERT_TRUE(again);
    const Value& snapshots = at(*again, {"result", "snapshots"});
    ASSERT_EQ(snapshots.as_array().size(), 1u) << text_of(*again).substr(0, 300);
    EXPECT_EQ(text_of(at(snapshots.as_array()[0], {"state"})), text_of(at(chat_now, {"state"})));
}

TEST(AhpEndpoint, EventsThatOutrunTheEndpointResynchroniseTheSession) {
    AhpDaemon d;
    AhpClient root_only = d.initialized();
    d.trusted_session(root_only, "ahp-session:/rs", "rs");
    const std::string chat = "ahp-chat:/rs";
    auto [watcher, watched_snapshot] = watching(d, "ide-w", chat);
    const std::uint64_t watched = u64(at(watched_snapshot, {"fromSeq"}));

    auto pipe = prompt_outrunning_the_endpoint(d.daemon, "rs");
    ASSERT_TRUE(pipe);
    while (watcher.next_message()) {
    }
    EXPECT_EQ(watcher.closed_code(), 1012) << d.daemon.process().err();
    EXPECT_EQ(watcher.closed_reason(), "state resynchronised");
    // A client of other channels only keeps its connection.
    EXPECT_TRUE(root_only.call("ping", "null"));

    // Reconnecting with the last number seen gives a snapshot; it and the actions after it
    // fold into the state once the turn is over.
    AhpClient back = d.client();
    auto again = reconnect(back, "ide-w", watched, chat);
    ASSERT_TRUE(again);
    ASSERT_EQ(at(*again, {"result", "type"}).as_string(), "snapshot")
        << text_of(*again).substr(0, 300);
    const Value start = at(*again, {"result", "snapshots"}).as_array().at(0);
    std::vector<Value> actions;
    const Value now = once_idle(back, chat, actions);
    ASSERT_TRUE(at(now, {"state", "activeTurn"}).is_null());
    EXPECT_EQ(json::to_text(folded<ahp::ChatState>(start, actions, u64(at(now, {"fromSeq"})),
                                                   chat_reducer(now))),
              text_of(at(now, {"state"})));
    EXPECT_NE(text_of(at(now, {"state"})).find("mock-echo: yyy"), std::string::npos);
    const std::string log = d.daemon.process().err() + d.daemon.process().out();
    EXPECT_NE(log.find("ahp: session events lagged; resynchronising"), std::string::npos);
    EXPECT_NE(log.find("ahp: session resynchronised"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::testing
