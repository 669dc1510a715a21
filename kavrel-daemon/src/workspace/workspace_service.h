#pragma once

// The workspace service the daemon builds at start: the registry, trust, the file listing and
// the hand-off run their blocking bodies on the blocking pool; git operations pass the trust
// gate first and then go to GitOperations.
//
//   auto workspaces = make_workspace_service({home, git_time_limit, blocking_pool});
//   bool trusted = co_await workspaces->trust_status("/w/proj");

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "workspace/service.h"

namespace kavrel::daemon {

struct WorkspaceSettings {
    std::filesystem::path home;
    // The time limit of one git or gh process.
    std::chrono::milliseconds git_timeout{std::chrono::seconds(60)};
    asio::any_io_executor blocking_executor;
};

// Reads no file: the registry and trust are read at each request.
std::shared_ptr<Workspaces> make_workspace_service(WorkspaceSettings settings);

}  // namespace kavrel::daemon
