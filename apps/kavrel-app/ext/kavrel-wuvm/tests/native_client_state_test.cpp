// KavrelNativeClient's state on its own: what a pump delivers for each envelope (event, gap,
// stop), which snapshot the synchronous read shows while the cache runs ahead, where an attach
// may resume, when a reload must follow, and the rejection texts of client errors.

#include "client_bridge/native_client_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json/reader.h"
#include "json/record.h"

namespace kavrel::wuvm::client_bridge {
namespace {

constexpr std::string_view kEpoch = "epoch-1";

// A stored connection that is never used: accept_event only looks whether one is stored.
std::shared_ptr<client::DaemonClient> stand_in_client() {
    static int anchor = 0;
    return std::shared_ptr<client::DaemonClient>(std::make_shared<int>(0),
                                                 reinterpret_cast<client::DaemonClient*>(&anchor));
}

wire::AttachResponse snapshot_answer(std::uint64_t seq) {
    wire::AttachResponse a;
    a.gap = true;
    a.current_epoch = kEpoch;
    a.snapshot_seq = seq;
    wire::SessionStateSnapshot s;
    s.snapshot_seq = seq;
    s.daemon_epoch = kEpoch;
    s.session_meta.session_id = "s1";
    s.session_meta.cwd = "/w";
    s.session_meta.engine = "mock";
    a.snapshot = s;
    return a;
}

wire::EventEnvelope envelope(std::uint64_t seq, std::string epoch = std::string(kEpoch)) {
    wire::EventEnvelope e;
    e.session_id = "s1";
    e.daemon_epoch = std::move(epoch);
    e.seq = seq;
    e.timestamp_ms = 1000 + seq;
    e.event = wire::event::TextDelta{"x"};
    return e;
}

// A state with session s1 attached at sequence number 5, and its pump.
struct Attached {
    NativeClientState state;
    std::shared_ptr<SessionFeed> feed;
    std::uint64_t generation = 0;

    // What the pump delivers of one envelope: its bridge half prepares it, the UI half takes
    // it; none when the pump stops.
    std::optional<std::string> deliver(wire::EventEnvelope e) {
        auto text = feed->prepare("s1", generation, std::move(e));
        if (!text) return std::nullopt;
        auto shared = std::make_shared<const SessionEventText>(std::move(*text));
        if (!state.accept_event(*feed, generation, shared)) return std::nullopt;
        return shared->text;
    }
};

Attached attached_at_5() {
    Attached a;
    a.state.store_connection(stand_in_client(), std::string(kEpoch), "mock");
    EXPECT_FALSE(a.state.apply_attach("s1", snapshot_answer(5)));
    NativeClientState::PumpStart start = a.state.cache_entry("s1");
    a.feed = start.feed;
    a.generation = start.generation;
    return a;
}

json::Value parsed(const std::string& text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? std::move(v).value() : json::Value();
}

TEST(NativeClientState, EnvelopesGiveEventsOrGapsWithTheCachedSnapshot) {
    struct Case {
        std::uint64_t seq;
        std::string epoch;
        std::string_view kind;
        std::uint64_t snapshot_seq;
        const char* why;
    };
    const Case cases[] = {
        {6, "epoch-1", "event", 6, "the next number applies"},
        {8, "epoch-1", "gap", 6, "a skipped number changes nothing"},
        {9, "epoch-1", "gap", 6, "and the next one is still a gap"},
        {7, "epoch-2", "gap", 6, "another daemon run"},
        {4, "epoch-1", "event", 6, "an old number is stale, delivered, and changes nothing"},
        {7, "epoch-1", "event", 7, "the number after the last applied one"},
    };
    Attached a = attached_at_5();
    for (const Case& c : cases) {
        std::optional<std::string> text = a.deliver(envelope(c.seq, c.epoch));
        ASSERT_TRUE(text) << c.why;
        json::Value v = parsed(*text);
        EXPECT_EQ(v.find("kind")->as_string(), c.kind) << c.why;
        EXPECT_EQ(v.find("session_id")->as_string(), "s1") << c.why;
        EXPECT_EQ(v.find("envelope")->find("seq")->as_u64(), c.seq) << c.why;
        EXPECT_EQ(v.find("snapshot")->find("snapshot_seq")->as_u64(), c.snapshot_seq) << c.why;
    }
}

TEST(NativeClientState, APumpStopsOnceItsGenerationOrTheConnectionIsGone) {
    {
        Attached a = attached_at_5();
        a.state.cache_entry("s1");  // a newer attach
        EXPECT_FALSE(a.deliver(envelope(6)));
    }
    {
        Attached a = attached_at_5();
        a.state.forget_session("s1");
        EXPECT_FALSE(a.deliver(envelope(6)));
        EXPECT_FALSE(a.state.snapshot_text("s1"));
    }
    {
        Attached a = attached_at_5();
        EXPECT_TRUE(a.state.take_client());
        EXPECT_FALSE(a.state.snapshot_text("s1"));
        EXPECT_FALSE(a.deliver(envelope(6)));
        EXPECT_EQ(a.state.daemon_epoch, "");
    }
    {
        // Prepared before a newer attach, delivered after it: not delivered, and the bridge
        // half applies nothing more to the cache the new attach set up.
        Attached a = attached_at_5();
        auto early = a.feed->prepare("s1", a.generation, envelope(6));
        ASSERT_TRUE(early);
        a.state.cache_entry("s1");
        auto shared = std::make_shared<const SessionEventText>(std::move(*early));
        EXPECT_FALSE(a.state.accept_event(*a.feed, a.generation, shared));
        EXPECT_FALSE(a.feed->prepare("s1", a.generation, envelope(7)));
        EXPECT_EQ(parsed(*a.state.snapshot_text("s1")).find("snapshot_seq")->as_u64(), 6u);
    }
    {
        // Forgetting a session never attached creates no generation.
        NativeClientState state;
        state.forget_session("never");
        EXPECT_TRUE(state.feeds.empty());
    }
}

// The bridge half runs ahead of the listeners; the synchronous read shows what they were last
// given, to the byte, not the cache's newer state.
TEST(NativeClientState, TheShownSnapshotIsTheLastDeliveredOne) {
    Attached a = attached_at_5();
    const std::string attached = *a.state.snapshot_text("s1");
    EXPECT_EQ(parsed(attached).find("snapshot_seq")->as_u64(), 5u);

    auto six = a.feed->prepare("s1", a.generation, envelope(6));
    auto seven = a.feed->prepare("s1", a.generation, envelope(7));
    ASSERT_TRUE(six && seven);
    EXPECT_EQ(*a.state.snapshot_text("s1"), attached) << "prepared, not yet delivered";

    auto first = std::make_shared<const SessionEventText>(std::move(*six));
    ASSERT_TRUE(a.state.accept_event(*a.feed, a.generation, first));
    const std::string shown = *a.state.snapshot_text("s1");
    EXPECT_TRUE(first->text.ends_with(",\"snapshot\":" + shown + "}"));
    EXPECT_EQ(parsed(shown).find("snapshot_seq")->as_u64(), 6u);

    auto second = std::make_shared<const SessionEventText>(std::move(*seven));
    ASSERT_TRUE(a.state.accept_event(*a.feed, a.generation, second));
    EXPECT_EQ(parsed(*a.state.snapshot_text("s1")).find("snapshot_seq")->as_u64(), 7u);
    EXPECT_FALSE(a.state.snapshot_text("s2"));
}

// The bridge half prepares while the UI thread attaches again: each envelope is either applied
// before the new generation or refused after it, never applied to the new attach's cache.
TEST(NativeClientState, PreparingRacesNoAttach) {
    Attached a = attached_at_5();
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> prepared{0};
    std::thread bridge([&] {
        for (std::uint64_t seq = 6; seq < 100000; ++seq) {
            if (!a.feed->prepare("s1", a.generation, envelope(seq))) break;
            prepared = seq;
        }
        stopped = true;
    });
    while (prepared < 50 && !stopped) std::this_thread::yield();
    a.state.apply_attach("s1", snapshot_answer(3));
    NativeClientState::PumpStart start = a.state.cache_entry("s1");
    bridge.join();
    EXPECT_TRUE(stopped);
    EXPECT_LT(prepared, 99999u);
    // The new attach's cache stands where its answer and the old pump left it before the
    // generation moved, and moves on from there only for the new pump.
    const std::uint64_t stood = parsed(*a.state.snapshot_text("s1")).find("snapshot_seq")->as_u64();
    auto next = start.feed->prepare("s1", start.generation, envelope(stood + 1));
    ASSERT_TRUE(next);
    EXPECT_EQ(parsed(std::string(next->snapshot())).find("snapshot_seq")->as_u64(), stood + 1);
}

TEST(NativeClientState, AnAttachResumesOnlyWhereTheOwnCompleteCacheStands) {
    Attached a = attached_at_5();
    NativeClientState& state = a.state;
    struct Case {
        std::string session;
        std::optional<std::string> epoch;
        std::optional<std::uint64_t> seq;
        bool resumes;
        const char* why;
    };
    const Case cases[] = {
        {"s1", "epoch-1", 5, true, "the cache's own point"},
        {"s1", "epoch-1", 4, false, "another number"},
        {"s1", "epoch-2", 5, false, "another epoch"},
        {"s1", std::nullopt, 5, false, "no epoch"},
        {"s1", "epoch-1", std::nullopt, false, "no number"},
        {"s2", "epoch-1", 5, false, "no cache for the session"},
    };
    for (const Case& c : cases) {
        ResumePoint p = state.resume_point_if_current(c.session, {c.epoch, c.seq});
        EXPECT_EQ(p.last_epoch.has_value(), c.resumes) << c.why;
        EXPECT_EQ(p.after_seq.has_value(), c.resumes) << c.why;
    }
}

TEST(NativeClientState, AReloadFollowsAnAnswerThatLeavesTheCacheIncompleteOrStuck) {
    NativeClientState state;
    wire::AttachResponse bare;
    bare.gap = true;
    bare.current_epoch = kEpoch;
    EXPECT_TRUE(state.apply_attach("s1", bare)) << "a gap answer without a snapshot";
    EXPECT_FALSE(state.apply_attach("s2", snapshot_answer(3)));
    wire::AttachResponse other_run;
    other_run.current_epoch = "epoch-2";
    other_run.events = std::vector<wire::EventEnvelope>{};
    EXPECT_TRUE(state.apply_attach("s2", other_run)) << "another daemon run";
}

TEST(ClientErrorMessage, RpcErrorsShowCodeReasonAndMessage) {
    auto data = [](std::string_view text) { return *json::from_text<json::Value>(text); };
    struct Case {
        client::ClientError error;
        std::string_view text;
    };
    const Case cases[] = {
        {client::ClientError::rpc(-32010, "project not trusted",
                                  data(R"({"reason":"untrusted_project"})")),
         "[code=-32010 reason=untrusted_project] project not trusted"},
        {client::ClientError::rpc(-32602, "bad"), "[code=-32602 reason=rpc_error] bad"},
        {client::ClientError::rpc(-1, "m", data(R"("text")")), "[code=-1 reason=rpc_error] m"},
        {client::ClientError::rpc(-1, "m", data(R"({"reason":7})")),
         "[code=-1 reason=rpc_error] m"},
        // The client library's own error for a pipe that ended under a waiting request.
        {client::ClientError::rpc(-32000, "daemon connection closed"), "daemon connection closed"},
        {client::ClientError::connection_closed(), "daemon connection closed"},
        {client::ClientError::home_not_found(), "could not resolve kavrel home directory"},
        {client::ClientError::spawn_failed("No such file or directory"),
         "failed to spawn kavrel-daemon: No such file or directory"},
    };
    for (const Case& c : cases) EXPECT_EQ(client_error_message(c.error), c.text);
}

}  // namespace
}  // namespace kavrel::wuvm::client_bridge
