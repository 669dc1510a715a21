#pragma once

// KavrelEnv.openInIde: a project in one of the IDE launchers people use, started and left
// running on its own.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kavrel::wuvm::client_bridge {

// The launchers accepted, in the order the refusal lists them; the first is the default.
inline constexpr std::string_view kIdeLaunchers[] = {"code", "code-insiders", "cursor", "zed",
                                                     "windsurf"};

// `ide` when given, else $KAVREL_IDE, else "code". Gives "opened {path} in {launcher}".
Result<std::string> open_in_ide(const std::string& project_path,
                                const std::optional<std::string>& ide);

}  // namespace kavrel::wuvm::client_bridge
