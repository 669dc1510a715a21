/*
 * Builds the JSON a worker is sent when a session is opened, loaded or prompted. Configured
 * servers pass through server_entry, which picks one of two shapes by transport and yields nothing
 * for an incomplete server; the resulting list is handed in again as `mcp_servers` of the two
 * session functions. Both of those take their mode flags from mode_meta, and prompt_params wraps
 * the blocks of build_prompt_content. No state is kept between calls.
 */
#include "engine/acp/worker_params.h"

#include <map>
#include <utility>

#include "config/placeholders.h"
#include "home/agent_config.h"
#include "home/home.h"
#include "home/mcp_config.h"
#include "json/record.h"
#include "secrets/secret_store.h"
#include "text/ascii.h"
#include "text/characters.h"

namespace kavrel::daemon {

namespace {

struct NameValueEntry {
    std::string name;
    std::string value;
};

constexpr auto describe_json(json::Of<NameValueEntry>) {
    using R = NameValueEntry;
    return json::record<R>("NameValueEntry",                //
                           json::member("name", &R::name),  //
                           json::member("value", &R::value));
}

// One {"name", "value"} object per entry in name order; values (never names) have their
// "${NAME}" references expanded.
json::Array name_value_entries(const std::map<std::string, std::string>& entries,
                               const std::map<std::string, std::string>& variables) {
    json::Array out;
    out.reserve(entries.size());
    for (const auto& [name, value] : entries) {
        // With TOKEN set to "abc", the header Authorization: "Bearer ${TOKEN}" becomes {"name":
        // "Authorization", "value": "Bearer abc"}.
        out.push_back(json::to_value(NameValueEntry{name, expand_placeholders(value, variables)}));
    }
    return out;
}

// Gives nothing for an http or sse server without a url and for any other server without a
// command; a blank one counts as missing. The transport is matched trimmed and in lower case, so "
// SSE " is sent as "sse". Every other transport, an empty or unknown one included, is treated as a
// command to run, and its entry carries no "type".
std::optional<json::Value> server_entry(const wire::McpServerConfig& server,
                                        const std::map<std::string, std::string>& variables) {
    const std::string transport = text::ascii_lower(text::trim_white_space(server.transport));
    json::Object entry;
    if (transport == "http" || transport == "sse") {
        const std::string_view url = server.url ? text::trim_white_space(*server.url) : "";
        if (url.empty()) return std::nullopt;
        entry.append_new("type", transport);
        entry.append_new("name", server.name);
        entry.append_new("url", std::string(url));
        entry.append_new("headers", name_value_entries(server.headers, variables));
        return json::Value(std::move(entry));
    }
    const std::string_view command = server.command ? text::trim_white_space(*server.command) : "";
    if (command.empty()) return std::nullopt;
    // Arguments go out as written: placeholders are expanded in env and header values, not in the
    // command, its arguments or a url.
    json::Array args(server.args.begin(), server.args.end());
    entry.append_new("name", server.name);
    entry.append_new("command", std::string(command));
    entry.append_new("args", std::move(args));
    entry.append_new("env", name_value_entries(server.env, variables));
    return json::Value(std::move(entry));
}

// At most one flag is set. No mode, "ask" and any unknown mode all give an empty object, which
// leaves the worker to its own default.
json::Object mode_meta(const std::optional<std::string>& permission_mode) {
    json::Object meta;
    if (permission_mode == "auto") meta.append_new("autoMode", true);
    if (permission_mode == "always-approve") meta.append_new("yoloMode", true);
    return meta;
}

json::Value text_block(std::string text) {
    json::Object block;
    block.append_new("type", "text");
    block.append_new("text", std::move(text));
    return block;
}

}  // namespace

json::Array build_mcp_servers_param(const std::filesystem::path& home) {
    const std::vector<wire::McpServerConfig> servers = home::load_mcp_config(home);
    json::Array out;
    if (servers.empty()) return out;
    // Collected once for all servers, and not at all when none is configured, because of the
    // return above.
    const auto secrets = secrets::collect_provider_secrets(home, home::required_secret_names(home));
    const std::map<std::string, std::string> variables(secrets.begin(), secrets.end());
    for (const wire::McpServerConfig& server : servers) {
        if (!server.enabled) continue;
        if (auto entry = server_entry(server, variables)) out.push_back(std::move(*entry));
    }
    return out;
}

json::Array build_prompt_content(const std::string& text,
                                 const std::vector<wire::PromptAttachment>& attachments) {
    json::Array blocks;
    // An empty prompt without attachments still yields one empty text block, so the list is never
    // empty. Empty text with one image yields the image block alone.
    if (!text.empty() || attachments.empty()) blocks.push_back(text_block(text));
    for (const wire::PromptAttachment& attachment : attachments) {
        if (attachment.kind == "image") {
            json::Object block;
            block.append_new("type", "image");
            block.append_new("mimeType", attachment.mime_type);
            block.append_new("data", attachment.data);
            blocks.push_back(std::move(block));
        } else {
            // The data is inserted unchanged below a label line: a file named notes.txt holding
            // "abc" becomes "[Attachment: notes.txt]", a line break, then "abc". An attachment
            // without a name is labelled "attachment".
            blocks.push_back(text_block("[Attachment: " + attachment.name.value_or("attachment") +
                                        "]\n" + attachment.data));
        }
    }
    return blocks;
}

json::Value session_new_params(const std::string& session_id, const std::string& cwd,
                               json::Array mcp_servers,
                               const std::optional<std::string>& permission_mode) {
    json::Object meta;
    meta.append_new("sessionId", session_id);
    // The range-for keeps the returned object alive until the loop ends, so its members can be
    // moved out one by one.
    for (json::Member& flag : mode_meta(permission_mode)) {
        meta.append_new(std::move(flag.key), std::move(flag.value));
    }
    json::Object params;
    params.append_new("cwd", cwd);
    params.append_new("mcpServers", std::move(mcp_servers));
    params.append_new("_meta", std::move(meta));
    return params;
}

json::Value session_load_params(const std::string& acp_session_id, const std::string& cwd,
                                json::Array mcp_servers,
                                const std::optional<std::string>& permission_mode) {
    json::Object params;
    params.append_new("sessionId", acp_session_id);
    params.append_new("cwd", cwd);
    params.append_new("mcpServers", std::move(mcp_servers));
    // Sent even when no flag applies, then as an empty object.
    params.append_new("_meta", mode_meta(permission_mode));
    return params;
}

json::Value prompt_params(const std::string& acp_session_id, const std::string& text,
                          const std::vector<wire::PromptAttachment>& attachments) {
    json::Object params;
    params.append_new("sessionId", acp_session_id);
    params.append_new("prompt", build_prompt_content(text, attachments));
    return params;
}

}  // namespace kavrel::daemon
