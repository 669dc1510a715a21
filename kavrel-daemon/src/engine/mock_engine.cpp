/*
 * Plays a mock session's turn and publishes each event to the bus as soon as it is made. prompt()
 * marks the turn as running, publishes the busy status and the user's message, and has
 * run_script() produce the answer. It then commits that answer, clears leftover steers and
 * publishes the end of the turn. A cancelled turn ends through finish_cancelled() instead, and an
 * empty script outcome means that the turn must get no further events. The coroutines share the
 * engine through a shared_ptr and coordinate through its two atomic flags.
 */
#include "engine/mock_engine.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>

#include "engine/mock_scripts.h"
#include "home/home.h"
#include "lib/lifetime.h"
#include "platform/uuid.h"
#include "session_bus/session_bus.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace mock {

std::string new_id(std::string_view prefix) {
    Result<std::string> uuid = platform::new_uuid_v7_text();
    // Only a failing system random source gets here; there is no id to fall back on.
    if (!uuid) throw std::runtime_error("mock engine: no random bytes for an id: " + uuid.error());
    // The prefix shows what an id belongs to, such as "u-" for a user's message and "a-" for an
    // assistant's.
    std::string id(prefix);
    id += *uuid;
    return id;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    // The timer belongs to the coroutine's frame, so it lives through the wait and cancels it if
    // the coroutine is dropped.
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
    // Relies on the caller's starts_with test: substr throws when the prefix is longer than the
    // text. "/slow  go " gives "go".
    return std::string(home::trim_white_space(text.substr(prefix.size())));
}

// Clears turn_running when the turn ends, however it ends (its task may be dropped mid-way).
// The turn's frame holds the engine for longer than the guard, so a reference is enough.
class TurnGuard {
  public:
    explicit TurnGuard(std::atomic<bool>& flag) : flag_(flag) {}
    // Not copyable, because a copy would clear the flag when it went away, while the turn was
    // still running.
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;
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

// A fixed report in which 1200 input and 34 output tokens make the total of 1234; the 1000 cache
// reads are not counted again.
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

std::string echo_answer(const std::string& text, std::size_t attachment_count) {
    // An attachment count appears only when there is one to report: "mock-echo: hi", but
    // "mock-echo (1 attachments): hi" for a single attachment.
    if (attachment_count == 0) return fmt::format("mock-echo: {}", text);
    return fmt::format("mock-echo ({} attachments): {}", attachment_count, text);
}

// The script the text asks for; the prefixes exclude one another.
asio::awaitable<mock::ScriptOutcome> run_script(std::shared_ptr<MockEngine> engine,
                                                const std::string& text,
                                                std::size_t attachment_count) {
    const std::shared_ptr<SessionBus>& bus = engine->bus();
    // The space belongs to the prefix, so "/approve" without an argument is not a script and ends
    // up in the echo at the bottom.
    if (text.starts_with("/approve ")) {
        co_return co_await mock::run_approve(engine, argument_after(text, "/approve "));
    }
    if (text.starts_with("/edit ")) {
        co_return co_await mock::run_edit(engine, argument_after(text, "/edit "));
    }
    // Matches the command alone or with an argument, but not a longer word such as "/compacted".
    if (text == "/compact" || text.starts_with("/compact ")) {
        std::string answer = "Context compacted.";
        // The answer is streamed here and returned as well, because prompt() only commits the text
        // and does not stream it.
        co_await bus->publish(mock::text_delta(answer));
        co_return answer;
    }
    if (text.starts_with("/trust-approve ")) {
        co_return co_await mock::run_trust_approve(engine, argument_after(text, "/trust-approve "));
    }
    if (text.starts_with("/tools-mid ")) {
        co_return co_await mock::run_tools_mid(engine, argument_after(text, "/tools-mid "));
    }
    if (text.starts_with("/slow ")) {
        co_return co_await mock::run_stepped(engine, argument_after(text, "/slow "), false);
    }
    if (text.starts_with("/await-steer ")) {
        co_return co_await mock::run_stepped(engine, argument_after(text, "/await-steer "), true);
    }
    // Ordinary text, unknown commands, and the "/hold" and "/usage" prompts all come here; those
    // two differ only in what prompt() does around the answer.
    std::string answer = echo_answer(text, attachment_count);
    co_await bus->publish(mock::text_delta(answer));
    co_return answer;
}

}  // namespace

std::shared_ptr<MockEngine> MockEngine::create(std::shared_ptr<SessionBus> bus) {
    return std::make_shared<MockEngine>(std::move(bus));
}

MockEngine::MockEngine(std::shared_ptr<SessionBus> bus) : bus_(std::move(bus)) {}

// Runs one turn and gives "end_turn" or "cancelled". The engine comes in by value, so the
// coroutine's frame keeps it alive across the waits, and with it the flag that the guard refers
// to.
asio::awaitable<std::string> MockEngine::prompt(std::shared_ptr<MockEngine> engine,
                                                std::optional<TurnStartedSender> started,
                                                std::string text,
                                                std::vector<wire::PromptAttachment> attachments) {
    // Tested without a trailing space, so any text that begins with "/hold" is held, "/holding"
    // included.
    const bool hold = text.starts_with("/hold");
    if (hold) co_await mock::pause(100ms);

    engine->turn_running.exchange(true);
    // A request left over from an earlier turn must not stop this one.
    engine->cancel_requested.exchange(false);
    TurnGuard guard(engine->turn_running);
    // Sent only once the flags are set and the guard is in place, so whoever waits for it finds
    // the turn marked as running.
    if (started) started->send(true);

    const std::shared_ptr<SessionBus>& bus = engine->bus();
    co_await bus->publish(status_busy());
    co_await bus->publish(mock::message_committed(user_message(text, attachments)));

    if (hold) {
        // Looks at the flag every 10 ms, up to 1000 times, so a held turn that nobody cancels goes
        // on to its echo after about 10 s.
        for (int i = 0; i < 1000 && !engine->cancel_requested.load(); ++i) {
            co_await mock::pause(10ms);
        }
    }
    // exchange consumes the request, so it is acted on once.
    if (engine->cancel_requested.exchange(false)) co_return co_await finish_cancelled(engine);

    mock::ScriptOutcome answer = co_await run_script(engine, text, attachments.size());
    // Here the script has ended the turn itself; committing an answer or publishing another
    // turn_finished would contradict that.
    if (!answer) co_return "cancelled";

    co_await bus->publish(mock::message_committed(assistant_message(std::move(*answer))));
    // Done after the script, so steers it left pending are reported as aborted before the turn
    // finishes rather than carried into the next one.
    co_await clear_pending_steers(engine);
    if (text.starts_with("/usage")) co_await bus->publish(usage_report());
    // The last event of a turn that ran through, after the answer, the cleared steers and any
    // usage report.
    co_await bus->publish(mock::turn_finished("end_turn"));
    co_return "end_turn";
}

asio::awaitable<Result<std::string, AcpError>> MockEngine::set_permission_mode(
    std::shared_ptr<MockEngine> engine, std::string mode) {
    // A mode that fails the check returns the validator's error before the bus is asked to change
    // anything.
    if (Result<void, AcpError> valid = validate_permission_mode(mode); !valid) {
        co_return fail(std::move(valid).error());
    }
    co_await engine->bus()->set_permission_mode(mode);
    co_return mode;
}

// Ends a cancelled turn: pending steers are cleared first, then the turn is reported finished, so
// no steer outlives it unreported.
asio::awaitable<std::string> MockEngine::finish_cancelled(std::shared_ptr<MockEngine> engine) {
    co_await clear_pending_steers(engine);
    co_await engine->bus()->publish(mock::turn_finished("cancelled"));
    co_return "cancelled";
}

asio::awaitable<void> MockEngine::clear_pending_steers(std::shared_ptr<MockEngine> engine) {
    // Works on a list taken once, which is why the ids can be moved out of it. With nothing
    // pending no event is published; a steer queued while the loop publishes is not in the list.
    std::vector<wire::PendingSteer> pending = co_await engine->bus()->pending_steers();
    for (wire::PendingSteer& steer : pending) {
        co_await engine->bus()->publish(steer_cleared(std::move(steer.steer_id)));
    }
}

}  // namespace kavrel::daemon
