#pragma once

// The programs that open a folder in the system's file manager or in a terminal, which
// differ by platform. The IDE command lines (code, cursor, zed) are the same everywhere.

#include <string>
#include <vector>

namespace kavrel::daemon {

struct Launch {
    std::string program;  // looked up on PATH
    std::vector<std::string> args;
};

// In the order tried; each starts in the folder itself.
std::vector<Launch> file_manager_launches(const std::string& folder);
std::vector<Launch> terminal_launches(const std::string& folder);

}  // namespace kavrel::daemon
