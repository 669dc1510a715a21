/*
 * Carries out what clients ask of a session by calling the daemon's session service. Requests
 * enter the session's queue through send_session_request, and one task per receiver takes them out
 * and finishes each before the next, except that a prompt's turn runs on beside it once begun.
 * Results go back as actions made by the session's projection under the sessions' guard, which is
 * released before any co_await. A failed turn or a settled steer calls start_queued_turn, which
 * may put the next prompt into the same queue.
 */
#include "ahp/session_actions.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <type_traits>

#include "base/clock.h"
#include "projection/context_card.h"
#include "session/service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What clients see when report_turn_failure ends a turn; the error's own code and message go to
// the log.
inline constexpr std::string_view kNotAccepted = "The agent did not accept the request.";

// Takes the followed sessions' guard, runs `step` on the session's projection when it is
// followed and broadcasts what it gives.
template <class Step>
void session_step(AhpServer& server, const std::string& session_id, Step&& step) {
    // The projection is looked up again in every hold, because the session may be dropped during a
    // co_await. The step runs under the guard and must not call with_sessions, since the mutex is
    // not recursive.
    server.with_sessions([&](SessionsHold& s) {
        ahp::SessionProjection* projection = s.projection(session_id);
        if (projection == nullptr) return;
        s.broadcast_session_actions(session_id, step(*projection));
    });
}

void log_refusal(std::string_view what, const std::string& session_id, const rpc::RpcError& e) {
    spdlog::warn("{} session={} code={} message={}", what, session_id, e.code, e.message);
}

bool offers_command(AhpServer& server, const std::string& session_id, std::string_view name) {
    return server.with_sessions([&](SessionsHold& s) {
        const ahp::SessionProjection* projection = s.projection(session_id);
        if (projection == nullptr) return false;
        for (const auto& command : projection->meta.commands) {
            if (command.name == name) return true;
        }
        return false;
    });
}

asio::awaitable<void> answer_context(std::shared_ptr<AhpServer> server, std::string session_id,
                                     ahp::ContextCommand command) {
    // Taken before the daemon call, so the reply carries the time the command was taken up, not
    // when the report arrived.
    const std::uint64_t now = now_epoch_ms();
    if (command == ahp::ContextCommand::usage) {
        session_step(*server, session_id, [&](ahp::SessionProjection& p) {
            return p.host_reply("Usage: /context, or /context exact for the provider's count.",
                                now);
        });
        co_return;
    }
    const bool exact = command == ahp::ContextCommand::exact;
    std::optional<std::string> count;
    // Only the exact form asks for the provider's count; otherwise the argument stays empty.
    if (exact) count = "provider";
    auto report = co_await server->daemon->session_service->session_context(
        server->daemon, session_id, std::move(count));
    if (!report) {
        const rpc::RpcError& e = report.error();
        // An agent without this method gets an ordinary reply, not a failed turn; other errors are
        // logged and fail it.
        if (e.code == rpc::code::method_not_found) {
            session_step(*server, session_id, [&](ahp::SessionProjection& p) {
                return p.host_reply("This agent does not report its context part by part.", now);
            });
        } else {
            log_refusal("ahp: context refused", session_id, e);
            session_step(*server, session_id, [&](ahp::SessionProjection& p) {
                return p.fail_turn("Could not read the context: " + e.message, now);
            });
        }
        co_return;
    }
    // Rendered before the guard is taken. No card means the report could not be read.
    std::optional<std::string> card = ahp::render_context_card(*report, exact);
    session_step(*server, session_id, [&](ahp::SessionProjection& p) {
        if (!card)
            return p.fail_turn("The agent sent a context report that kavrel cannot read.", now);
        return p.host_reply(*card, now);
    });
}

// The arguments are held by value because the spawned turn can outlive the carry_out call that
// started it.
asio::awaitable<void> run_agent_turn(std::shared_ptr<AhpServer> server, std::string session_id,
                                     std::string text) {
    std::vector<wire::PromptAttachment> none;
    auto done = co_await server->daemon->session_service->session_prompt(
        server->daemon, session_id, std::move(text), std::move(none));
    if (!done) report_turn_failure(*server, session_id, done.error());
}

asio::awaitable<void> carry_out(std::shared_ptr<AhpServer> server, const std::string& session_id,
                                ahp::SessionActionRequest request) {
    const std::shared_ptr<DaemonState>& daemon = server->daemon;
    SessionService& service = *daemon->session_service;
    if (auto* prompt = std::get_if<ahp::request::Prompt>(&request)) {
        // An agent that offers a context command of its own gets the text as a normal prompt;
        // otherwise the daemon answers it.
        if (auto command = ahp::parse_context_command(prompt->text);
            command && !offers_command(*server, session_id, "context")) {
            co_await answer_context(server, session_id, *command);
            // No prompt went to the agent on this path, so the queue is moved on here.
            start_queued_turn(*server, session_id);
            co_return;
        }
        if (prompt->model) {
            // The switch is awaited first so that the prompt runs on the chosen model. If it is
            // refused, the turn fails and the prompt is not sent.
            auto switched = co_await service.session_set_model(daemon, session_id, *prompt->model);
            if (!switched) {
                report_turn_failure(*server, session_id, switched.error());
                co_return;
            }
        }
        // The turn runs beside the queue, so a cancel or an approval answer can follow it; but
        // only once the turn has begun, or a cancel queued next could reach an idle session.
        auto [started, began] = runtime::OneShot<bool>::make();
        // Registered before the turn is spawned, or its start could arrive with nobody waiting and
        // be missed.
        server->pending_turns.wait_for_start(session_id, std::move(started));
        runtime::TaskHandle<void> turn = runtime::spawn_task(
            daemon->executor, run_agent_turn(server, session_id, prompt->text), "ahp-turn");
        (void)co_await (began.recv() || turn.join());
        // Needed when join won, as for a prompt refused before it began: the waiter would
        // otherwise stay behind. After a normal start it is already gone and this does nothing.
        server->pending_turns.forget_start(session_id);
    } else if (auto* settings = std::get_if<ahp::request::Settings>(&request)) {
        std::optional<rpc::RpcError> refused;
        if (settings->change.permission_mode) {
            auto set = co_await service.session_set_permission_mode(
                daemon, session_id, *settings->change.permission_mode);
            if (!set) refused = set.error();
        }
        // Skipped once the permission mode was refused. In the other order nothing is undone: a
        // mode already set stays set when the thinking level is refused.
        if (!refused && settings->change.thinking_level) {
            auto set = co_await service.session_set_thinking_level(
                daemon, session_id, *settings->change.thinking_level);
            if (!set) refused = set.error();
        }
        if (refused) {
            log_refusal("ahp: settings refused", session_id, *refused);
            server->with_sessions([&](SessionsHold& s) {
                if (ahp::SessionProjection* p = s.projection(session_id)) {
                    s.broadcast_actions(p->config_changed());
                }
            });
        }
    } else if (std::holds_alternative<ahp::request::Cancel>(request)) {
        auto cancelled = co_await service.session_cancel(daemon, session_id);
        if (!cancelled) report_turn_failure(*server, session_id, cancelled.error());
    } else if (auto* answer = std::get_if<ahp::request::AnswerToolCall>(&request)) {
        (void)co_await service.resolve_approval(daemon, session_id, answer->request_id,
                                                answer->decision);
    } else if (auto* steer = std::get_if<ahp::request::Steer>(&request)) {
        std::vector<wire::PromptAttachment> none;
        auto steered = co_await service.session_steer(daemon, session_id, steer->id, steer->text,
                                                      std::move(none));
        // A failed call settles the steer as not queued and without a reason, so the projection
        // hears of the outcome either way.
        bool queued = false;
        std::optional<std::string> reason;
        if (steered) {
            queued = steered->queued;
            reason = steered->reason;
        } else {
            log_refusal("ahp: steer refused", session_id, steered.error());
        }
        session_step(*server, session_id, [&](ahp::SessionProjection& p) {
            return p.settle_steer(steer->id, queued, reason);
        });
        start_queued_turn(*server, session_id);
    }
}

}  // namespace

// The task holds the server and the session id in its own frame, so the references passed to
// carry_out stay valid across its suspensions.
asio::awaitable<void> run_session_action_task(std::string session_id,
                                              std::shared_ptr<AhpServer> server,
                                              SessionActionQueue::Receiver requests) {
    for (;;) {
        auto next = co_await requests.recv();
        // No value means the queue is closed, which ends the task.
        if (!next) co_return;
        co_await carry_out(server, session_id, std::move(*next));
    }
}

void send_session_request(AhpServer& server, const std::string& session_id,
                          std::optional<ahp::SessionActionRequest> request) {
    if (!request) return;
    server.pending_turns.send(session_id, std::move(*request));
}

void report_turn_failure(AhpServer& server, const std::string& session_id,
                         const rpc::RpcError& error) {
    log_refusal("ahp: daemon call failed", session_id, error);
    const std::uint64_t now = now_epoch_ms();
    session_step(server, session_id, [&](ahp::SessionProjection& p) {
        return p.fail_turn(std::string(kNotAccepted), now);
    });
    // The failed turn is ended first, then the next one may start. Its prompt only enters the
    // queue, so a run of refusals goes round the task's loop instead of recursing.
    start_queued_turn(server, session_id);
}

void start_queued_turn(AhpServer& server, const std::string& session_id) {
    const std::uint64_t now = now_epoch_ms();
    std::optional<ahp::SessionActionRequest> request;
    server.with_sessions([&](SessionsHold& s) {
        ahp::SessionProjection* projection = s.projection(session_id);
        if (projection == nullptr) return;
        auto [actions, prompt] = projection->start_turn_from_queue(now);
        if (prompt) request = std::move(*prompt);
        // The actions go out before the prompt is sent below, so clients learn of the turn before
        // anything the agent does in it.
        s.broadcast_session_actions(session_id, std::move(actions));
    });
    // Does nothing when the projection gave no prompt or the session is not followed.
    send_session_request(server, session_id, std::move(request));
}

}  // namespace kavrel::daemon
