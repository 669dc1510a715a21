#pragma once

// The configuration documents that the configuration methods carry: the agent configuration
// and its overview, model entries, skills and computer-use settings, MCP servers, secret
// statuses and the partial update of agent.toml. Members stand in their wire order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::wire {

// A setting of an update that can be left as it is, cleared (so that its default applies) or
// set to a value. On the wire: member missing, null, or the value.
template <class T>
struct SettingChange {
    enum class Kind { leave, clear, set };

    Kind kind = Kind::leave;
    T value{};  // meaningful for `set` only

    static SettingChange leave() { return {}; }
    static SettingChange clear() { return {Kind::clear, T{}}; }
    static SettingChange set(T v) { return {Kind::set, std::move(v)}; }

    bool is_leave() const { return kind == Kind::leave; }
    bool is_clear() const { return kind == Kind::clear; }
    bool is_set() const { return kind == Kind::set; }

    bool operator==(const SettingChange&) const = default;
};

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

struct SkillsConfigSummary {
    bool include_builtin = true;
    std::vector<std::string> paths;
    std::vector<std::string> disabled;

    bool operator==(const SkillsConfigSummary&) const = default;
};

// One listed skill. Written only.
struct SkillInfo {
    std::string name;
    std::string description;
    std::string path;
    std::string source;
    bool enabled = false;

    bool operator==(const SkillInfo&) const = default;
};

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

// One MCP server. "env" and "headers" keep their keys in ascending byte order.
struct McpServerConfig {
    std::string name;
    std::string transport = "stdio";
    bool enabled = true;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    std::map<std::string, std::string> headers;

    bool operator==(const McpServerConfig&) const = default;
};

// The content of mcp.json.
struct McpConfigFile {
    std::vector<McpServerConfig> servers;

    bool operator==(const McpConfigFile&) const = default;
};

// Whether one secret is available. Written only.
struct SecretStatus {
    std::string env_name;
    bool configured = false;
    std::string backend;  // "keychain", "local_env", "env" or "none"

    bool operator==(const SecretStatus&) const = default;
};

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

// A partial change of agent.toml; an absent member changes nothing.
struct AgentConfigUpdateRequest {
    std::optional<std::string> permission;
    std::optional<std::string> thinking_level;
    SettingChange<bool> auto_compact;
    SettingChange<std::uint64_t> daemon_idle_timeout_secs;
    std::optional<ModelEntryConfig> primary_model;
    std::optional<std::vector<ModelEntryConfig>> models;
    std::optional<SkillsConfigSummary> skills;

    bool operator==(const AgentConfigUpdateRequest&) const = default;
};

}  // namespace kavrel::wire
