#pragma once

// The discovery record a running daemon publishes in daemon.json, and the top record of
// workspaces.json, the registry of workspaces.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/record.h"

namespace kavrel::wire {

struct DaemonDiscovery {
    std::uint32_t pid = 0;
    std::string daemon_epoch;
    std::string daemon_version;
    std::string protocol_version;
    std::string ipc_endpoint;
    std::uint16_t ws_port = 0;
    std::uint64_t started_at_ms = 0;
    // Both present while the AHP endpoint runs, both absent otherwise.
    std::optional<std::uint16_t> ahp_port;
    std::optional<std::string> ahp_path;

    // daemon.json is written with the indented writer, without a final line feed.
    void serialize_text(json::IndentedWriter& out) const;
    void serialize_text(json::CompactWriter& out) const;
    std::string to_file_text() const;

    // The whole text of daemon.json; only whitespace may follow the record.
    static Result<DaemonDiscovery, json::ReadError> parse_text(std::string_view text);

    bool operator==(const DaemonDiscovery&) const = default;
};

constexpr auto describe_json(json::Of<DaemonDiscovery>) {
    using R = DaemonDiscovery;
    return json::record<R>("DaemonDiscovery",                                   //
                           json::member("pid", &R::pid),                        //
                           json::member("daemon_epoch", &R::daemon_epoch),      //
                           json::member("daemon_version", &R::daemon_version),  //
                           json::member("protocol_version", &R::protocol_version),
                           json::member("ipc_endpoint", &R::ipc_endpoint),    //
                           json::member("ws_port", &R::ws_port),              //
                           json::member("started_at_ms", &R::started_at_ms),  //
                           json::member("ahp_port", &R::ahp_port),            //
                           json::member("ahp_path", &R::ahp_path));
}

// Registered folders: canonical path to registration time (ms since 1970), in byte order.
using WorkspacesMap = std::map<std::string, std::uint64_t>;

struct WorkspacesFile {
    WorkspacesMap workspaces;

    // The whole text of workspaces.json. Other top-level members are skipped.
    static Result<WorkspacesFile, json::ReadError> parse_text(std::string_view text);

    // The value of "workspaces": an object of paths to unsigned 64-bit times; a path named
    // twice keeps its later time.
    static Result<WorkspacesMap, json::ReadError> read_workspaces_map(const json::Value& value);

    bool operator==(const WorkspacesFile&) const = default;
};

constexpr auto describe_json(json::Of<WorkspacesFile>) {
    using R = WorkspacesFile;
    return json::record<R>("WorkspacesFile", json::member("workspaces", &R::workspaces));
}

}  // namespace kavrel::wire
