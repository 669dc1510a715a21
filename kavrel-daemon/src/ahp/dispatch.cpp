#include "ahp/dispatch.h"

#include <spdlog/spdlog.h>

#include "ahp/resources.h"
#include "json/reader.h"

namespace kavrel::daemon {

namespace asio = boost::asio;

namespace {

using Reply = Result<json::Value, rpc::RpcError>;

enum class Opening { allowed, refused };

struct Route {
    std::string_view method;
    Opening before_initialize;
};

// The methods an IDE may call; the handlers are in route() below, in the same order.
constexpr Route kMethods[] = {
    {"ping", Opening::allowed},
    {"initialize", Opening::allowed},
    {"reconnect", Opening::allowed},
    {"subscribe", Opening::refused},
    {"unsubscribe", Opening::refused},
    {"fetchTurns", Opening::refused},
    {"completions", Opening::refused},
    {"listSessions", Opening::refused},
    {"resourceList", Opening::refused},
    {"resourceRead", Opening::refused},
    {"resourceResolve", Opening::refused},
    {"createSession", Opening::refused},
    {"disposeSession", Opening::refused},
    {"dispatchAction", Opening::refused},
    {"resolveSessionConfig", Opening::refused},
    {"setClientManagedSettingsPermissions", Opening::refused},
};

bool opens_connection(std::string_view method) {
    for (const Route& r : kMethods) {
        if (r.method == method) return r.before_initialize == Opening::allowed;
    }
    return false;
}

Reply unsubscribe(AhpServer& server, std::uint64_t connection, const json::Value& params) {
    auto channel = required_string_param(params, "channel");
    if (!channel) return fail(std::move(channel).error());
    server.with_state([&](AhpServerState& s) {
        if (auto c = s.connections.find(connection); c != s.connections.end()) {
            c->second.subscriptions.erase(*channel);
        }
    });
    return json::Value();
}

asio::awaitable<Reply> route(std::shared_ptr<AhpServer> server, std::uint64_t connection,
                             const std::string& method, json::Value params) {
    AhpServer& s = *server;
    if (method == "ping") co_return json::Value();
    if (method == "initialize") co_return s.initialize(connection, params);
    if (method == "reconnect") co_return s.reconnect(connection, params);
    if (method == "subscribe") co_return s.subscribe(connection, params);
    if (method == "unsubscribe") co_return unsubscribe(s, connection, params);
    if (method == "fetchTurns") co_return s.fetch_turns(params);
    if (method == "completions") co_return s.completions(params);
    if (method == "listSessions") co_return s.list_sessions();
    if (method == "resourceList") co_return resource_list(s, params);
    if (method == "resourceRead") co_return resource_read(s, params);
    if (method == "resourceResolve") co_return resource_resolve(s, params);
    if (method == "createSession")
        co_return co_await s.create_session(connection, std::move(params));
    if (method == "disposeSession") co_return co_await s.dispose_session(std::move(params));
    if (method == "dispatchAction") {
        s.dispatch_action(connection, params);
        co_return json::Value();
    }
    if (method == "resolveSessionConfig") co_return s.resolve_session_config(params);
    if (method == "setClientManagedSettingsPermissions") co_return json::Value();
    spdlog::warn("ahp: method not supported method={}", method);
    co_return fail(rpc::RpcError{-32601, "Method not found: " + method, std::nullopt});
}

// A response to a request the endpoint sent: completes it when it went to this connection.
void complete_server_request(AhpServer& server, std::uint64_t connection,
                             const json::Object& message, const json::Value* id) {
    if (id == nullptr || id->kind() != json::Kind::unsigned_int) return;
    server.with_state([&](AhpServerState& s) {
        auto pending = s.pending_requests.find(id->as_u64());
        if (pending == s.pending_requests.end() || pending->second.connection != connection) return;
        PendingServerRequest request = std::move(pending->second);
        s.pending_requests.erase(pending);
        if (const json::Value* error = message.find("error")) {
            request.reply.send(ServerRequestReply(fail(*error)));
        } else {
            const json::Value* result = message.find("result");
            request.reply.send(ServerRequestReply(result ? *result : json::Value()));
        }
    });
}

}  // namespace

bool is_create_session_message(std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return false;
    const json::Value* method = value->as_object().find("method");
    return method && method->is_string() && method->as_string() == "createSession";
}

void log_failed_call(std::string_view method, const rpc::RpcError& error) {
    if (error.code == -32601) return;
    if (method.size() > 7 && method.starts_with("resource")) {
        if (error.code == -32008) {
            spdlog::info("ahp: request refused method={} code={}", method, error.code);
        } else {
            spdlog::warn("ahp: request refused method={} code={}", method, error.code);
        }
    } else if (error.code == -32603) {
        spdlog::warn("ahp: request failed method={} message={}", method, error.message);
    } else {
        spdlog::warn("ahp: request refused method={} code={} message={}", method, error.code,
                     error.message);
    }
}

asio::awaitable<std::optional<std::string>> dispatch_ahp_message(std::shared_ptr<AhpServer> server,
                                                                 std::uint64_t connection,
                                                                 std::string text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        co_return rpc_error_text(
            json::Value(),
            rpc::RpcError{-32700, "Invalid JSON: " + parsed.error().text(), std::nullopt});
    }
    if (!parsed->is_object()) {
        // Neither a request nor a response: nothing to answer to.
        co_return std::nullopt;
    }
    json::Object& message = parsed->as_object();
    const json::Value* id_member = message.find("id");
    std::optional<json::Value> id;
    if (id_member) id = *id_member;
    const json::Value* method_value = message.find("method");
    if (method_value == nullptr || !method_value->is_string()) {
        complete_server_request(*server, connection, message, id_member);
        co_return std::nullopt;
    }
    const std::string method = method_value->as_string();
    const json::Value* version = message.find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
        if (!id) co_return std::nullopt;
        co_return rpc_error_text(*id, rpc::RpcError{-32600, "jsonrpc must be 2.0", std::nullopt});
    }
    json::Value params;
    if (json::Value* given = message.find("params")) params = std::move(*given);

    std::string action_type;
    if (method == "dispatchAction" && params.is_object()) {
        if (const json::Value* action = params.as_object().find("action");
            action && action->is_object()) {
            if (const json::Value* type = action->as_object().find("type");
                type && type->is_string()) {
                action_type = type->as_string();
            }
        }
    }
    if (action_type.empty()) {
        spdlog::info("ahp: call conn={} method={}", connection, method);
    } else {
        spdlog::info("ahp: call conn={} method={} action={}", connection, method, action_type);
    }

    Reply reply = json::Value();
    const bool ready = opens_connection(method) || server->with_state([&](AhpServerState& s) {
        auto c = s.connections.find(connection);
        return c != s.connections.end() && c->second.initialised;
    });
    if (!ready) {
        reply = fail(rpc::RpcError{-32000, "initialize or reconnect must be the first method",
                                   std::nullopt});
    } else {
        reply = co_await route(server, connection, method, std::move(params));
    }
    if (!id) co_return std::nullopt;
    if (reply) co_return rpc_result_text(*id, *reply);
    log_failed_call(method, reply.error());
    co_return rpc_error_text(*id, reply.error());
}

}  // namespace kavrel::daemon
