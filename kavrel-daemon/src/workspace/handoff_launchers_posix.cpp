#include "workspace/handoff_launchers.h"

namespace kavrel::daemon {

std::vector<Launch> file_manager_launches(const std::string& folder) {
    return {Launch{"xdg-open", {folder}}};
}

// Debian's alternative names the user's chosen terminal; xterm is there when nothing else is.
// Both open in their working folder, which is the folder.
std::vector<Launch> terminal_launches(const std::string&) {
    return {Launch{"x-terminal-emulator", {}}, Launch{"xterm", {}}};
}

}  // namespace kavrel::daemon
