#pragma once

// What the worker link sends a worker that is built from the daemon's own data: the MCP server
// list, the session-opening params and the prompt content blocks. Nothing here fails.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "wire/session_requests.h"

namespace kavrel::daemon {

// The enabled, complete servers of the home's mcp.json in ACP form; "${NAME}" references in
// environment and header values filled from the worker secrets, else the environment. Blocking
// reads (files, credential store), nothing cached.
json::Array build_mcp_servers_param(const std::filesystem::path& home);

// The user's text (when not empty, or when there are no attachments), then one block per
// attachment: an image block for kind "image", a text block for any other.
json::Array build_prompt_content(const std::string& text,
                                 const std::vector<wire::PromptAttachment>& attachments);

// "session/new": {"cwd", "mcpServers", "_meta"}; "_meta" carries the session id proposed to the
// worker and the mode flags ("autoMode" for "auto", "yoloMode" for "always-approve").
json::Value session_new_params(const std::string& session_id, const std::string& cwd,
                               json::Array mcp_servers,
                               const std::optional<std::string>& permission_mode);
// "session/load": {"sessionId", "cwd", "mcpServers", "_meta"}, the mode flags only in "_meta".
json::Value session_load_params(const std::string& acp_session_id, const std::string& cwd,
                                json::Array mcp_servers,
                                const std::optional<std::string>& permission_mode);

// "session/prompt": {"sessionId", "prompt"}, with the id the worker knows the session by.
json::Value prompt_params(const std::string& acp_session_id, const std::string& text,
                          const std::vector<wire::PromptAttachment>& attachments);

}  // namespace kavrel::daemon
