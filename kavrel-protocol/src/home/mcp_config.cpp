/*
 * Loads and saves the list of MCP servers in mcp.json. Loading is lenient and falls back to an
 * empty list, while saving passes each entry through one normalising step that also collects the
 * names used so far. The folder and the file are touched only after the whole list has passed. A
 * save replaces the complete list and never merges with what the file held.
 */
#include "home/mcp_config.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "home/atomic_write.h"
#include "home/home.h"
#include "home/local_env.h"
#include "json/record.h"
#include "platform/file.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using wire::McpConfigFile;
using wire::McpServerConfig;

// Trimmed; an empty result counts as absent.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
    // Returning nullopt for blank text lets the transport checks test presence alone: a command of
    // only spaces counts as no command.
    if (!text) return std::nullopt;
    const std::string_view t = text::trim_white_space(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The normalised entry, or the first check it fails.
Result<McpServerConfig> normalise(const McpServerConfig& in, std::set<std::string>& names) {
    // `names` is shared by all the entries of one save and gains this entry's name, so it must
    // start empty for each list.
    McpServerConfig out;
    out.name = std::string(text::trim_white_space(in.name));
    if (out.name.empty() || text::has_control(out.name)) {
        return fail("MCP server name must be a non-empty single-line string");
    }
    // insert reports false for a name already present. The trimmed name is compared, so " files "
    // and "files" are duplicates, while "Files" and "files" are two servers.
    if (!names.insert(out.name).second) {
        return fail(fmt::format("duplicate MCP server name '{}'", out.name));
    }
    // Lowered before the comparison and stored that way, so " HTTP " is accepted and saved as
    // "http".
    out.transport = text::ascii_lower(text::trim_white_space(in.transport));
    if (out.transport != "stdio" && out.transport != "http" && out.transport != "sse") {
        return fail(
            fmt::format("invalid transport '{}' for MCP server '{}' (expected stdio, "
                        "http, or sse)",
                        out.transport, out.name));
    }
    out.enabled = in.enabled;
    // Both fields are carried over whatever the transport; the branches below only require the one
    // that the transport uses.
    out.command = trimmed_or_absent(in.command);
    out.url = trimmed_or_absent(in.url);
    if (out.transport == "stdio") {
        if (!out.command) {
            return fail(fmt::format("stdio MCP server '{}' requires a command", out.name));
        }
    } else {
        if (!out.url) {
            return fail(fmt::format("{} MCP server '{}' requires a url", out.transport, out.name));
        }
        if (!out.url->starts_with("http://") && !out.url->starts_with("https://")) {
            return fail(
                fmt::format("MCP server '{}' url must start with http:// or https://", out.name));
        }
    }
    // Checked for every transport, not just stdio.
    for (const auto& [key, value] : in.env) {
        if (!is_valid_env_name(text::trim_white_space(key))) {
            return fail(fmt::format("invalid env var name '{}' on MCP server '{}'", key, out.name));
        }
        if (text::has_control(value)) {
            return fail(fmt::format(
                "env value for '{}' on MCP server '{}' must not contain control characters", key,
                out.name));
        }
    }
    out.args = in.args;
    out.env = in.env;
    out.headers = in.headers;
    return out;
}

}  // namespace

std::vector<McpServerConfig> load_mcp_config(const fs::path& home) {
    auto text = platform::read_whole_file(mcp_config_path(home));
    if (!text || !text::utf8::is_valid(*text)) return {};
    // The object form is tried first, then the bare list. Text that fits neither gives an empty
    // list, the same result as a missing file.
    if (auto file = json::from_text<McpConfigFile>(*text)) return std::move(file->servers);
    if (auto list = json::from_text<std::vector<McpServerConfig>>(*text)) {
        return std::move(list).value();
    }
    return {};
}

// Also writes the file, despite its name. An empty `servers` is valid and saves an empty list.
Result<std::vector<McpServerConfig>> validate_mcp_config(
    const fs::path& home, const std::vector<McpServerConfig>& servers) {
    McpConfigFile file;
    file.servers.reserve(servers.size());
    std::set<std::string> names;
    for (const McpServerConfig& server : servers) {
        auto entry = normalise(server, names);
        if (!entry) return fail(std::move(entry).error());
        file.servers.push_back(std::move(entry).value());
    }
    if (auto r = create_home_dir(home); !r) return fail(std::move(r).error());
    // The object form is written, so a file that held a bare list changes shape at its first save.
    // Access is owner-only because env values and headers are stored in plain text.
    if (auto r = write_file_atomic(mcp_config_path(home), json::to_indented_text(file),
                                   platform::FileAccess::owner_only);
        !r) {
        return fail(fmt::format("write mcp.json: {}", r.error()));
    }
    // Moved out only now, since the serialisation above still needed the list.
    return std::move(file.servers);
}

}  // namespace kavrel::home
