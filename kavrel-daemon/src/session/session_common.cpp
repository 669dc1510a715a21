#include "session/session_common.h"

#include "engine/acp/acp_session.h"
#include "engine/acp/warm_spare.h"
#include "engine/mock/mock_engine.h"
#include "platform/canonical_path.h"
#include "platform/uuid.h"
#include "text/utf8.h"

namespace kavrel::daemon {

bool unsafe_session_id(std::string_view id) {
    return id.empty() || id.find('/') != std::string_view::npos ||
           id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos ||
           id.find('\0') != std::string_view::npos;
}

rpc::RpcError invalid_session_id() {
    return rpc::rpc_error(rpc::code::invalid_params, std::string(rpc::message::invalid_session_id));
}

std::string canonical_folder_text(std::string_view folder) {
    auto canonical = platform::plain_canonical_path(std::filesystem::path(std::string(folder)));
    if (!canonical) return std::string(folder);
    return text::utf8::replace_invalid(canonical->string());
}

wire::SessionMeta initial_session_meta(std::string session_id, std::string cwd,
                                       std::string engine_name, EngineKind kind,
                                       const std::optional<std::string>& permission_mode) {
    wire::SessionMeta meta;
    meta.session_id = std::move(session_id);
    meta.cwd = std::move(cwd);
    meta.status = wire::SessionStatus::idle;
    meta.engine = std::move(engine_name);
    meta.thinking_level = "off";
    meta.permission_mode = permission_mode.value_or("ask");
    if (kind == EngineKind::mock) fill_mock_session_catalog(meta);
    return meta;
}

boost::asio::awaitable<Result<Engine, rpc::RpcError>> open_session_engine(
    std::shared_ptr<DaemonState> state, EngineKind kind, std::string session_id, std::string cwd,
    std::shared_ptr<SessionBus> bus, std::optional<std::string> permission_mode, bool load) {
    if (kind == EngineKind::mock) {
        std::shared_ptr<MockEngine> mock = MockEngine::create(std::move(bus));
        if (permission_mode) {
            auto mode = co_await MockEngine::set_permission_mode(mock, *permission_mode);
            if (!mode) co_return fail(invalid_params_from_display(mode.error()));
        }
        co_return Engine::of_mock(std::move(mock));
    }
    // Checked before any worker starts.
    if (auto valid = validate_permission_mode(permission_mode); !valid) {
        co_return fail(invalid_params_from_display(valid.error()));
    }
    auto spawned = co_await state->start_session_worker(kind);
    if (!spawned) co_return fail(agent_failure(spawned.error()));
    auto opened = co_await AcpWorker::open_session(
        std::move(spawned).value(), std::move(session_id), std::move(cwd), std::move(bus),
        std::move(permission_mode), load);
    // The spare was taken (or was never there): the next session should find one again.
    co_await state->ensure_warm_standby();
    if (!opened) co_return fail(agent_failure(opened.error()));
    co_return Engine::of_acp(std::move(opened).value());
}

rpc::RpcError agent_failure(const AcpError& error) {
    return rpc::rpc_error(rpc::code::agent_failure, error.display());
}

rpc::RpcError invalid_params_from_display(const AcpError& error) {
    return rpc::rpc_error(rpc::code::invalid_params, error.display());
}

rpc::RpcError worker_error_passed_on(const AcpError& error) {
    if (error.kind == AcpError::Kind::rpc) return rpc::rpc_error(error.code, error.text);
    return agent_failure(error);
}

std::string new_uuid_text() {
    auto id = platform::new_uuid_v7_text();
    return id ? std::move(id).value() : std::string();
}

}  // namespace kavrel::daemon
