/*
 * Turns each frame of a connection into a handler call and its answer. The method is looked up in
 * a fixed table, whose row says whether the handler runs at once, is awaited by the read loop or
 * gets a task of its own. route gives back the outcome, or nothing when a task has taken over the
 * answering. Answers end in reply_then_held, which queues the reply ahead of the actions held back
 * for it and then checks the backlog.
 */
#include "ahp/dispatch.h"

#include <spdlog/spdlog.h>

#include "ahp/client_actions.h"
#include "ahp/create_session.h"
#include "ahp/errors.h"
#include "ahp/listing.h"
#include "ahp/resources.h"
#include "ahp/subscriptions.h"
#include "runtime/task.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

using Reply = Result<json::Value, rpc::RpcError>;

// What a method's handler is given.
struct Call {
    // Owning pointers, since a call in its own task can outlast the connection's handler.
    std::shared_ptr<AhpServer> server;
    std::uint64_t connection = 0;
    std::shared_ptr<rpc::Peer> peer;
    AhpOutgoing::Gate hold;  // the connection's
};

using Now = Reply (*)(const Call&, const json::Value& params);
using Later = asio::awaitable<Reply> (*)(Call, json::Value params);

enum class Runs {
    now,       // to its end, inside the read loop
    awaited,   // awaited in the read loop
    own_task,  // in a task of its own, so that the read loop can take the answers it waits for
};

// A row with Runs::now must set `now`, the other two kinds must set `later`. route picks the
// pointer by `runs` without testing it, so a row that mixes them would call a null pointer.
struct Method {
    std::string_view name;
    // True for what a connection may call before it is initialised.
    bool before_initialize;
    Runs runs;
    Now now = nullptr;
    Later later = nullptr;
};

// Also stands in the table for setClientManagedSettingsPermissions, which is thus accepted without
// any effect.
Reply ping(const Call&, const json::Value&) {
    return json::Value();
}
// This wrapper and those below bring functions with differing parameters to the one signature the
// table can hold.
Reply initialize(const Call& c, const json::Value& p) {
    return ahp_initialize(*c.server, c.connection, p);
}
Reply reconnect(const Call& c, const json::Value& p) {
    return ahp_reconnect(*c.server, c.connection, p);
}
Reply subscribe(const Call& c, const json::Value& p) {
    return ahp_subscribe(*c.server, c.connection, p);
}
Reply unsubscribe(const Call& c, const json::Value& p) {
    return ahp_unsubscribe(*c.server, c.connection, p);
}
Reply fetch_turns(const Call& c, const json::Value& p) {
    return ahp_fetch_turns(*c.server, p);
}
Reply completions(const Call& c, const json::Value& p) {
    return ahp_completions(*c.server, p);
}
Reply list_sessions(const Call& c, const json::Value&) {
    return ahp_list_sessions(*c.server);
}
Reply list_resources(const Call& c, const json::Value& p) {
    return resource_list(*c.server, p);
}
Reply read_resource(const Call& c, const json::Value& p) {
    return resource_read(*c.server, p);
}
Reply resolve_resource(const Call& c, const json::Value& p) {
    return resource_resolve(*c.server, p);
}
asio::awaitable<Reply> create_session(Call c, json::Value p) {
    co_return co_await ahp_create_session(c.server, c.peer, c.connection, std::move(p));
}
// `c` stays in this frame until the inner coroutine has finished, which is what lets that one take
// the server by reference.
asio::awaitable<Reply> dispose_session(Call c, json::Value p) {
    co_return co_await ahp_dispose_session(*c.server, std::move(p));
}
// A request gets a null result whatever became of the action; no outcome is passed on from here.
Reply dispatch_action(const Call& c, const json::Value& p) {
    ahp_dispatch_action(*c.server, c.connection, p);
    return json::Value();
}
Reply resolve_session_config(const Call& c, const json::Value& p) {
    return ahp_resolve_session_config(*c.server, p);
}

// The methods an IDE may call.
constexpr Method kMethods[] = {
    {"ping", true, Runs::now, ping},
    {"initialize", true, Runs::now, initialize},
    {"reconnect", true, Runs::now, reconnect},
    {"subscribe", false, Runs::now, subscribe},
    {"unsubscribe", false, Runs::now, unsubscribe},
    {"fetchTurns", false, Runs::now, fetch_turns},
    {"completions", false, Runs::now, completions},
    {"listSessions", false, Runs::now, list_sessions},
    {"resourceList", false, Runs::now, list_resources},
    {"resourceRead", false, Runs::now, read_resource},
    {"resourceResolve", false, Runs::now, resolve_resource},
    {"createSession", false, Runs::own_task, nullptr, create_session},
    {"disposeSession", false, Runs::awaited, nullptr, dispose_session},
    {"dispatchAction", false, Runs::now, dispatch_action},
    {"resolveSessionConfig", false, Runs::now, resolve_session_config},
    {"setClientManagedSettingsPermissions", false, Runs::now, ping},
};

// Names match exactly, case included. The pointer leads into the static table, so a task may keep
// it after the frame is gone.
const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// The text at /action/type of dispatchAction's params, for the log.
std::string_view action_type(std::string_view method, const json::Value& params) {
    // The view returned lies in `params`, so it must be used before they are moved on, as route
    // does by logging first.
    if (method != "dispatchAction" || !params.is_object()) return {};
    const json::Value* action = params.as_object().find("action");
    if (action == nullptr || !action->is_object()) return {};
    const json::Value* type = action->as_object().find("type");
    return type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
}

// The reply queued through the peer, then the actions held back for it; without one only the
// held actions.
void reply_then_held(const Call& call, std::optional<rpc::RequestId> id, Reply reply) {
    AhpOutgoing::Gate hold = call.hold;
    if (id) {
        (void)call.peer->reply(std::move(*id), std::move(reply), hold);
    } else {
        (void)hold.release();
    }
    // Checked last, because the reply and the actions just released are what may have taken the
    // queue over its bound.
    call.server->connections.check_backlog(call.connection);
}

// A call's reply (nothing for a notification), a refusal logged.
void answer(const Call& call, std::string_view method, std::optional<rpc::RequestId> id,
            Reply reply) {
    // Logged before the reply is moved away. Without an id a failure is neither sent nor logged
    // here.
    if (id && !reply) log_failed_call(method, reply.error());
    reply_then_held(call, std::move(id), std::move(reply));
}

// The arguments are values or point to static data, because the read loop has moved on to other
// frames by the time this ends. The name for the log comes from the table for the same reason, not
// from the request.
asio::awaitable<void> run_in_own_task(const Method* method, Call call, json::Value params,
                                      std::optional<rpc::RequestId> id) {
    // A copy for the answer, as `call` itself is moved into the handler.
    const Call answering = call;
    Reply reply = co_await method->later(std::move(call), std::move(params));
    answer(answering, method->name, std::move(id), std::move(reply));
}

}  // namespace

void log_failed_call(std::string_view method, const rpc::RpcError& error) {
    // route has already logged the unknown method by name.
    if (error.code == ahp_error::code::method_not_found) return;
    // For resource methods the log leaves the message out, and a resource that is not readable is
    // only worth an info line.
    if (method.size() > 7 && method.starts_with("resource")) {
        if (error.code == ahp_error::code::not_readable) {
            spdlog::info("ahp: request refused method={} code={}", method, error.code);
        } else {
            spdlog::warn("ahp: request refused method={} code={}", method, error.code);
        }
    } else if (error.code == ahp_error::code::internal_error) {
        spdlog::warn("ahp: request failed method={} message={}", method, error.message);
    } else {
        spdlog::warn("ahp: request refused method={} code={} message={}", method, error.code,
                     error.message);
    }
}

asio::awaitable<std::optional<Reply>> AhpConnectionHandler::route(
    std::string_view method, json::Value params, std::optional<rpc::RequestId> id) {
    const std::string_view action = action_type(method, params);
    if (action.empty()) {
        spdlog::info("ahp: call conn={} method={}", connection_, method);
    } else {
        spdlog::info("ahp: call conn={} method={} action={}", connection_, method, action);
    }
    const Method* found = find_method(method);
    // Decided before an unknown name is reported: before initialize, a call to "foo" is told which
    // method must come first, and afterwards that "foo" does not exist. A connection already
    // removed counts as not initialised.
    const bool ready =
        (found && found->before_initialize) ||
        server_->connections.with_connection(
            connection_, [](const AhpConnection* c) { return c != nullptr && c->initialised; });
    if (!ready) co_return Reply(fail(ahp_error::first_method()));
    if (found == nullptr) {
        spdlog::warn("ahp: method not supported method={}", method);
        co_return Reply(fail(ahp_error::method_not_found(method)));
    }
    Call call{server_, connection_, peer_, hold_};
    switch (found->runs) {
        case Runs::now:
            co_return found->now(call, params);
        // The read loop takes no further frame until this is done, so a handler here must not wait
        // for a message from the same client. disposeSession waits only for the daemon.
        case Runs::awaited:
            co_return co_await found->later(std::move(call), std::move(params));
        case Runs::own_task:
            // createSession waits for the client's answer about trust, which arrives through this
            // very read loop. Awaited here, the answer would stay unread until the time limit
            // turned it into a no. The task gets the current executor, the connection's strand, so
            // it does not run at the same time as the loop.
            runtime::spawn_task(
                co_await asio::this_coro::executor,
                run_in_own_task(found, std::move(call), std::move(params), std::move(id)),
                "ahp-own-call");
            // Tells the caller not to answer; the id has gone to the task.
            co_return std::nullopt;
    }
    // Reached only by a value outside the enum.
    co_return std::nullopt;
}

asio::awaitable<void> AhpConnectionHandler::on_request(rpc::RpcRequest request) {
    const Call call{server_, connection_, peer_, hold_};
    // A request of another version is answered with an error but not run.
    if (request.jsonrpc != "2.0") {
        answer(call, request.method, std::move(request.id), fail(ahp_error::jsonrpc_must_be_2()));
        co_return;
    }
    // The id is passed as a copy: a task of its own answers with that one, while an outcome
    // returned here is answered with the original.
    std::optional<Reply> reply =
        co_await route(request.method, std::move(request.params), request.id);
    if (reply) answer(call, request.method, std::move(request.id), std::move(*reply));
}

asio::awaitable<void> AhpConnectionHandler::on_notification(rpc::RpcNotification notification) {
    // There is no id to answer, so a notification of another version is dropped without being run.
    if (notification.jsonrpc != "2.0") co_return;
    (void)co_await route(notification.method, std::move(notification.params), std::nullopt);
    // The outcome is discarded, failures included, but this call is still needed: without an id it
    // releases the actions the handler held back, which would otherwise stay in the gate.
    answer(Call{server_, connection_, peer_, hold_}, notification.method, std::nullopt,
           json::Value());
}

// No id could be read from such a frame, so the error goes out under a default-made one. It does
// not pass through `answer`, and so is not logged here.
void AhpConnectionHandler::on_unreadable(std::string_view reader_text) {
    reply_then_held(Call{server_, connection_, peer_, hold_}, rpc::RequestId(),
                    fail(ahp_error::invalid_json(reader_text)));
}

}  // namespace kavrel::daemon
