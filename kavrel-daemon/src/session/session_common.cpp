/*
 * Small helpers that create, load, close and delete lean on, so that these handlers refuse the
 * same ids and report engine failures in the same form. Functions here keep no state: each works
 * from its arguments alone.
 */
#include "session/session_common.h"

#include "engine/mock/mock_engine.h"
#include "platform/canonical_path.h"
#include "platform/uuid.h"
#include "text/utf8.h"

namespace kavrel::daemon {

// Surrounding blanks are not removed here, so callers pass trimmed text. The ".." test matches
// anywhere: "a.b" passes, "a..b" is refused.
bool unsafe_session_id(std::string_view id) {
    return id.empty() || id.find('/') != std::string_view::npos ||
           id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos ||
           id.find('\0') != std::string_view::npos;
}

rpc::RpcError invalid_session_id() {
    return rpc::rpc_error(rpc::code::invalid_params, std::string(rpc::message::invalid_session_id));
}

// The name and the kind come apart on a mock-engine daemon: asked for "rust", it records "rust"
// yet fills in the mock catalog.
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

}  // namespace kavrel::daemon
