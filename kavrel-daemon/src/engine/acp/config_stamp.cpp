/*
 * Reads a home's configuration files into a stamp, so that two stamps are equal only when the
 * bytes read, or their absence, agree slot by slot.
 */
#include "engine/acp/config_stamp.h"

#include "home/agent_config.h"
#include "home/home.h"
#include "home/local_env.h"
#include "platform/file.h"

namespace kavrel::daemon {

namespace {

std::optional<std::string> read_if_possible(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

ConfigStamp ConfigStamp::capture(const std::filesystem::path& home) {
    ConfigStamp stamp;
    stamp.agent_toml = read_if_possible(home::agent_config_path(home));
    // While agent.toml is readable this slot stays absent, so edits to config.toml do not change
    // the stamp.
    if (!stamp.agent_toml) stamp.config_toml = read_if_possible(home / "config.toml");
    stamp.local_env = read_if_possible(home::local_env_path(home));
    stamp.mcp_json = read_if_possible(home::mcp_config_path(home));
    return stamp;
}

}  // namespace kavrel::daemon
