#pragma once

// Names of the local pipes the daemon listens on.

#include <string>
#include <string_view>

namespace kavrel::platform {

// The endpoint text of the pipe called `name`: on Linux an abstract Unix socket, written
// "@" followed by the name.
std::string pipe_endpoint(std::string_view name);

}  // namespace kavrel::platform
