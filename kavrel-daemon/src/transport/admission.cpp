#include "transport/admission.h"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "engine/permission_mode.h"
#include "rpc/frame.h"
#include "runtime/blocking_job.h"
#include "runtime/task.h"
#include "session/registry_access.h"
#include "session/service.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "transport/dispatch.h"
#include "transport/pushers.h"
#include "transport/token_compare.h"
#include "wire/control.h"
#include "wire/methods.h"
#include "wire/session_requests.h"
#include "workspace/service.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

// The completion of a coroutine spawned without a task: what escaped it goes to the log.
struct LogEscaped {
    std::string_view name;
    void operator()(const std::exception_ptr& error) const {
        runtime::log_escaped_exception(name, error);
    }
};

// The client waits for exactly one reply: a request whose work threw gets this one.
rpc::RpcError thrown_error(const std::exception& thrown) {
    return rpc::internal_error("internal error: " + std::string(thrown.what()));
}

asio::awaitable<Result<json::Value, rpc::RpcError>> run_handshake(
    const DaemonState& state, const SharedConnection& connection, const json::Value& params) {
    auto request = wire::HandshakeRequest::deserialize_object(params);
    if (!request) {
        std::string message(rpc::message::bad_handshake);
        message += request.error().text();
        co_return fail(rpc::rpc_error(rpc::code::invalid_params, std::move(message)));
    }
    if (!constant_time_eq(text::trim_white_space(request->token), state.daemon_token)) {
        co_return fail(rpc::invalid_daemon_token_error());
    }
    bool wants_remote = false;
    if (request->client_scope) {
        if (*request->client_scope == "remote") {
            wants_remote = true;
        } else if (*request->client_scope != "local") {
            std::string message(rpc::message::unknown_client_scope);
            message += *request->client_scope;
            co_return fail(rpc::rpc_error(rpc::code::invalid_params, std::move(message)));
        }
    }
    {
        auto record = co_await connection->lock();
        if (record->remote && !wants_remote) {
            co_return fail(
                rpc::remote_client_forbidden(std::string(rpc::message::remote_stays_remote)));
        }
        record->authenticated = true;
        record->remote = wants_remote;
    }
    wire::HandshakeResponse response;
    response.daemon_epoch = state.daemon_epoch;
    response.daemon_version = state.daemon_version;
    response.protocol_version = std::string(wire::PROTOCOL_VERSION);
    response.compatible =
        wire::versions_compatible(request->protocol_version, wire::PROTOCOL_VERSION);
    response.engine_default = std::string(state.engine_default());
    response.client_scope = wants_remote ? "remote" : "local";
    co_return response.serialize_value();
}

// The permission mode a remote request asks for. create and load read their params with the
// dispatcher's own record reader, so the array form of params is judged like the object form.
std::optional<std::string> requested_mode(const rpc::RpcRequest& request) {
    if (request.method == wire::method::session_set_permission_mode) {
        const json::Value* mode = request.params.find("mode");
        if (mode && mode->is_string()) return mode->as_string();
        return std::nullopt;
    }
    return wire::requested_permission_mode(request.method, request.params);
}

asio::awaitable<bool> remote_always_approve_allowed(std::shared_ptr<DaemonState> state) {
    auto read_setting = [state] { return state->remote_always_approve_enabled(); };
    Result<bool, std::string> enabled =
        co_await runtime::run_blocking_job(state->blocking_executor, std::move(read_setting));
    co_return enabled&&* enabled;
}

// The kind of the option a decision names: the approval's own options first, then the
// "options" array of its payload (where a matching entry without a text kind gives nothing),
// else the decision text itself.
std::optional<std::string> approval_option_kind(const wire::PendingApproval& approval,
                                                std::string_view option_id) {
    for (const wire::ApprovalOption& option : approval.options) {
        if (option.option_id == option_id) return option.kind;
    }
    if (const json::Value* options = approval.payload.find("options");
        options && options->is_array()) {
        for (const json::Value& entry : options->as_array()) {
            const json::Value* id = entry.find("optionId");
            if (!id || !id->is_string() || id->as_string() != option_id) continue;
            const json::Value* kind = entry.find("kind");
            if (kind && kind->is_string()) return kind->as_string();
            return std::nullopt;
        }
    }
    return std::string(option_id);
}

// The refusal of the remote-client limits for this request, or nothing when it may proceed.
asio::awaitable<std::optional<rpc::RpcError>> check_remote_limits(
    std::shared_ptr<DaemonState> state, const rpc::RpcRequest& request) {
    if (!remote_may_call(request.method)) {
        std::string message(rpc::message::remote_may_not_call);
        message += request.method;
        co_return rpc::remote_client_forbidden(std::move(message));
    }

    std::optional<std::string> mode = requested_mode(request);
    if (is_always_approve(mode)) {
        if (!co_await remote_always_approve_allowed(state)) {
            co_return rpc::remote_client_forbidden(
                std::string(rpc::message::remote_always_approve_off));
        }
    }

    if (request.method == wire::method::approval_respond && state->session_service) {
        // Unreadable params, an unknown session or approval: the dispatcher answers those.
        auto answer = wire::ApprovalRespondRequest::deserialize_object(request.params);
        if (!answer) co_return std::nullopt;
        std::optional<wire::PendingApproval> approval =
            co_await state->session_service->pending_approval(state, answer->session_id,
                                                              answer->request_id);
        if (!approval) co_return std::nullopt;
        if (approval->kind == wire::ApprovalKind::project_trust) {
            co_return rpc::remote_client_forbidden(std::string(rpc::message::remote_project_trust));
        }
        if (approval_option_kind(*approval, answer->decision) == "allow_always") {
            co_return rpc::remote_client_forbidden(std::string(rpc::message::remote_allow_always));
        }
    }
    co_return std::nullopt;
}

// One admitted request from the remote limits to the outcome its reply carries. `remote` is
// the flag as it was when the request was admitted.
asio::awaitable<Result<json::Value, rpc::RpcError>> request_outcome(
    rpc::RpcRequest request, std::shared_ptr<DaemonState> state, SharedConnection connection,
    OutgoingSender outgoing, bool remote, ReplyHold& reply_hold) {
    std::optional<rpc::RpcError> thrown;
    try {
        if (remote) {
            std::optional<rpc::RpcError> refusal = co_await check_remote_limits(state, request);
            if (refusal) co_return fail(std::move(*refusal));
        }
        co_return co_await dispatch_app_request(std::move(request), std::move(state),
                                                std::move(connection), std::move(outgoing),
                                                reply_hold);
    } catch (const std::exception& e) {
        thrown = thrown_error(e);
    }
    co_return fail(std::move(*thrown));
}

// A request that runs as a task of its own, to its reply, and then what the arm held back for
// it (an attach's events).
asio::awaitable<void> run_request_task(rpc::RpcRequest request, std::shared_ptr<rpc::Peer> peer,
                                       std::shared_ptr<DaemonState> state,
                                       SharedConnection connection, bool remote) {
    rpc::RequestId id = std::move(request.id);
    ReplyHold reply_hold;
    Result<json::Value, rpc::RpcError> outcome =
        co_await request_outcome(std::move(request), std::move(state), std::move(connection),
                                 peer->output(), remote, reply_hold);
    // A connection that has gone drops the reply; the work is done all the same.
    (void)peer->reply(std::move(id), std::move(outcome), reply_hold);
}

// A reader arm's reply; an internal error's when writing it threw.
runtime::SharedText reader_reply(ReaderArm arm, rpc::RequestId& id, const DaemonState& state,
                                 const SessionActivity& activity) {
    std::optional<rpc::RpcError> thrown;
    try {
        return arm(id, state, activity);
    } catch (const std::exception& e) {
        thrown = thrown_error(e);
    }
    return rpc::error_text(id, *thrown);
}

// Hands out the transport's messages only while the connection's writer has less than the
// limit waiting: a client that sends and never reads would otherwise have the daemon hold
// every reply. A request's work that runs to its reply when it is started (an attach, whose
// task goes as far as it can before the reader's next look) counts before the next message.
class PacedSource final : public rpc::MessageSource {
  public:
    PacedSource(rpc::MessageSource& source, OutgoingSender output)
        : source_(source), output_(std::move(output)) {}

    asio::awaitable<std::optional<std::string_view>> next() override {
        if (!room()) {
            const bool open = co_await output_.wait_for_room(SIZE_MAX, kUnsentOutputLimit);
            // A queue closed for good: nothing can be answered any more.
            if (!open) co_return std::nullopt;
        }
        co_return co_await source_.next();
    }

    // Nothing while there is no room: the peer then sends what it holds and awaits next().
    std::optional<std::string_view> try_next() override {
        if (!room()) return std::nullopt;
        return source_.try_next();
    }

  private:
    bool room() const { return output_.has_room(SIZE_MAX, kUnsentOutputLimit); }

    rpc::MessageSource& source_;
    OutgoingSender output_;
};

}  // namespace

struct AppHandler::CountWaiters {
    std::vector<std::pair<ReaderArm, rpc::RequestId>> requests;  // each with its id
    bool counting = false;  // a task waits for the registry for them
};

namespace {

// Answers the requests waiting for a count from one count taken in the registry's queue. On
// the connection's strand, as the reader that lists them: the count is taken in the same turn
// as the list, so after every request on it arrived.
asio::awaitable<void> count_and_answer(std::shared_ptr<AppHandler::CountWaiters> waiters,
                                       std::shared_ptr<DaemonState> state,
                                       std::shared_ptr<rpc::Peer> peer) {
    const SessionActivity activity = co_await count_activity(*state);
    std::vector<std::pair<ReaderArm, rpc::RequestId>> requests = std::move(waiters->requests);
    waiters->requests.clear();
    waiters->counting = false;
    std::vector<runtime::OutgoingItem> replies;
    replies.reserve(requests.size());
    for (auto& [arm, id] : requests) replies.push_back(reader_reply(arm, id, *state, activity));
    // A connection that has gone drops them.
    (void)peer->send_all(replies);
}

}  // namespace

AppHandler::AppHandler(std::shared_ptr<DaemonState> state, SharedConnection connection,
                       std::shared_ptr<rpc::Peer> peer, std::function<void()> on_authenticated)
    : state_(std::move(state)),
      connection_(std::move(connection)),
      peer_(std::move(peer)),
      on_authenticated_(std::move(on_authenticated)),
      count_waiters_(std::make_shared<CountWaiters>()) {}

std::optional<runtime::SharedText> AppHandler::answer_in_turn(const asio::any_io_executor& strand,
                                                              ReaderArm arm, rpc::RequestId& id) {
    // One count for the statuses of one turn.
    if (counted_ && counted_turn_ != peer_->turns()) counted_.reset();
    if (!counted_) {
        counted_ = try_count_activity(*state_);
        counted_turn_ = peer_->turns();
    }
    if (counted_) return reader_reply(arm, id, *state_, *counted_);
    count_waiters_->requests.emplace_back(arm, std::move(id));
    if (!count_waiters_->counting) {
        count_waiters_->counting = true;
        // On the reader's strand, where the requests are listed.
        asio::co_spawn(strand, count_and_answer(count_waiters_, state_, peer_),
                       LogEscaped{"status-count"});
    }
    return std::nullopt;
}

asio::awaitable<void> AppHandler::on_request(rpc::RpcRequest request) {
    std::optional<runtime::SharedText> reply;  // when it is answered in this turn
    const bool handshake = request.method == wire::method::handshake;
    if (handshake) {
        Result<json::Value, rpc::RpcError> answer =
            co_await run_handshake(*state_, connection_, request.params);
        admission_.reset();
        if (answer && on_authenticated_) on_authenticated_();
        reply = rpc::reply_text(request.id, answer);
    } else {
        // Only a handshake changes the record's flags, and it runs here.
        if (!admission_) {
            auto record = co_await connection_->lock();
            admission_ = Admission{record->authenticated, record->remote};
        }
        const ReaderArm arm = reader_arm(request.method);
        if (!admission_->authenticated) {
            reply = rpc::error_text(request.id, rpc::handshake_required_error());
        } else if (arm && !admission_->remote) {
            // A status is answered in this turn of the reader, without a task of its own, when
            // the registry can be counted at once; the replies of one read go out together
            // once the reader has nothing more in hand. Every status of every client takes the
            // registry lock otherwise: with many clients that lock's cache line, passed from
            // thread to thread, was most of their time. A registry that is busy (or queued
            // for) is counted in its turn, off the reader.
            reply = answer_in_turn(co_await asio::this_coro::executor, arm, request.id);
        } else {
            // On the connection's own strand, started at once: one that waits lets the reader
            // go on meanwhile. What it starts may change what a status after it counts.
            counted_.reset();
            asio::co_spawn(co_await asio::this_coro::executor,
                           run_request_task(std::move(request), peer_, state_, connection_,
                                            admission_->remote),
                           LogEscaped{"app-request"});
        }
    }
    if (!reply) co_return;
    (void)peer_->reply_in_turn(std::move(*reply));
    // Queued at once, after the replies kept before it: what the connection pushes from now on
    // follows it.
    if (handshake) peer_->end_turn();
}

asio::awaitable<void> AppHandler::on_notification(rpc::RpcNotification) {
    co_return;
}

asio::awaitable<void> serve_app_connection(rpc::MessageSource& source,
                                           std::shared_ptr<DaemonState> state,
                                           OutgoingSender output, bool authenticated,
                                           std::function<void()> on_authenticated) {
    auto peer = std::make_shared<rpc::Peer>(std::move(output), rpc::Incoming::requests);
    SharedConnection connection = share_connection(new_connection_record(authenticated));
    runtime::TaskHandle<void> sessions_pusher =
        spawn_sessions_changed_pusher(state, connection, peer->output());
    {
        PacedSource paced(source, peer->output());
        AppHandler handler(state, connection, peer, std::move(on_authenticated));
        (void)co_await peer->run(paced, handler);
    }
    sessions_pusher.abort();
}

}  // namespace kavrel::daemon
