// The mock engine's scripted turns, driven on a real session bus and read back through a
// receiver from attach, as a client would see them.

#include "engine/mock/mock_engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bus_events.h"
#include "json/record.h"
#include "json/writer.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "session_bus/session_bus.h"
#include "support/coroutines.h"
#include "wire/session_events.h"

namespace kavrel::daemon {
namespace {

namespace asio = boost::asio;
namespace ev = wire::event;

// A fixed value for every bus these tests create, so sessions do not differ by epoch.
constexpr std::string_view kEpoch = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

using kavrel::testing::run_to_end;

// Joins several lambdas into one callable for std::visit by inheriting from them and bringing in
// their call operators. With no catch-all lambda in the set, an event kind that none of them
// accepts is a compile error.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the braces at the place of use deduce the lambda types, which have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One line per event: its kind and the fields that tell the scripts apart.
std::string summary(const wire::SessionEventKind& event) {
    // std::visit needs one return type from all the lambdas, which is why the one without fields
    // builds a std::string instead of returning a literal. Changing a line's wording changes the
    // golden lists, and also the reactions, since these match on how a line begins.
    return std::visit(
        Overloaded{
            [](const ev::SessionStatusChanged& e) {
                return "status " + wire::serialize_value(e.status).as_string();
            },
            [](const ev::SessionMetaUpdated& e) {
                return "meta_updated " + e.meta.permission_mode;
            },
            [](const ev::TextDelta& e) { return "text: " + e.delta; },
            [](const ev::ThinkingDelta& e) { return "thinking: " + e.delta; },
            [](const ev::ToolStart& e) {
                // A dash stands for a value that is absent. The raw input is written as compact
                // JSON, so the order of its members counts too.
                return "tool_start " + e.name + " [" + e.tool_name.value_or("-") + "] " +
                       (e.raw_input ? json::to_compact(*e.raw_input) : "-");
            },
            [](const ev::ToolUpdate& e) { return "tool_update " + e.chunk; },
            [](const ev::ToolEnd& e) {
                // An absent exit code gives "exit=-" and a zero gives "exit=0", so the two can be
                // told apart. The diffs are only counted here; their content has a test of its
                // own.
                return "tool_end " + e.status +
                       " exit=" + (e.exit_code ? std::to_string(*e.exit_code) : "-") +
                       " diffs=" + std::to_string(e.diffs.size()) +
                       " output=" + e.output.value_or("-");
            },
            [](const ev::MessageCommitted& e) {
                const wire::CommittedMessage& m = e.message;
                std::string line = m.role;
                // A steered message begins with "user (steered", so a reaction waiting for "user:"
                // fires on the prompt's own message and not on this one.
                if (m.steered) line += " (steered " + m.steer_id.value_or("-") + ")";
                return line + ": " + m.text;
            },
            [](const ev::ApprovalRequested& e) {
                return "approval_requested " + e.approval.tool_name + ": " + e.approval.summary;
            },
            [](const ev::ApprovalResolved& e) { return "approval_resolved " + e.decision; },
            [](const ev::SteerQueued& e) {
                return "steer_queued " + e.steer_id + ": " + e.preview;
            },
            [](const ev::SteerAnnounced& e) { return "steer_announced " + e.steer_id; },
            [](const ev::SteerCleared& e) {
                return "steer_cleared " + e.steer_id + " " + e.reason;
            },
            [](const ev::BtwDelta& e) { return "btw_delta " + e.delta; },
            [](const ev::BtwDone& e) { return "btw_done " + e.stop_reason; },
            [](const ev::ContextUsageUpdated&) { return std::string("context_usage_updated"); },
            [](const ev::TurnUsage& e) {
                // A missing cache_read count prints as 0. The suffix "+more" appears when one of
                // the two other optional counts is set, so a golden line without it also states
                // that they are absent.
                return "turn_usage " + std::to_string(e.usage.input_tokens) + "/" +
                       std::to_string(e.usage.output_tokens) + "/" +
                       std::to_string(e.usage.total_tokens) +
                       " cache_read=" + std::to_string(e.usage.cache_read_tokens.value_or(0)) +
                       (e.usage.cache_write_tokens || e.usage.thought_tokens ? " +more" : "");
            },
            [](const ev::TurnFinished& e) { return "turn_finished " + e.stop_reason; },
            [](const ev::Error& e) { return "error " + e.message; },
        },
        event);
}

// What the driver does, as a client would, once it reads an event whose summary starts with
// `when` (each reaction fires once).
struct Reaction {
    // What to do: answer the approval just read, cancel the turn, or queue a steer into it.
    enum class Act { answer, cancel, steer };
    // Compared with the beginning of the summary line. "text: step 2:" fires on "text: step 2: x"
    // without naming the rest.
    std::string when;
    Act act = Act::answer;
    std::string arg;  // the decision, or the steer's text (its id is "s1")
};

// Fires on the first approval request, whichever tool it is for. The decision is sent as given,
// with no check that it is one of the offered options.
Reaction answer(std::string decision) {
    return {"approval_requested", Reaction::Act::answer, std::move(decision)};
}
// Fires on the last event the turn should publish before the wait or check at which the cancel is
// to be noticed.
Reaction cancel_at(std::string when) {
    return {std::move(when), Reaction::Act::cancel, {}};
}
// The text becomes the steer's text; the id is fixed in the driver, so one turn can tell only one
// such steer apart.
Reaction steer_at(std::string when, std::string text) {
    return {std::move(when), Reaction::Act::steer, std::move(text)};
}

// The two lists run in parallel: published[i] is the event that events[i] summarises. Tests find
// an event's position in the golden lines and use the same index to look at its fields.
struct Turn {
    // What the prompt itself returned after the turn was joined, not the reason carried by
    // turn_finished. Tests can therefore compare the two.
    std::string stop_reason;
    std::vector<std::string> events;
    std::vector<wire::SessionEventKind> published;
};

// The session's cancel on a mock engine: the flag while a turn runs, then every pending
// approval answered "cancelled".
asio::awaitable<void> cancel_turn(std::shared_ptr<MockEngine> engine) {
    // The flag goes up before the approvals are answered, so a turn that wakes from its approval
    // wait already finds it set. With no turn running it is left alone.
    if (engine->turn_running.load()) engine->cancel_requested.store(true);
    co_await engine->bus()->resolve_all_approvals("cancelled");
}

// substr shortens the count to the text's length, so a text shorter than the prefix compares as
// different and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Reads the turn's events until turn_finished, reacting as asked, then joins the turn.
asio::awaitable<Turn> drive(std::shared_ptr<MockEngine> engine, EventReceiver events,
                            runtime::TaskHandle<Result<std::string, AcpError>> task,
                            std::vector<Reaction> reactions) {
    Turn turn;
    // Remembers which reactions were used. "/slow" publishes four lines beginning with "text:
    // step", and without this a short prefix would fire on each of them.
    std::vector<bool> fired(reactions.size(), false);
    for (;;) {
        auto received = co_await events.recv();
        // Errors are thrown and not checked with ASSERT, because ASSERT leaves with a plain
        // return, which a coroutine does not allow.
        if (!received) throw std::runtime_error("receiver: " + received.error().message());
        const wire::SessionEventKind event = testing::event_of(*received);
        const std::string line = summary(event);
        // Recorded before the reactions run, so the list shows what the bus sent in its own order,
        // with the results of a reaction after the event that caused it.
        turn.events.push_back(line);
        turn.published.push_back(event);
        // Every unused reaction is tried on every event. Two that match the same line both fire,
        // in the order they were given.
        for (std::size_t i = 0; i < reactions.size(); ++i) {
            if (fired[i] || !starts_with(line, reactions[i].when)) continue;
            fired[i] = true;
            const Reaction& r = reactions[i];
            if (r.act == Reaction::Act::answer) {
                // An answer needs a request id, so it belongs on an approval request; on another
                // kind of event std::get throws.
                const auto& requested = std::get<ev::ApprovalRequested>(event);
                // False means that no approval was pending under this id. Failing here is clearer
                // than waiting for a turn that never gets its answer.
                const bool claimed =
                    co_await engine->bus()->resolve_approval(requested.approval.request_id, r.arg);
                if (!claimed) throw std::runtime_error("approval not claimed");
            } else if (r.act == Reaction::Act::cancel) {
                co_await cancel_turn(engine);
            } else {
                // A steer can come back without having been queued. That counts as a failure too,
                // since the scripts under test expect it inside the running turn.
                auto steered =
                    co_await engine->steer("s1", r.arg, std::vector<wire::PromptAttachment>());
                if (!steered || !steered->queued) throw std::runtime_error("steer not queued");
            }
        }
        // Tested after the reactions, so one could still fire on this last event. Nothing
        // published later is read.
        if (std::holds_alternative<ev::TurnFinished>(event)) break;
    }
    // The turn's end has two layers. The outer result fails when the task itself did not finish,
    // for example because it was aborted; the inner one is the prompt's own error. Joining also
    // makes sure the prompt has returned before a test looks at the engine.
    auto stop = co_await task.join();
    if (!stop) throw std::runtime_error("turn failed: " + stop.error().message);
    if (!*stop) throw std::runtime_error("turn failed: " + stop->error().display());
    turn.stop_reason = std::move(**stop);
    co_return turn;
}

asio::awaitable<Turn> run_turn(std::shared_ptr<MockEngine> engine, std::string text,
                               std::vector<wire::PromptAttachment> attachments,
                               std::vector<Reaction> reactions) {
    // Attached before the turn is spawned, so the receiver holds the first event, "status busy".
    // Events published on the session earlier do not appear in the list.
    BusAttachment attached = co_await engine->bus()->attach(std::nullopt, std::nullopt);
    // The turn runs as a task beside the driver, on the same executor. It cannot be awaited
    // directly: a turn waiting for an approval needs the driver to go on and answer it.
    auto task = runtime::spawn_task(
        co_await asio::this_coro::executor,
        engine->prompt(std::move(text), std::move(attachments), std::nullopt), "mock-turn");
    co_return co_await drive(engine, std::move(attached.events), std::move(task),
                             std::move(reactions));
}

// The session id reappears in the approvals. The permission mode is not set here, and the tests
// further down rely on its default being "ask".
wire::SessionMeta mock_meta() {
    wire::SessionMeta meta;
    meta.session_id = "sess-1";
    meta.cwd = "/tmp/project";
    meta.engine = "mock";
    return meta;
}

// One scripted turn and everything it must publish. The event list is compared as a whole, so an
// extra, missing or moved event fails the case.
struct GoldenCase {
    // Shown with a failure, to tell the cases of one table apart.
    std::string name;
    std::string text;
    std::vector<Reaction> reactions;
    std::string stop_reason;
    std::vector<std::string> events;
};

class MockEngineTest : public ::testing::Test {
  protected:
    // Runs a turn from prompt to end before it returns. Calling it again continues the same
    // session, with the messages and meta the earlier turns left.
    Turn run(std::string text, std::vector<Reaction> reactions = {},
             std::vector<wire::PromptAttachment> attachments = {}) {
        return run_to_end(
            run_turn(engine, std::move(text), std::move(attachments), std::move(reactions)));
    }
    // Taken between turns, when no coroutine of the test is running.
    wire::SessionStateSnapshot snapshot() { return run_to_end(bus->snapshot()); }
    // One turn of the case on a new session: its stop reason and events, and an idle session
    // with no turn running afterwards.
    void run_case(const GoldenCase& c) {
        SCOPED_TRACE(c.name);
        // Without this, messages and pending steers of an earlier case would carry over into the
        // next.
        fresh_session();
        Turn turn = run(c.text, c.reactions);
        EXPECT_EQ(turn.stop_reason, c.stop_reason);
        EXPECT_EQ(turn.events, c.events);
        // The flag belongs to the engine and the status below belongs to the bus. They are cleared
        // separately, so both are checked.
        EXPECT_FALSE(engine->turn_running.load());
        EXPECT_EQ(snapshot().session_meta.status, wire::SessionStatus::idle);
    }
    // Replaces both objects together, because an engine keeps the bus it was created with. The
    // arguments match those of the members below, so a renewed session starts like the first one.
    void fresh_session() {
        bus = SessionBus::create(std::string(kEpoch), mock_meta(), 2048, 8u << 20);
        engine = MockEngine::create(bus);
    }
    // A steer left pending on the session, as a steer queued into the turn leaves it.
    void pending_steer(std::string id, std::string preview) {
        // Published before the turn attaches its receiver, so the steer is in the session's state
        // but its steer_queued event is not among the turn's events.
        wire::SessionEventKind queued = ev::SteerQueued{std::move(id), std::move(preview)};
        run_to_end(bus->publish(std::move(queued)));
    }

    // Must stay declared before the engine: members are initialised in order of declaration, and
    // the engine's initialiser uses this one.
    std::shared_ptr<SessionBus> bus =
        SessionBus::create(std::string(kEpoch), mock_meta(), 2048, 8u << 20);
    std::shared_ptr<MockEngine> engine = MockEngine::create(bus);
};

// ---------------------------------------------------------------------------------------------
// Event order of each script

TEST_F(MockEngineTest, ScriptsPublishTheirEventsInOrder) {
    // In the cases below a command counts only at the very start of the text, in lower case and as
    // a whole word: "/EDIT a.txt", " /compact" and "/compactly" are echoed instead. The user
    // message keeps the prompt exactly as typed, while the command's argument is trimmed:
    // "/approve   ls  " asks about "ls".
    const std::string workflow_start = R"(tool_start workflow L [workflow] {"workflow":"L"})";
    const std::string workflow_update = "tool_update \u25B8 step 1: inspect\n\u2713 step 1 done\n";
    // The workflow tool runs and ends before the approval is asked for. Its lines are therefore
    // the same whether the approval is then allowed or rejected.
    const std::string workflow_end =
        "tool_end completed exit=0 diffs=0 output=workflow step "
        "finished mid-turn";
    // Has no tool_start before it: the codemode tool starts only after it was allowed, and a
    // rejected turn never shows it.
    const std::string codemode_ask = "approval_requested codemode: Execute codemode script for L";
    // approval_resolved shows the answer as it was sent. "/approve" accepts an option id or kind
    // and speaks of the kind, so "allow-once" becomes "Approved (allow_once)"; an answer it does
    // not know, such as "Allow-Once", is a rejection quoted unchanged. "/trust-approve" accepts
    // both forms as well but quotes what it was given, and "/tools-mid" does the same when it
    // rejects. In each of these the turn still ends with "end_turn": a rejection is an answer, not
    // a cancel.
    const std::vector<GoldenCase> cases = {
        {"echo",
         "hi",
         {},
         "end_turn",
         {"status busy", "user: hi", "text: mock-echo: hi", "assistant: mock-echo: hi",
          "turn_finished end_turn"}},
        {"echo keeps the text untrimmed",
         "  hi  ",
         {},
         "end_turn",
         {"status busy", "user:   hi  ", "text: mock-echo:   hi  ", "assistant: mock-echo:   hi  ",
          "turn_finished end_turn"}},
        {"compact",
         "/compact",
         {},
         "end_turn",
         {"status busy", "user: /compact", "text: Context compacted.",
          "assistant: Context compacted.", "turn_finished end_turn"}},
        {"compact with instructions",
         "/compact keep the tests",
         {},
         "end_turn",
         {"status busy", "user: /compact keep the tests", "text: Context compacted.",
          "assistant: Context compacted.", "turn_finished end_turn"}},
        {"a longer word is echoed",
         "/compactly",
         {},
         "end_turn",
         {"status busy", "user: /compactly", "text: mock-echo: /compactly",
          "assistant: mock-echo: /compactly", "turn_finished end_turn"}},
        {"no case folding",
         "/EDIT a.txt",
         {},
         "end_turn",
         {"status busy", "user: /EDIT a.txt", "text: mock-echo: /EDIT a.txt",
          "assistant: mock-echo: /EDIT a.txt", "turn_finished end_turn"}},
        {"no trimming before the dispatch",
         " /compact",
         {},
         "end_turn",
         {"status busy", "user:  /compact", "text: mock-echo:  /compact",
          "assistant: mock-echo:  /compact", "turn_finished end_turn"}},
        {"usage",
         "/usage please",
         {},
         "end_turn",
         {"status busy", "user: /usage please", "text: mock-echo: /usage please",
          "assistant: mock-echo: /usage please", "turn_usage 1200/34/1234 cache_read=1000",
          "turn_finished end_turn"}},
        {"approve, allowed by option id",
         "/approve   ls  ",
         {answer("allow-once")},
         "end_turn",
         {"status busy", "user: /approve   ls  ", "thinking: Checking permission for command: ls",
          "approval_requested bash: ls", "approval_resolved allow-once",
          R"(tool_start Run ls [bash] {"command":"ls"})",
          "tool_update $ ls\nexecuted (allow_once)\n", "tool_end completed exit=0 diffs=0 output=-",
          "text: Approved (allow_once) and ran `ls`.",
          "assistant: Approved (allow_once) and ran `ls`.", "turn_finished end_turn"}},
        {"approve, allowed always",
         "/approve make",
         {answer("allow_always")},
         "end_turn",
         {"status busy", "user: /approve make", "thinking: Checking permission for command: make",
          "approval_requested bash: make", "approval_resolved allow_always",
          R"(tool_start Run make [bash] {"command":"make"})",
          "tool_update $ make\nexecuted (allow_always)\n",
          "tool_end completed exit=0 diffs=0 output=-",
          "text: Approved (allow_always) and ran `make`.",
          "assistant: Approved (allow_always) and ran `make`.", "turn_finished end_turn"}},
        {"approve, rejected",
         "/approve ls",
         {answer("reject-once")},
         "end_turn",
         {"status busy", "user: /approve ls", "thinking: Checking permission for command: ls",
          "approval_requested bash: ls", "approval_resolved reject-once",
          "text: Rejected (reject_once) command `ls`.",
          "assistant: Rejected (reject_once) command `ls`.", "turn_finished end_turn"}},
        {"approve, unknown answer quoted as given",
         "/approve ls",
         {answer("Allow-Once")},
         "end_turn",
         {"status busy", "user: /approve ls", "thinking: Checking permission for command: ls",
          "approval_requested bash: ls", "approval_resolved Allow-Once",
          "text: Rejected (Allow-Once) command `ls`.",
          "assistant: Rejected (Allow-Once) command `ls`.", "turn_finished end_turn"}},
        {"approve, empty command",
         "/approve ",
         {answer("reject_once")},
         "end_turn",
         {"status busy", "user: /approve ", "thinking: Checking permission for command: ",
          "approval_requested bash: ", "approval_resolved reject_once",
          "text: Rejected (reject_once) command ``.",
          "assistant: Rejected (reject_once) command ``.", "turn_finished end_turn"}},
        {"edit",
         "/edit  src/a.txt ",
         {},
         "end_turn",
         {"status busy", "user: /edit  src/a.txt ",
          R"(tool_start edit src/a.txt [edit] {"path":"src/a.txt"})",
          "tool_end completed exit=- diffs=1 output=-", "text: Edited src/a.txt.",
          "assistant: Edited src/a.txt.", "turn_finished end_turn"}},
        {"trust, by option id",
         "/trust-approve /p",
         {answer("trust-project")},
         "end_turn",
         {"status busy", "user: /trust-approve /p",
          "approval_requested project_trust: Trust project extensions & skills in /p?",
          "approval_resolved trust-project", "text: Trusted project /p (trust-project).",
          "assistant: Trusted project /p (trust-project).", "turn_finished end_turn"}},
        {"trust, by option kind",
         "/trust-approve /p",
         {answer("allow_always")},
         "end_turn",
         {"status busy", "user: /trust-approve /p",
          "approval_requested project_trust: Trust project extensions & skills in /p?",
          "approval_resolved allow_always", "text: Trusted project /p (allow_always).",
          "assistant: Trusted project /p (allow_always).", "turn_finished end_turn"}},
        {"trust, denied",
         "/trust-approve /p",
         {answer("dont-trust-project")},
         "end_turn",
         {"status busy", "user: /trust-approve /p",
          "approval_requested project_trust: Trust project extensions & skills in /p?",
          "approval_resolved dont-trust-project",
          "text: Denied project trust for /p (dont-trust-project).",
          "assistant: Denied project trust for /p (dont-trust-project).",
          "turn_finished end_turn"}},
        {"tools mid-turn, allowed by kind",
         "/tools-mid L",
         {answer("allow_once")},
         "end_turn",
         {"status busy", "user: /tools-mid L", workflow_start, workflow_update, workflow_end,
          codemode_ask, "approval_resolved allow_once",
          R"(tool_start codemode L [codemode] {"label":"L"})",
          "tool_end completed exit=0 diffs=0 output=codemode done",
          "text: Completed workflow + codemode for L.",
          "assistant: Completed workflow + codemode for L.", "turn_finished end_turn"}},
        {"tools mid-turn, allowed by the offered option id",
         "/tools-mid L",
         {answer("allow-once")},
         "end_turn",
         {"status busy", "user: /tools-mid L", workflow_start, workflow_update, workflow_end,
          codemode_ask, "approval_resolved allow-once",
          R"(tool_start codemode L [codemode] {"label":"L"})",
          "tool_end completed exit=0 diffs=0 output=codemode done",
          "text: Completed workflow + codemode for L.",
          "assistant: Completed workflow + codemode for L.", "turn_finished end_turn"}},
        {"tools mid-turn, rejected",
         "/tools-mid L",
         {answer("reject-once")},
         "end_turn",
         {"status busy", "user: /tools-mid L", workflow_start, workflow_update, workflow_end,
          codemode_ask, "approval_resolved reject-once",
          "text: Rejected codemode for L (reject-once).",
          "assistant: Rejected codemode for L (reject-once).", "turn_finished end_turn"}},
        {"slow",
         "/slow x",
         {},
         "end_turn",
         {"status busy", "user: /slow x", "text: step 1: x\n", "text: step 2: x\n",
          "text: step 3: x\n", "text: step 4: x\n",
          "assistant: step 1: x\nstep 2: x\nstep 3: x\nstep 4: x\n", "turn_finished end_turn"}},
        {"await-steer, with a steer queued while it waits",
         "/await-steer go",
         {steer_at("text: step 1:", "turn left")},
         "end_turn",
         {"status busy", "user: /await-steer go", "text: step 1: go\n",
          "steer_queued s1: turn left", "text: step 2: go\n", "text: step 3: go\n",
          "text: step 4: go\n", "steer_announced s1", "user (steered s1): turn left",
          "text: \n[steered: turn left]",
          "assistant: step 1: go\nstep 2: go\nstep 3: go\nstep 4: go\n\n[steered: turn left]",
          "turn_finished end_turn"}},
    };
    // The last case depends on its reaction: the steer is queued after step 1, while the script
    // waits. It is announced after step 4, appears as a user message of its own, and its text is
    // added to the answer, so the assistant message is the sum of all the text pieces before it.
    for (const GoldenCase& c : cases) run_case(c);
}

TEST_F(MockEngineTest, AttachmentsAreCountedInTheEchoAndSummarisedOnTheUserMessage) {
    // Two kinds of attachment, one with data and a name, one with neither.
    std::vector<wire::PromptAttachment> attachments{{"image", "image/png", "QUJD", "a.png"},
                                                    {"file", "text/plain", "", std::nullopt}};
    // With no text the user message shows a count in its place, while the echo still ends with the
    // empty text after its colon.
    Turn empty = run("", {}, attachments);
    EXPECT_EQ(empty.events,
              (std::vector<std::string>{
                  "status busy", "user: [2 attachment(s)]", "text: mock-echo (2 attachments): ",
                  "assistant: mock-echo (2 attachments): ", "turn_finished end_turn"}));
    // Index 1 is the user message, after "status busy".
    const auto& user = std::get<ev::MessageCommitted>(empty.published[1]).message;
    ASSERT_EQ(user.attachments.size(), 2u);
    // The summary keeps kind, type, name and size but not the data. Four base64 characters without
    // padding hold three bytes, hence the 3.
    EXPECT_EQ(user.attachments[0], (wire::MessageAttachment{"image", "image/png", "a.png", 3}));

    // A second turn on the same session. When there is text the user message shows just that, but
    // the echo goes on counting the attachments.
    Turn with_text = run("look", {}, attachments);
    EXPECT_EQ(with_text.events[1], "user: look");
    EXPECT_EQ(with_text.events[2], "text: mock-echo (2 attachments): look");
}

TEST_F(MockEngineTest, IdsArePrefixedVersion7Uuids) {
    // A UUID is 36 characters long as text, and its version digit stands at position 14, after 8
    // digits, a hyphen, 4 digits and another hyphen. The size is asserted first so that the index
    // is in range; a failed ASSERT leaves the lambda, not the test.
    auto check = [](const std::string& id, std::string_view prefix) {
        ASSERT_EQ(id.size(), prefix.size() + 36) << id;
        EXPECT_EQ(id.substr(0, prefix.size()), prefix) << id;
        EXPECT_EQ(id[prefix.size() + 14], '7') << id;  // the version digit
    };
    // The indexes below follow the golden list of an allowed "/approve": user message 1, request
    // 3, tool start 5, assistant message 9. They refer into this turn's list, so the turn must
    // stay alive while they are used.
    Turn approve = run("/approve ls", {answer("allow_once")});
    const auto& user = std::get<ev::MessageCommitted>(approve.published[1]).message;
    const auto& asked = std::get<ev::ApprovalRequested>(approve.published[3]).approval;
    const auto& started = std::get<ev::ToolStart>(approve.published[5]);
    const auto& assistant = std::get<ev::MessageCommitted>(approve.published[9]).message;
    check(user.id, "u-");
    check(asked.request_id, "req-");
    check(started.tool_call_id, "tc-");
    check(assistant.id, "a-");
    // Both prefixes are two characters long. Comparing what follows them shows that the two
    // messages do not share one id under different prefixes.
    EXPECT_NE(user.id.substr(2), assistant.id.substr(2));

    Turn tools = run("/tools-mid L", {answer("allow_once")});
    // The two tools of one script have different prefixes, so a workflow call and a codemode call
    // can be told apart by their ids alone.
    check(std::get<ev::ToolStart>(tools.published[2]).tool_call_id, "tc-wf-");
    check(std::get<ev::ApprovalRequested>(tools.published[5]).approval.request_id, "req-cm-");
    check(std::get<ev::ToolStart>(tools.published[7]).tool_call_id, "tc-cm-");

    Turn trust = run("/trust-approve /p", {answer("trust-project")});
    check(std::get<ev::ApprovalRequested>(trust.published[2]).approval.request_id, "req-trust-");

    // The steer must be queued during the wait for this turn to publish a steered message, which
    // is then event 8.
    Turn steered = run("/await-steer x", {steer_at("text: step 1:", "s")});
    const auto& steer_user = std::get<ev::MessageCommitted>(steered.published[8]).message;
    check(steer_user.id, "steer-u-");
    EXPECT_EQ(steer_user.role, "user");
    EXPECT_TRUE(steer_user.steered);
}

TEST_F(MockEngineTest, ApprovalsCarryTheirPayloadKindAndOptions) {
    // Rejected on purpose: the request is complete before the answer comes, so the outcome does
    // not matter for these checks.
    Turn approve = run("/approve ls -l", {answer("reject_once")});
    const auto& command = std::get<ev::ApprovalRequested>(approve.published[3]).approval;
    EXPECT_EQ(command.kind, wire::ApprovalKind::tool_call);
    // For a shell command the choices are inside the payload, under "options". The trust and
    // codemode requests below put them in this field instead.
    EXPECT_TRUE(command.options.empty());
    EXPECT_EQ(command.session_id, "sess-1");
    // The tool call id inside the payload is the one the script would run the tool under.
    const std::string tool_call_id =
        command.payload.find("toolCall")->find("toolCallId")->as_string();
    EXPECT_EQ(tool_call_id.substr(0, 3), "tc-");
    // The id is new in every run, so it is read from the payload first and then placed into the
    // expected text. The rest is compared exactly, including the order of the members.
    EXPECT_EQ(json::to_compact(command.payload),
              R"({"command":"ls -l","tool":"bash","toolCall":{"toolCallId":")" + tool_call_id +
                  R"(","title":"Run ls -l","rawInput":{"command":"ls -l"},)"
                  R"("_meta":{"tolv/toolName":"bash"}},"options":[)"
                  R"({"optionId":"allow-once","name":"Allow once","kind":"allow_once"},)"
                  R"({"optionId":"reject-once","name":"Reject","kind":"reject_once"}]})");

    // The rejected turn above started no tool, so an allowed one is needed to compare the id that
    // was asked about with the id that ran.
    Turn allowed = run("/approve ls -l", {answer("allow_once")});
    const auto& asked = std::get<ev::ApprovalRequested>(allowed.published[3]).approval;
    EXPECT_EQ(asked.payload.find("toolCall")->find("toolCallId")->as_string(),
              std::get<ev::ToolStart>(allowed.published[5]).tool_call_id);

    // The trust request comes at index 2, since this script publishes no thinking text before it.
    Turn trust = run("/trust-approve /w", {answer("dont-trust-project")});
    const auto& project = std::get<ev::ApprovalRequested>(trust.published[2]).approval;
    EXPECT_EQ(project.kind, wire::ApprovalKind::project_trust);
    // The ids differ from the kinds here, which is why the script must understand an answer given
    // in either form.
    EXPECT_EQ(project.options, (std::vector<wire::ApprovalOption>{
                                   {"trust-project", "Trust and remember", "allow_always"},
                                   {"dont-trust-project", "Don't trust", "reject_once"}}));
    // The listed files are part of the script; the argument "/w" changes the project member only.
    EXPECT_EQ(json::to_compact(project.payload),
              R"({"project":"/w","tool":"project_trust","files":)"
              R"([".tolv-python/extensions/custom.py",".tolv/skills/demo/SKILL.md"]})");

    Turn tools = run("/tools-mid L", {answer("reject_once")});
    const auto& codemode = std::get<ev::ApprovalRequested>(tools.published[5]).approval;
    EXPECT_EQ(codemode.kind, wire::ApprovalKind::tool_call);
    // The ids and kinds match those in the shell command's payload, but the first name is spelled
    // "Allow Once" here and "Allow once" there.
    EXPECT_EQ(codemode.options,
              (std::vector<wire::ApprovalOption>{{"allow-once", "Allow Once", "allow_once"},
                                                 {"reject-once", "Reject", "reject_once"}}));
    // The raw string needs its own delimiter, because the text itself contains a closing bracket
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(json::to_compact(codemode.payload),
              R"j({"tool":"codemode","code":"return run('L')"})j");
}

TEST_F(MockEngineTest, EditCarriesOneDiffAndTheSnapshotKeepsItOnTheAnswer) {
    // The file need not exist: the diff's two texts are fixed and only the path comes from the
    // prompt.
    Turn turn = run("/edit notes.txt");
    const auto& end = std::get<ev::ToolEnd>(turn.published[3]);
    ASSERT_EQ(end.diffs.size(), 1u);
    EXPECT_EQ(end.diffs[0],
              (wire::FileDiff{"notes.txt", "one\na\nthree\n", "one\nb\nthree\nfour\n"}));

    // Looks at the state after the turn. The answer was committed without tool calls of its own,
    // so the session moved the finished edit onto it, and none is left among the active ones.
    wire::SessionStateSnapshot s = snapshot();
    ASSERT_EQ(s.committed_messages.size(), 2u);
    ASSERT_EQ(s.committed_messages[1].tool_calls.size(), 1u);
    EXPECT_EQ(s.committed_messages[1].tool_calls[0].status, "completed");
    EXPECT_TRUE(s.active_tool_calls.empty());
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(MockEngineTest, CancelEndsTheTurnAtEachCancellationPoint) {
    // Each reaction fires on the last event before the place under test, so the script is waiting
    // there, or about to check, when the cancel arrives. Cancelling at step 2 of "/slow" leaves
    // two text lines and no step 3. Where an approval is open, the cancel answers it first, which
    // is why "approval_resolved cancelled" comes before the end.
    const std::vector<GoldenCase> cases = {
        {"hold wait",
         "/hold on",
         {cancel_at("user:")},
         "cancelled",
         {"status busy", "user: /hold on", "turn_finished cancelled"}},
        {"before step 3 of slow",
         "/slow x",
         {cancel_at("text: step 2:")},
         "cancelled",
         {"status busy", "user: /slow x", "text: step 1: x\n", "text: step 2: x\n",
          "turn_finished cancelled"}},
        {"the steer wait",
         "/await-steer x",
         {cancel_at("text: step 1:")},
         "cancelled",
         {"status busy", "user: /await-steer x", "text: step 1: x\n", "turn_finished cancelled"}},
        {"approve's approval wait",
         "/approve ls",
         {cancel_at("approval_requested")},
         "cancelled",
         {"status busy", "user: /approve ls", "thinking: Checking permission for command: ls",
          "approval_requested bash: ls", "approval_resolved cancelled", "turn_finished cancelled"}},
        {"trust's approval wait",
         "/trust-approve /p",
         {cancel_at("approval_requested")},
         "cancelled",
         {"status busy", "user: /trust-approve /p",
          "approval_requested project_trust: Trust project extensions & skills in /p?",
          "approval_resolved cancelled", "turn_finished cancelled"}},
        {"codemode's approval wait",
         "/tools-mid L",
         {cancel_at("approval_requested")},
         "cancelled",
         {"status busy", "user: /tools-mid L",
          R"(tool_start workflow L [workflow] {"workflow":"L"})",
          "tool_update \u25B8 step 1: inspect\n\u2713 step 1 done\n",
          "tool_end completed exit=0 diffs=0 output=workflow step finished mid-turn",
          "approval_requested codemode: Execute codemode script for L",
          "approval_resolved cancelled", "turn_finished cancelled"}},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
        // The session is still the one of this case, since the next one is created at the start of
        // the next run.
        wire::SessionStateSnapshot s = snapshot();
        EXPECT_EQ(s.session_meta.last_stop_reason, "cancelled");
        // Text streamed before the cancel must not turn into an answer. In the codemode case the
        // finished workflow call is still committed when the turn ends, under an id beginning with
        // "assistant-tools-", which this check lets through because its second character is not a
        // hyphen.
        for (const wire::CommittedMessage& m : s.committed_messages) {
            EXPECT_NE(m.id.substr(0, 2), "a-") << "no assistant message";
        }
    }
}

TEST_F(MockEngineTest, CancelRightAfterTheUserMessageEndsEveryTurn) {
    // The bus is held while the turn starts, so the cancel lands before the turn's first
    // cancellation point after the user message.
    Turn turn = run_to_end([](std::shared_ptr<MockEngine> engine) -> asio::awaitable<Turn> {
        // Done before the bus is locked and the turn started, so that "status busy" and the user
        // message are both received.
        BusAttachment attached = co_await engine->bus()->attach(std::nullopt, std::nullopt);
        // The prompt signals through this channel that it has started. Without it the test could
        // set the flag too early, and a starting turn clears a flag left from before.
        auto [started_tx, started_rx] = runtime::OneShot<bool>::make();
        // Held until the short block below moves it into a local variable that is destroyed at
        // once. Were it kept longer, the turn could not publish and the driver would wait for
        // events that never come.
        auto held = co_await engine->bus()->lock_state();
        auto task =
            runtime::spawn_task(co_await asio::this_coro::executor,
                                engine->prompt("/edit a.txt", std::vector<wire::PromptAttachment>(),
                                               std::move(started_tx)),
                                "mock-turn");
        // A closed channel would mean that the prompt ended without starting. The running flag
        // must be up by the time the signal arrives, because a cancel depends on it.
        auto fired = co_await started_rx.recv();
        if (!fired || !engine->turn_running.load()) throw std::runtime_error("not started");
        // The cancel's flag; its approval step would need the bus, and none is pending.
        engine->cancel_requested.store(true);
        { auto released = std::move(held); }
        // The cancel has already been made, so no reaction is needed.
        co_return co_await drive(engine, std::move(attached.events), std::move(task),
                                 std::vector<Reaction>());
    }(engine));
    EXPECT_EQ(turn.stop_reason, "cancelled");
    // "/edit" waits for nobody and would normally run straight through. That no tool_start follows
    // the user message shows that the flag is checked before the script begins.
    EXPECT_EQ(turn.events, (std::vector<std::string>{"status busy", "user: /edit a.txt",
                                                     "turn_finished cancelled"}));
}

TEST_F(MockEngineTest, CancelledTurnsDropTheSteersStillPending) {
    // The steer comes first in each list because it is published after the receiver was attached.
    // It is cleared with the reason "aborted", after the approval is resolved and before
    // turn_finished.
    const std::vector<GoldenCase> cases = {
        {"approve",
         "/approve ls",
         {cancel_at("approval_requested")},
         "cancelled",
         {"steer_queued s9: later", "status busy", "user: /approve ls",
          "thinking: Checking permission for command: ls", "approval_requested bash: ls",
          "approval_resolved cancelled", "steer_cleared s9 aborted", "turn_finished cancelled"}},
        {"trust",
         "/trust-approve /p",
         {cancel_at("approval_requested")},
         "cancelled",
         {"steer_queued s9: later", "status busy", "user: /trust-approve /p",
          "approval_requested project_trust: Trust project extensions & skills in /p?",
          "approval_resolved cancelled", "steer_cleared s9 aborted", "turn_finished cancelled"}},
        {"hold",
         "/hold",
         {cancel_at("user:")},
         "cancelled",
         {"steer_queued s9: later", "status busy", "user: /hold", "steer_cleared s9 aborted",
          "turn_finished cancelled"}},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case queues a steer with the same id, so it must start without one from the case
        // before.
        fresh_session();
        Turn turn = run_to_end(
            [](std::shared_ptr<MockEngine> engine, GoldenCase c) -> asio::awaitable<Turn> {
                // Engine and case arrive as parameters by value, so the coroutine's frame owns
                // copies of them across its suspensions. Nothing is captured, since captures would
                // live in the lambda object and not in the frame.
                BusAttachment attached = co_await engine->bus()->attach(std::nullopt, std::nullopt);
                wire::SessionEventKind queued = ev::SteerQueued{"s9", "later"};
                // Published between the attach and the start of the turn. That puts the steer's
                // own event into the list, which the ordinary run could not do because it attaches
                // by itself.
                co_await engine->bus()->publish(std::move(queued));
                auto task = runtime::spawn_task(
                    co_await asio::this_coro::executor,
                    engine->prompt(c.text, std::vector<wire::PromptAttachment>(), std::nullopt),
                    "mock-turn");
                co_return co_await drive(engine, std::move(attached.events), std::move(task),
                                         c.reactions);
            }(engine, c));
        EXPECT_EQ(turn.stop_reason, c.stop_reason);
        EXPECT_EQ(turn.events, c.events);
        // The events above show that the steer was announced as cleared; this shows that the
        // session's state agrees.
        EXPECT_TRUE(snapshot().pending_steers.empty());
    }
}

TEST_F(MockEngineTest, ACancelLeftFromAnEarlierTurnDoesNotEndTheNextOne) {
    // Set with no turn running, as a cancel that arrived too late would leave it. Starting a turn
    // has to reset it, or this one would end right after its user message.
    engine->cancel_requested.store(true);
    Turn turn = run("hi");
    EXPECT_EQ(turn.stop_reason, "end_turn");
    EXPECT_EQ(turn.events.back(), "turn_finished end_turn");
}

TEST_F(MockEngineTest, AnApprovalWhoseChannelClosesCountsAsCancelled) {
    // A second request under the same id replaces the first and closes its channel.
    Turn turn = run_to_end([](std::shared_ptr<MockEngine> engine) -> asio::awaitable<Turn> {
        // The same receiver is read first by the loop here and then by the driver, which goes on
        // where the loop stopped.
        BusAttachment attached = co_await engine->bus()->attach(std::nullopt, std::nullopt);
        auto task = runtime::spawn_task(
            co_await asio::this_coro::executor,
            engine->prompt("/approve ls", std::vector<wire::PromptAttachment>(), std::nullopt),
            "mock-turn");
        // Reads up to the approval request, since its id is needed to send a second one under it.
        for (;;) {
            auto received = co_await attached.events.recv();
            if (!received) throw std::runtime_error("receiver closed");
            const wire::SessionEventKind event = testing::event_of(*received);
            const auto* asked = std::get_if<ev::ApprovalRequested>(&event);
            if (!asked) continue;
            // The new request takes over the id, so the engine's wait can no longer be answered.
            // The wait returned here is not used and goes out of scope on leaving the loop.
            ApprovalWait replaced = co_await engine->bus()->request_approval(
                asked->approval.request_id, "other", "", json::Value(),
                wire::ApprovalKind::tool_call, std::vector<wire::ApprovalOption>());
            break;
        }
        // The events read by the loop are missing from this turn's list. That is why the end of
        // the list is compared and not the whole.
        co_return co_await drive(engine, std::move(attached.events), std::move(task),
                                 std::vector<Reaction>());
    }(engine));
    EXPECT_EQ(turn.stop_reason, "cancelled");
    EXPECT_EQ(turn.events.back(), "turn_finished cancelled");
}

// Covers a turn that is destroyed while suspended, so it never reaches the code that would publish
// its end. The running flag must still go down, or the engine would look occupied from then on.
TEST_F(MockEngineTest, DroppingTheTurnsTaskClearsTurnRunning) {
    const bool busy_after =
        run_to_end([](std::shared_ptr<MockEngine> engine) -> asio::awaitable<bool> {
            BusAttachment attached = co_await engine->bus()->attach(std::nullopt, std::nullopt);
            auto task = runtime::spawn_task(
                co_await asio::this_coro::executor,
                engine->prompt("/hold", std::vector<wire::PromptAttachment>(), std::nullopt),
                "mock-turn");
            // Waits for the user message, which shows that the turn is under way; "/hold" then
            // stays waiting until it is cancelled or dropped.
            for (;;) {
                auto received = co_await attached.events.recv();
                if (!received) throw std::runtime_error("receiver closed");
                if (std::holds_alternative<ev::MessageCommitted>(testing::event_of(*received))) {
                    break;
                }
            }
            if (!engine->turn_running.load()) throw std::runtime_error("turn not running");
            // Stops the task itself. Unlike a cancel this does not ask the script to end, so there
            // is no stop reason to return.
            task.abort();
            // Joining waits until the task is really gone, so the flag is not read too early. A
            // turn that ended in some other way would make the checks below meaningless.
            auto ended = co_await task.join();
            if (ended || ended.error().kind != runtime::TaskError::Kind::Aborted) {
                throw std::runtime_error("turn not aborted");
            }
            // The bus knows what was published, and the last status was busy. It is read here
            // because it needs a coroutine, while the engine's flag is read after the run.
            co_return co_await engine->bus()->is_busy();
        }(engine));
    EXPECT_FALSE(engine->turn_running.load());
    EXPECT_TRUE(busy_after) << "an abandoned turn publishes nothing more";
}

TEST_F(MockEngineTest, SteersStillPendingAtTheEndOfATurnAreClearedBeforeUsageAndTheEnd) {
    // Queued before the turn attaches, so the list below begins with "status busy" and not with
    // the two steer_queued events.
    pending_steer("s1", "first");
    pending_steer("s2", "second");
    Turn turn = run("/usage");
    // One event for each steer, in the order they were queued. They come after the answer and
    // before the usage, with the reason "aborted" even though the turn itself ends normally.
    EXPECT_EQ(
        turn.events,
        (std::vector<std::string>{
            "status busy", "user: /usage", "text: mock-echo: /usage",
            "assistant: mock-echo: /usage", "steer_cleared s1 aborted", "steer_cleared s2 aborted",
            "turn_usage 1200/34/1234 cache_read=1000", "turn_finished end_turn"}));
    EXPECT_TRUE(snapshot().pending_steers.empty());
}

// ---------------------------------------------------------------------------------------------
// Permission mode, catalog and context report

TEST_F(MockEngineTest, PermissionModeAcceptsExactlyTheThreeModes) {
    struct Case {
        std::string mode;
        bool accepted;
    };
    // The match is exact: another case, a space on either side, an underscore in place of the
    // hyphen or an empty text is refused. "ask" is accepted although it is already the mode.
    const Case cases[] = {
        {"ask", true},  {"auto", true},   {"always-approve", true},
        {"Ask", false}, {" auto", false}, {"auto ", false},
        {"", false},    {"yolo", false},  {"always_approve", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A refused case expects the default mode and seq 0, which holds only on a session where
        // nothing was published before.
        fresh_session();
        Result<std::string, AcpError> set = run_to_end(engine->set_permission_mode(c.mode));
        wire::SessionStateSnapshot s = snapshot();
        if (c.accepted) {
            ASSERT_TRUE(set.ok());
            // On success the mode that was set is returned.
            EXPECT_EQ(*set, c.mode);
            EXPECT_EQ(s.session_meta.permission_mode, c.mode);
        } else {
            ASSERT_FALSE(set.ok());
            // The rejected text is quoted unchanged, so an empty mode gives a message that ends
            // after the colon and its space.
            EXPECT_EQ(set.error(), AcpError::rpc(-32602, "unknown permission mode: " + c.mode));
            EXPECT_EQ(set.error().display(),
                      "ACP error (-32602): unknown permission mode: " + c.mode);
            EXPECT_EQ(s.session_meta.permission_mode, "ask");
            EXPECT_EQ(s.snapshot_seq, 0u) << "nothing published";
        }
    }
}

TEST_F(MockEngineTest, PermissionModePublishesOnlyChanges) {
    // The second of each pair asks for the mode already in force. It must succeed like the first,
    // but publish nothing.
    for (const char* mode : {"auto", "auto", "ask", "ask"}) {
        ASSERT_TRUE(run_to_end(engine->set_permission_mode(mode)).ok());
    }
    // ask (the start) -> auto -> ask: two changes.
    EXPECT_EQ(snapshot().snapshot_seq, 2u);
}

TEST_F(MockEngineTest, AlwaysApproveStillAsksForEveryApproval) {
    // Set before the turn attaches, so its meta_updated event is not in the turn's list and the
    // approval request keeps its usual index, 3.
    ASSERT_TRUE(run_to_end(engine->set_permission_mode("always-approve")).ok());
    // The answer is still needed: in this mode too the script stops at the approval until somebody
    // resolves it.
    Turn turn = run("/approve ls", {answer("allow_once")});
    EXPECT_EQ(turn.events[3], "approval_requested bash: ls");
    EXPECT_EQ(turn.stop_reason, "end_turn");
}

TEST(MockCatalog, FillsModelsThinkingLevelsAndCommandsReplacingAnyHeld) {
    wire::SessionMeta meta;
    // Each list starts with an entry that is not in the catalog. Appending instead of replacing
    // would leave "old" in front and fail the comparisons.
    meta.models = {{"old", "Old"}};
    meta.thinking_levels = {"old"};
    meta.commands = {{"old", "Old"}};
    fill_mock_session_catalog(meta);
    EXPECT_EQ(meta.models, (std::vector<wire::ModelChoice>{{"mock-small", "Mock small"},
                                                           {"mock-large", "Mock large"}}));
    // The order is compared too: from the strongest level down to "off".
    EXPECT_EQ(meta.thinking_levels, (std::vector<std::string>{"max", "xhigh", "high", "medium",
                                                              "low", "minimal", "off"}));
    EXPECT_EQ(meta.commands,
              (std::vector<wire::SlashCommand>{{"approve", "Ask about a shell command"},
                                               {"compact", "Compact the conversation"}}));
}

TEST(MockContextReport, HasTheFixedBreakdownInMemberOrder) {
    // The parts add up to the total: 1200 + 900 + 500 + 3400 + 1000 + 1500 + 500 + 1000 = 10000,
    // with the two zero parts adding nothing. The first four make the prefix, 6000. "used" is a
    // separate number, 12000, and is not that sum. Parts without a count leave the member out,
    // while summaries has a count of 0.
    const std::string estimate =
        R"({"sessionId":"s-1","estimator":"chars/4",)"
        R"("counter":{"method":"estimate","note":"no_tokenizer"},"parts":[)"
        R"({"kind":"system_prompt","tokens":1200,"method":"estimate"},)"
        R"({"kind":"context_files","tokens":900,"method":"estimate","count":1},)"
        R"({"kind":"skills","tokens":500,"method":"estimate","count":3},)"
        R"({"kind":"tool_definitions","tokens":3400,"method":"estimate","count":12},)"
        R"({"kind":"user_messages","tokens":1000,"method":"estimate","count":3},)"
        R"({"kind":"assistant_text","tokens":1500,"method":"estimate"},)"
        R"({"kind":"reasoning","tokens":0,"method":"estimate"},)"
        R"({"kind":"tool_calls","tokens":500,"method":"estimate","count":2},)"
        R"({"kind":"tool_results","tokens":1000,"method":"estimate","count":2},)"
        R"({"kind":"summaries","tokens":0,"method":"estimate","count":0}],)"
        R"("estimatedTokens":10000,"prefixTokens":6000,"used":12000,"size":200000})";
    // No method and "local" give the same report, including the note on the counter.
    EXPECT_EQ(json::to_compact(context_breakdown_json("s-1", std::nullopt)), estimate);
    EXPECT_EQ(json::to_compact(context_breakdown_json("s-1", "local")), estimate);

    // Must outlive the loop below, which reads its parts by reference.
    json::Value provider = context_breakdown_json("s-1", "provider");
    // For "provider" the counter has the method alone, without the note.
    EXPECT_EQ(json::to_compact(*provider.find("counter")), R"({"method":"provider"})");
    std::uint64_t total = 0;
    std::uint64_t prefix = 0;
    const json::Array& parts = provider.find("parts")->as_array();
    // Checks the sums from the parts themselves instead of repeating the numbers, so the totals
    // and the prefix must stay in step with the table. The prefix is the first four parts, which
    // makes their position matter.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].find("method")->as_string(), "provider");
        total += parts[i].find("tokens")->as_u64();
        if (i < 4) prefix += parts[i].find("tokens")->as_u64();
    }
    EXPECT_EQ(total, provider.find("estimatedTokens")->as_u64());
    EXPECT_EQ(prefix, provider.find("prefixTokens")->as_u64());
}

TEST_F(MockEngineTest, DeleteSessionPublishesNothing) {
    // A mock session keeps nothing beside its bus, so its delete has nothing to send.
    const bool quiet = run_to_end([](std::shared_ptr<MockEngine> engine) -> asio::awaitable<bool> {
        // Attached before the delete, so an event sent by it would be waiting in this receiver.
        BusAttachment attached = co_await engine->bus()->attach(std::nullopt, std::nullopt);
        co_await engine->delete_session();
        // Looks without waiting: an ordinary receive would hang here, because the expected result
        // is that nothing comes.
        co_return !attached.events.try_recv();
    }(engine));
    EXPECT_TRUE(quiet);
}

}  // namespace
}  // namespace kavrel::daemon
