#pragma once

// The KavrelEnv functions that write into a home without the daemon: the legacy-home
// migration and the first-run and computer-use configuration writers. Each gives the compact
// JSON text JavaScript receives, or the failure's text.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::wuvm::client_bridge {

Result<std::string> migrate_legacy_home_report(const std::optional<std::string>& user_home_override,
                                               bool force);

Result<std::string> save_initial_config_report(std::string_view config_json,
                                               const std::optional<std::string>& home_override);

Result<std::string> save_computer_use_config_report(
    std::string_view config_json, const std::optional<std::string>& home_override);

}  // namespace kavrel::wuvm::client_bridge
