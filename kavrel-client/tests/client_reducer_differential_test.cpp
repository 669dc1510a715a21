// The client's reducer against the daemon's own state: whole mock-engine turns (text,
// thinking, tools with output and diffs, approvals, steers, side questions, compaction, usage,
// a cancel, and a reconnect that missed events) are applied to a SessionCache from the events
// the connection receives, and at each point the cache's snapshot must equal, member for
// member, the snapshot the daemon gives a fresh attach at the same sequence number.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client/daemon_client.h"
#include "client/session_cache.h"
#include "client_home.h"
#include "json/record.h"
#include "support/coroutines.h"

namespace kavrel::client {
namespace {

using kavrel::testing::TestRuntime;
using testing::DaemonHome;

// Runs mock-engine turns over one watching connection, feeds the events it receives into a
// SessionCache, and compares that cache with the snapshot given to a second connection. SetUp
// connects, creates the session and attaches before a test body starts, and the helpers then share
// the session id, the cache and the event stream. Events leave the stream only in apply_until, so
// after a turn ends the cache may lag behind the daemon until a helper draws it forward. Each
// comparison takes the daemon's snapshot first and then applies events up to its sequence number,
// which lets it run in the middle of a turn as well.
class ReducerDifferential : public ::testing::Test {
  protected:
    void SetUp() override {
        // Made before the session is created, since the session uses this directory as its cwd.
        std::filesystem::create_directories(work_);
        connect_watcher();
        auto created = rt_.run(watcher_->create_session(
            wire::CreateSessionRequest{.cwd = work_.string(), .engine = "mock"}));
        ASSERT_TRUE(created) << created.error().message();
        session_ = created->session_id;
        attach_fresh();
    }

    void connect_watcher() {
        auto connected = rt_.run(DaemonClient::connect(home_.options()));
        ASSERT_TRUE(connected) << connected.error().message();
        watcher_ = std::move(connected).value();
    }

    // A client attaching without a position: the daemon answers with its whole snapshot.
    void attach_fresh() {
        auto attached = rt_.run(watcher_->attach(wire::AttachRequest{.session_id = session_}));
        ASSERT_TRUE(attached) << attached.error().message();
        // A gap means the answer holds a whole snapshot and not a replay, so the cache must report
        // replaced and not applied.
        EXPECT_TRUE(attached->response.gap);
        EXPECT_EQ(cache_.apply_attach(attached->response), ApplyOutcome::replaced());
        events_.emplace(std::move(attached->events));
    }

    // The daemon's snapshot, through a connection of its own.
    wire::SessionStateSnapshot daemon_snapshot() {
        // A separate connection leaves the watcher's stream and position alone. Failures use
        // EXPECT with an early return because ASSERT cannot be used in a function that returns a
        // value.
        auto other = rt_.run(DaemonClient::connect(home_.options()));
        EXPECT_TRUE(other) << other.error().message();
        if (!other) return {};
        auto attached = rt_.run((*other)->attach(wire::AttachRequest{.session_id = session_}));
        EXPECT_TRUE(attached && attached->response.snapshot);
        if (!attached || !attached->response.snapshot) return {};
        return *attached->response.snapshot;
    }

    // Applies received events until `done` holds.
    void apply_until(const std::function<bool()>& done) {
        // The closure holding this and done is a temporary that lives until the full expression
        // ends, so its captures hold for as long as run is driving the coroutine.
        rt_.run([this, &done]() -> asio::awaitable<void> {
            // The condition is tested before each receive. If it already holds, nothing is read;
            // otherwise the loop could wait for an event that never comes.
            while (!done()) {
                std::optional<wire::EventEnvelope> envelope = co_await events_->recv();
                EXPECT_TRUE(envelope) << "the event stream ended";
                // ASSERT contains a plain return, which a coroutine may not have, so the check is
                // an EXPECT followed by co_return.
                if (!envelope) co_return;
                const ApplyOutcome outcome = cache_.apply_envelope(std::move(*envelope));
                EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::Applied)
                    << "expected " << outcome.expected << " got " << outcome.got;
            }
        }());
    }

    // The cache, brought to the daemon's sequence number, shows what the daemon holds.
    void expect_same_as_daemon(const std::string& when) {
        SCOPED_TRACE(when);
        // The snapshot fixes the target before any event is applied. With the cache at 9 and the
        // snapshot at 12, events 10, 11 and 12 are applied and later ones stay in the stream for
        // the next call.
        const wire::SessionStateSnapshot daemon = daemon_snapshot();
        apply_until([&] { return cache_.last_seq >= daemon.snapshot_seq; });
        auto mine = cache_.to_snapshot();
        ASSERT_TRUE(mine);
        // The loop above promises only "at least" this number; this check makes it exact, so both
        // texts describe the same moment.
        EXPECT_EQ(mine->snapshot_seq, daemon.snapshot_seq);
        EXPECT_EQ(json::to_text(*mine), json::to_text(daemon));
        std::string spliced;
        // The cache can also write its snapshot straight to text. That second path is held to the
        // daemon's text too, so the two ways of writing cannot drift apart.
        cache_.write_snapshot_text(spliced);
        EXPECT_EQ(spliced, json::to_text(daemon)) << "the text listeners get";
    }

    // Spawned and not awaited, so that a test can answer an approval, steer or cancel while the
    // prompt is still open. The handle has to be passed to finish_turn to learn how the turn
    // ended.
    runtime::TaskHandle<Result<std::string, ClientError>> start_turn(std::string text) {
        return runtime::spawn_task(rt_.executor(), watcher_->prompt(session_, std::move(text)),
                                   "turn");
    }
    void finish_turn(runtime::TaskHandle<Result<std::string, ClientError>>& turn,
                     const std::string& stop_reason) {
        // Joining gives two layers: the outer one says whether the task finished, the inner one is
        // the prompt's own result. Both must hold before the stop reason is read, and the inner
        // error is touched only when the outer layer is good.
        auto ended = rt_.run(turn.join());
        ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error().message() : "");
        EXPECT_EQ(**ended, stop_reason);
    }
    // Suits only turns that need nothing from the client on the way, because it waits for the end
    // without answering anything.
    void run_turn(const std::string& text) {
        auto turn = start_turn(text);
        finish_turn(turn, "end_turn");
    }

    // Waits for the approval the turn asks for and allows it.
    void allow_pending() {
        // The request id is read from the cache, so the approval event has to be applied before an
        // answer can be built.
        apply_until([&] { return !cache_.pending_approvals.empty(); });
        expect_same_as_daemon("an approval waits");
        wire::ApprovalRespondRequest answer;
        answer.session_id = session_;
        answer.request_id = cache_.pending_approvals.begin()->first;
        answer.decision = "allow_once";
        auto claimed = rt_.run(watcher_->respond_approval(answer));
        ASSERT_TRUE(claimed) << claimed.error().message();
        EXPECT_TRUE(claimed->claimed);
    }

    // Declared first because work_ is initialised from it. Members are destroyed in reverse order,
    // so the stream and the client go before the runtime, and the home goes last.
    DaemonHome home_;
    TestRuntime rt_;
    std::filesystem::path work_ = home_.scratch("work");
    std::shared_ptr<DaemonClient> watcher_;
    std::string session_;
    // Outlives any single connection: the reconnect test drops the client and resumes from the
    // epoch and sequence number kept here.
    SessionCache cache_;
    std::optional<SessionEventStream> events_;
};

// All steps share one session, so each comparison also covers what earlier turns left behind.
TEST_F(ReducerDifferential, WholeTurnsLeaveTheClientsCopyEqualToTheDaemons) {
    expect_same_as_daemon("a new session");

    run_turn("hello there");
    expect_same_as_daemon("a text turn");

    auto approve = start_turn("/approve ls -la");
    allow_pending();
    finish_turn(approve, "end_turn");
    expect_same_as_daemon("thinking, an approval and a tool call");

    run_turn("/edit notes.txt");
    expect_same_as_daemon("a tool call with a diff");

    auto mid = start_turn("/tools-mid build");
    allow_pending();
    finish_turn(mid, "end_turn");
    expect_same_as_daemon("tool output mid-turn and a second approval");

    auto steered = start_turn("/await-steer go");
    // The steer must land while the turn is running, so the test waits until the cache shows an
    // assistant message in progress.
    apply_until([&] { return cache_.in_flight_assistant.has_value(); });
    wire::SteerRequest steer;
    steer.session_id = session_;
    steer.steer_id = "steer-1";
    steer.text = "turn left instead";
    auto queued = rt_.run(watcher_->steer(steer));
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_TRUE(queued->queued);
    expect_same_as_daemon("a steer queued mid-turn");
    finish_turn(steered, "end_turn");
    expect_same_as_daemon("a steered turn");

    wire::BtwRequest question;
    question.session_id = session_;
    question.btw_id = "btw-1";
    question.text = "what was that?";
    auto answered = rt_.run(watcher_->ask_btw(question));
    ASSERT_TRUE(answered) << answered.error().message();
    expect_same_as_daemon("a side question");

    auto compacted = rt_.run(watcher_->compact_session(wire::CompactSessionRequest{session_}));
    ASSERT_TRUE(compacted) << compacted.error().message();
    expect_same_as_daemon("a compaction");

    run_turn("/usage please");
    expect_same_as_daemon("a turn that reports usage");

    auto held = start_turn("/hold on");
    // Cancelling before the turn has begun would test something else, so the busy status is
    // awaited first.
    apply_until([&] {
        return cache_.session_meta && cache_.session_meta->status == wire::SessionStatus::busy;
    });
    auto cancelled = rt_.run(watcher_->cancel(session_));
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    // A cancelled prompt still succeeds; only its stop reason differs.
    finish_turn(held, "cancelled");
    expect_same_as_daemon("a cancelled turn");
}

TEST_F(ReducerDifferential, AReconnectReplaysWhatWasMissedAndAStalePositionGetsASnapshot) {
    run_turn("before the break");
    expect_same_as_daemon("before the reconnect");

    // The connection goes; turns run while nobody watches.
    events_.reset();
    watcher_.reset();
    {
        // Both prompts are awaited one after the other, so the missed turns are complete before
        // the watcher returns.
        auto other = rt_.run(DaemonClient::connect(home_.options()));
        ASSERT_TRUE(other) << other.error().message();
        auto missed = rt_.run((*other)->prompt(session_, "/edit away.txt"));
        ASSERT_TRUE(missed) << missed.error().message();
        missed = rt_.run((*other)->prompt(session_, "while away"));
        ASSERT_TRUE(missed) << missed.error().message();
    }

    connect_watcher();
    // Read before apply_attach moves it. With 20 seen, the first replayed event must be 21: no
    // hole and no repeat.
    const std::uint64_t seen = cache_.last_seq;
    auto replay = rt_.run(watcher_->attach(wire::AttachRequest{
        .session_id = session_, .last_epoch = cache_.daemon_epoch, .after_seq = seen}));
    ASSERT_TRUE(replay) << replay.error().message();
    ASSERT_FALSE(replay->response.gap);
    ASSERT_TRUE(replay->response.events);
    EXPECT_FALSE(replay->response.events->empty());
    EXPECT_EQ(replay->response.events->front().seq, seen + 1);
    // Applied, not replaced: the cache was extended by the missed events and not rebuilt.
    EXPECT_EQ(cache_.apply_attach(replay->response), ApplyOutcome::applied());
    events_.emplace(std::move(replay->events));
    expect_same_as_daemon("after the replay");

    run_turn("back again");
    expect_same_as_daemon("live after the replay");

    // A position from another daemon run cannot be replayed: the answer is a snapshot.
    auto stale = rt_.run(watcher_->attach(
        wire::AttachRequest{.session_id = session_, .last_epoch = "another-run", .after_seq = 3}));
    ASSERT_TRUE(stale) << stale.error().message();
    EXPECT_TRUE(stale->response.gap);
    // The same connection attaches again, and the cache gives up its contents for the snapshot.
    EXPECT_EQ(cache_.apply_attach(stale->response), ApplyOutcome::replaced());
    events_.emplace(std::move(stale->events));
    expect_same_as_daemon("rebuilt from the gap answer");
}

}  // namespace
}  // namespace kavrel::client
