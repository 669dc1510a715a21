#pragma once

// The configuration documents that the configuration methods carry: the agent configuration
// and its overview, model entries, skills and computer-use settings, MCP servers, secret
// statuses and the partial update of agent.toml. Members stand in their wire order; each
// record's descriptor says how it is read and written. The params readers refuse a value that
// does not read with -32602 "invalid params: " and the reader's text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "rpc/rpc.h"

namespace kavrel::wire {

// A setting of an update that can be left as it is (no value), cleared so that its default
// applies (an empty inner value) or set (a value). On the wire: member missing, null, or the
// value.
template <class T>
using SettingChange = std::optional<std::optional<T>>;

// The transport of an MCP server whose entry names none.
inline std::string default_mcp_transport() {
    return "stdio";
}

// One model the agent can use.
struct ModelEntryConfig {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> provider;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_env;
    std::optional<std::uint64_t> context_window;
    std::optional<std::string> thinking_format;
    std::optional<bool> replay_reasoning;
    std::optional<bool> supports_images;
    std::optional<double> stream_chunk_timeout_seconds;

    bool operator==(const ModelEntryConfig&) const = default;
};

constexpr auto describe_json(json::Of<ModelEntryConfig>) {
    using R = ModelEntryConfig;
    return json::record<R>(
        "ModelEntryConfig",                                      //
        json::member("id", &R::id, json::defaulted),             //
        json::member("name", &R::name),                          //
        json::member("provider", &R::provider),                  //
        json::member("base_url", &R::base_url),                  //
        json::member("api_key_env", &R::api_key_env),            //
        json::member("context_window", &R::context_window),      //
        json::member("thinking_format", &R::thinking_format),    //
        json::member("replay_reasoning", &R::replay_reasoning),  //
        json::member("supports_images", &R::supports_images),    //
        json::member("stream_chunk_timeout_seconds", &R::stream_chunk_timeout_seconds));
}

struct SkillsConfigSummary {
    bool include_builtin = true;
    std::vector<std::string> paths;
    std::vector<std::string> disabled;

    // Params of "kavrel/config/skills_update": the member "skills" of a params object that has
    // one, else the whole params.
    static Result<SkillsConfigSummary, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const SkillsConfigSummary&) const = default;
};

constexpr auto describe_json(json::Of<SkillsConfigSummary>) {
    using R = SkillsConfigSummary;
    return json::record<R>("SkillsConfigSummary",  //
                           json::member("include_builtin", &R::include_builtin, json::defaulted),
                           json::member("paths", &R::paths, json::defaulted),  //
                           json::member("disabled", &R::disabled, json::defaulted));
}

// One listed skill. Written only.
struct SkillInfo {
    std::string name;
    std::string description;
    std::string path;
    std::string source;
    bool enabled = false;

    bool operator==(const SkillInfo&) const = default;
};

constexpr auto describe_json(json::Of<SkillInfo>) {
    using R = SkillInfo;
    return json::record<R>("SkillInfo",                                   //
                           json::member("name", &R::name),                //
                           json::member("description", &R::description),  //
                           json::member("path", &R::path),                //
                           json::member("source", &R::source),            //
                           json::member("enabled", &R::enabled));
}

// The computer-use settings; the member defaults are the defaults of agent.toml's table.
struct ComputerUseConfigSummary {
    bool enabled = false;
    std::string command;
    std::string socket;
    bool direct = false;
    std::string permission_mode = "standard";
    std::string capability_manifest;
    bool approve_capability_manifest = false;
    std::optional<bool> text_only;  // written as null when absent
    std::optional<bool> overlay;    // written as null when absent
    bool native_wayland = false;
    bool telemetry = false;
    std::string exposure = "curated";
    double startup_timeout_seconds = 30.0;
    double call_timeout_seconds = 60.0;
    std::uint32_t max_screenshots_in_context = 4;
    bool save_screenshots = false;

    bool operator==(const ComputerUseConfigSummary&) const = default;
};

constexpr auto describe_json(json::Of<ComputerUseConfigSummary>) {
    using R = ComputerUseConfigSummary;
    return json::record<R>(
        "ComputerUseConfigSummary",                                    //
        json::member("enabled", &R::enabled),                          //
        json::member("command", &R::command),                          //
        json::member("socket", &R::socket),                            //
        json::member("direct", &R::direct),                            //
        json::member("permission_mode", &R::permission_mode),          //
        json::member("capability_manifest", &R::capability_manifest),  //
        json::member("approve_capability_manifest", &R::approve_capability_manifest),
        // The array form holds all sixteen, null standing for an absent choice.
        json::member("text_only", &R::text_only, json::null_when_absent | json::required_in_array),
        json::member("overlay", &R::overlay, json::null_when_absent | json::required_in_array),
        json::member("native_wayland", &R::native_wayland),                    //
        json::member("telemetry", &R::telemetry),                              //
        json::member("exposure", &R::exposure),                                //
        json::member("startup_timeout_seconds", &R::startup_timeout_seconds),  //
        json::member("call_timeout_seconds", &R::call_timeout_seconds),        //
        json::member("max_screenshots_in_context", &R::max_screenshots_in_context),
        json::member("save_screenshots", &R::save_screenshots));
}

// The desktop program's first-run choices, written into agent.toml and local.env without the
// daemon. api_key is a secret: it reaches local.env and nothing else. The desktop codec reads
// them from JavaScript's text.
struct InitialConfigRequest {
    std::string provider;
    std::string model_id;
    std::optional<std::string> base_url;
    std::string api_key_env;
    std::optional<std::string> api_key;
    std::optional<std::string> permission;
    std::optional<std::string> thinking_level;

    bool operator==(const InitialConfigRequest&) const = default;
};

// One MCP server. "env" and "headers" keep their keys in ascending byte order.
struct McpServerConfig {
    std::string name;
    std::string transport = default_mcp_transport();
    bool enabled = true;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;

    // Params of "kavrel/config/mcp_save": the member "servers" of a params object that has
    // one, else the whole params; either way a list of servers.
    static Result<std::vector<McpServerConfig>, rpc::RpcError> list_from_params(
        const json::Value& params);

    bool operator==(const McpServerConfig&) const = default;
};

constexpr auto describe_json(json::Of<McpServerConfig>) {
    using R = McpServerConfig;
    return json::record<R>("McpServerConfig",                                          //
                           json::member("name", &R::name, json::defaulted),            //
                           json::member("transport", &R::transport, json::defaulted),  //
                           json::member("enabled", &R::enabled, json::defaulted),      //
                           json::member("command", &R::command),                       //
                           json::member("args", &R::args, json::defaulted),            //
                           json::member("env", &R::env, json::defaulted),              //
                           json::member("url", &R::url),                               //
                           json::member("headers", &R::headers, json::defaulted));
}

// The content of mcp.json.
struct McpConfigFile {
    std::vector<McpServerConfig> servers;

    bool operator==(const McpConfigFile&) const = default;
};

constexpr auto describe_json(json::Of<McpConfigFile>) {
    using R = McpConfigFile;
    return json::record<R>("McpConfigFile", json::member("servers", &R::servers, json::defaulted));
}

// Whether one secret is available. Written only.
struct SecretStatus {
    std::string env_name;
    bool configured = false;
    std::string backend;  // "keychain", "local_env", "env" or "none"

    bool operator==(const SecretStatus&) const = default;
};

constexpr auto describe_json(json::Of<SecretStatus>) {
    using R = SecretStatus;
    return json::record<R>("SecretStatus",                              //
                           json::member("env_name", &R::env_name),      //
                           json::member("configured", &R::configured),  //
                           json::member("backend", &R::backend));
}

// The agent configuration as the daemon reports it.
struct AgentConfigDocument {
    std::string home;
    std::string config_path;
    bool config_exists = false;
    std::string permission;
    std::string thinking_level;
    std::optional<bool> auto_compact;
    std::optional<std::uint64_t> daemon_idle_timeout_secs;
    std::optional<ModelEntryConfig> primary_model;
    std::vector<ModelEntryConfig> models;
    SkillsConfigSummary skills;
    ComputerUseConfigSummary computer_use;

    bool operator==(const AgentConfigDocument&) const = default;
};

constexpr auto describe_json(json::Of<AgentConfigDocument>) {
    using R = AgentConfigDocument;
    return json::record<R>("AgentConfigDocument",                                                //
                           json::member("home", &R::home, json::defaulted),                      //
                           json::member("config_path", &R::config_path, json::defaulted),        //
                           json::member("config_exists", &R::config_exists, json::defaulted),    //
                           json::member("permission", &R::permission, json::defaulted),          //
                           json::member("thinking_level", &R::thinking_level, json::defaulted),  //
                           json::member("auto_compact", &R::auto_compact),                       //
                           json::member("daemon_idle_timeout_secs", &R::daemon_idle_timeout_secs),
                           json::member("primary_model", &R::primary_model),     //
                           json::member("models", &R::models, json::defaulted),  //
                           json::member("skills", &R::skills, json::defaulted),  //
                           json::member("computer_use", &R::computer_use, json::defaulted));
}

// The short summary beside the document. Written only; absent texts are written as null.
struct AgentConfigOverview {
    std::string config_path;
    bool config_exists = false;
    bool has_model = false;
    std::optional<std::string> provider;
    std::optional<std::string> model_id;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_env;
    std::optional<std::string> permission;
    std::optional<std::string> thinking_level;
    bool has_api_key = false;
    ComputerUseConfigSummary computer_use;

    bool operator==(const AgentConfigOverview&) const = default;
};

constexpr auto describe_json(json::Of<AgentConfigOverview>) {
    using R = AgentConfigOverview;
    return json::record<R>(
        "AgentConfigOverview",                                                 //
        json::member("config_path", &R::config_path),                          //
        json::member("config_exists", &R::config_exists),                      //
        json::member("has_model", &R::has_model),                              //
        json::member("provider", &R::provider, json::null_when_absent),        //
        json::member("model_id", &R::model_id, json::null_when_absent),        //
        json::member("base_url", &R::base_url, json::null_when_absent),        //
        json::member("api_key_env", &R::api_key_env, json::null_when_absent),  //
        json::member("permission", &R::permission, json::null_when_absent),    //
        json::member("thinking_level", &R::thinking_level, json::null_when_absent),
        json::member("has_api_key", &R::has_api_key),  //
        json::member("computer_use", &R::computer_use));
}

// A partial change of agent.toml; an absent member changes nothing.
struct AgentConfigUpdateRequest {
    std::optional<std::string> permission;
    std::optional<std::string> thinking_level;
    SettingChange<bool> auto_compact;
    SettingChange<std::uint64_t> daemon_idle_timeout_secs;
    std::optional<ModelEntryConfig> primary_model;
    std::optional<std::vector<ModelEntryConfig>> models;
    std::optional<SkillsConfigSummary> skills;

    // Params of "kavrel/config/update".
    static Result<AgentConfigUpdateRequest, rpc::RpcError> from_params(const json::Value& params);

    bool operator==(const AgentConfigUpdateRequest&) const = default;
};

constexpr auto describe_json(json::Of<AgentConfigUpdateRequest>) {
    using R = AgentConfigUpdateRequest;
    return json::record<R>("AgentConfigUpdateRequest",                          //
                           json::member("permission", &R::permission),          //
                           json::member("thinking_level", &R::thinking_level),  //
                           json::member("auto_compact", &R::auto_compact),      //
                           json::member("daemon_idle_timeout_secs", &R::daemon_idle_timeout_secs),
                           json::member("primary_model", &R::primary_model),  //
                           json::member("models", &R::models),                //
                           json::member("skills", &R::skills));
}

}  // namespace kavrel::wire
