/*
 * Plays one turn of a mock session, from the prompt text to a stop reason. prompt() raises the
 * turn flags, publishes the busy status and the user's message, then lets run_script() choose an
 * answer by the text's prefix. A returned answer is committed and followed by the end of the turn;
 * an empty outcome means the script has already ended it through finish_cancelled(). Events
 * collect in a HeldEvents and go to the bus in batches, so they must be published before anything
 * that waits or publishes directly.
 */
#include "engine/mock/mock_engine.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "engine/mock/mock_scripts.h"
#include "engine/permission_mode.h"
#include "engine/turn_messages.h"
#include "platform/uuid.h"
#include "session_bus/session_bus.h"
#include "text/characters.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace mock {

std::string new_id(std::string_view prefix) {
    std::string id;
    // 36 is the length of a UUID in its hyphenated text form, so neither append has to grow the
    // string: "tc-" takes 3 + 36 = 39 characters.
    id.reserve(prefix.size() + 36);
    id.append(prefix);
    // Only a failing system random source gets here; there is no id to fall back on.
    if (Result<void> made = platform::append_uuid_v7_text(id); !made) {
        throw std::runtime_error("mock engine: no random bytes for an id: " + made.error());
    }
    return id;
}

asio::awaitable<void> HeldEvents::publish(SessionBus& bus) {
    // This case is common: prompt() has already published its first batch when run_script() asks
    // again before starting a script.
    if (events_.empty()) co_return;
    co_await bus.publish_all(events_);
    // The same object goes on to collect the end of the turn, so without this the busy status and
    // the user's message would be published twice.
    events_.clear();
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    // The timer lives in the coroutine's frame, so dropping the coroutine during the wait destroys
    // the timer and cancels the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

wire::SessionEventKind text_delta(std::string delta) {
    return wire::event::TextDelta{std::move(delta)};
}

wire::SessionEventKind turn_finished(std::string stop_reason) {
    return wire::event::TurnFinished{std::move(stop_reason)};
}

wire::SessionEventKind message_committed(wire::CommittedMessage message) {
    return wire::event::MessageCommitted{std::move(message)};
}

}  // namespace mock

namespace {

using namespace std::chrono_literals;

// The rest of the text after the prefix, without white space at both ends.
std::string argument_after(std::string_view text, std::string_view prefix) {
    // The caller must have checked that the text starts with the prefix, since substr throws for a
    // position past the end. "/edit  a.txt " gives "a.txt", and "/edit " alone gives an empty
    // argument.
    return std::string(text::trim_white_space(text.substr(prefix.size())));
}

// Clears turn_running when the turn ends, however it ends (its task may be dropped mid-way).
// The turn's frame holds the engine for longer than the guard, so a reference is enough.
class TurnGuard {
  public:
    explicit TurnGuard(std::atomic<bool>& flag) : flag_(flag) {}
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;
    // Only turn_running is reset here; a cancel request left unread stays set until the next
    // prompt() clears it.
    ~TurnGuard() { flag_.store(false); }

  private:
    std::atomic<bool>& flag_;
};

wire::SessionEventKind status_busy() {
    return wire::event::SessionStatusChanged{wire::SessionStatus::busy};
}

wire::SessionEventKind steer_cleared(std::string steer_id) {
    return wire::event::SteerCleared{std::move(steer_id), "aborted"};
}

// Fixed numbers that add up: 1200 input + 34 output = 1234 total. The 1000 cache reads are not
// added on top.
wire::SessionEventKind usage_report() {
    wire::TokenUsage usage;
    usage.input_tokens = 1200;
    usage.output_tokens = 34;
    usage.total_tokens = 1234;
    usage.cache_read_tokens = 1000;
    return wire::event::TurnUsage{usage};
}

wire::CommittedMessage user_message(const std::string& text,
                                    const std::vector<wire::PromptAttachment>& attachments) {
    return prompt_user_message(mock::new_id("u-"), text, attachments);
}

wire::CommittedMessage assistant_message(std::string answer) {
    wire::CommittedMessage m;
    m.id = mock::new_id("a-");
    m.role = "assistant";
    m.text = std::move(answer);
    m.timestamp_ms = now_epoch_ms();
    return m;
}

// Gives "mock-echo: hi" without attachments and "mock-echo (2 attachments): hi" with two. The
// whole prompt is echoed, including an unknown slash command.
std::string echo_answer(const std::string& text, std::size_t attachment_count) {
    if (attachment_count == 0) {
        constexpr std::string_view kEcho = "mock-echo: ";
        std::string answer;
        answer.reserve(kEcho.size() + text.size());
        answer.append(kEcho).append(text);
        return answer;
    }
    return fmt::format("mock-echo ({} attachments): {}", attachment_count, text);
}

// Adds a steer_cleared, reason "aborted", for each steer still pending.
asio::awaitable<void> clear_pending_steers(SessionBus& bus, mock::HeldEvents& held) {
    std::vector<wire::PendingSteer> pending = co_await bus.pending_steers();
    for (wire::PendingSteer& steer : pending) held.add(steer_cleared(std::move(steer.steer_id)));
}

// The scripts that wait or publish by themselves, by the prefix that asks for one; the prefixes
// exclude one another.
using ScriptRunner = asio::awaitable<mock::ScriptOutcome> (*)(std::shared_ptr<MockEngine>,
                                                              std::string);
struct Script {
    std::string_view prefix;
    ScriptRunner run;
};

// Each prefix ends in a space, so a bare "/slow" matches nothing here and is echoed instead.
const std::array<Script, 6> kScripts{{
    {"/approve ", mock::run_approve},
    {"/edit ", mock::run_edit},
    {"/trust-approve ", mock::run_trust_approve},
    {"/tools-mid ", mock::run_tools_mid},
    {"/slow ",
     [](std::shared_ptr<MockEngine> engine, std::string step_text) {
         return mock::run_stepped(std::move(engine), std::move(step_text), false);
     }},
    {"/await-steer ",
     [](std::shared_ptr<MockEngine> engine, std::string step_text) {
         return mock::run_stepped(std::move(engine), std::move(step_text), true);
     }},
}};

// The script the text asks for. An answer given at once joins the held events; a script has
// them published before it starts.
asio::awaitable<mock::ScriptOutcome> run_script(std::shared_ptr<MockEngine> engine,
                                                const std::string& text,
                                                std::size_t attachment_count,
                                                mock::HeldEvents& held) {
    for (const Script& script : kScripts) {
        if (!text.starts_with(script.prefix)) continue;
        // Scripts publish straight to the bus, so an event still held here would otherwise arrive
        // after theirs.
        co_await held.publish(*engine->bus());
        co_return co_await script.run(engine, argument_after(text, script.prefix));
    }
    // The two tests accept the bare command and the command with an argument, but let "/compactor"
    // fall through to the echo.
    std::string answer = text == "/compact" || text.starts_with("/compact ")
                             ? std::string("Context compacted.")
                             : echo_answer(text, attachment_count);
    held.add(mock::text_delta(answer));
    co_return answer;
}

}  // namespace

std::shared_ptr<MockEngine> MockEngine::create(std::shared_ptr<SessionBus> bus) {
    return std::make_shared<MockEngine>(std::move(bus));
}

MockEngine::MockEngine(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}

Engine::Outcome<std::string> MockEngine::prompt(std::string text,
                                                std::vector<wire::PromptAttachment> attachments,
                                                std::optional<TurnStartedSender> started) {
    // The body starts only when the returned awaitable is first awaited, so the engine must live
    // until then; from here on the frame shares ownership. It must already be owned by a
    // shared_ptr, as create() arranges, or shared_from_this() throws.
    const std::shared_ptr<MockEngine> engine = shared_from_this();
    const bool hold = text.starts_with("/hold");
    if (hold) co_await mock::pause(100ms);

    // Raised before started is sent, because cancel() records a request only while this flag is
    // set.
    engine->turn_running.exchange(true);
    // Drops a request left by an earlier turn. A cancel during an approval wait sets the flag, but
    // the script ends on the "cancelled" decision without reading it, so it would otherwise stop
    // this turn.
    engine->cancel_requested.exchange(false);
    TurnGuard guard(engine->turn_running);
    if (started) started->send(true);

    const std::shared_ptr<SessionBus>& bus = engine->bus();
    mock::HeldEvents held;
    held.add(status_busy());
    held.add(mock::message_committed(user_message(text, attachments)));
    // Published before the cancellation point: a cancel sent while they wait for the bus lands.
    co_await held.publish(*bus);

    if (hold) {
        // At most 1000 waits of 10 ms, about 10 s; after that the turn goes on and answers like
        // any other. The flag is only read here, so that the test below can consume it.
        for (int i = 0; i < 1000 && !engine->cancel_requested.load(); ++i) {
            co_await mock::pause(10ms);
        }
    }
    if (engine->cancel_requested.exchange(false)) co_return co_await engine->finish_cancelled();

    mock::ScriptOutcome answer = co_await run_script(engine, text, attachments.size(), held);
    // The script has published its own turn_finished, so nothing more may be published for this
    // turn.
    if (!answer) co_return std::string("cancelled");

    held.add(mock::message_committed(assistant_message(std::move(*answer))));
    // The test spares a turn without steers the wait on the bus.
    if (bus->steers_pending()) co_await clear_pending_steers(*bus, held);
    if (text.starts_with("/usage")) held.add(usage_report());
    // Added last, so that the committed answer, the cleared steers and the usage all reach clients
    // before the turn is reported finished.
    held.add(mock::turn_finished("end_turn"));
    co_await held.publish(*bus);
    co_return std::string("end_turn");
}

Engine::Outcome<std::string> MockEngine::set_permission_mode(std::string mode) {
    const std::shared_ptr<MockEngine> engine = shared_from_this();
    // Checked before the bus is touched, so a refused mode leaves the session's mode as it was.
    if (Result<void, AcpError> valid = validate_permission_mode(mode); !valid) {
        co_return fail(std::move(valid).error());
    }
    co_await engine->bus()->set_permission_mode(mode);
    co_return mode;
}

// The common ending for a cancel seen by prompt() and one seen by a script. It uses its own batch,
// so cleared steers and the final event go out together, steers first. The caller must publish
// nothing for the turn afterwards.
asio::awaitable<std::string> MockEngine::finish_cancelled() {
    const std::shared_ptr<MockEngine> engine = shared_from_this();
    mock::HeldEvents held;
    if (engine->bus()->steers_pending()) co_await clear_pending_steers(*engine->bus(), held);
    held.add(mock::turn_finished("cancelled"));
    co_await held.publish(*engine->bus());
    co_return "cancelled";
}

}  // namespace kavrel::daemon
