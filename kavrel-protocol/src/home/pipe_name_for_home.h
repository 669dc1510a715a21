#pragma once

// The per-home pipe name the desktop program shows in its home report. It is reported only:
// the daemon draws a random pipe name at each start and publishes it in daemon.json.

#include <filesystem>
#include <string>

namespace kavrel::home {

// The pipe endpoint named "kavrel-daemon-" and the 64-bit FNV-1a hash, as sixteen lowercase
// hex digits, of the home's canonical path (the path as given when it cannot be had) as UTF-8
// text with ASCII letters lowered.
std::string daemon_pipe_name_for_home(const std::filesystem::path& home);

}  // namespace kavrel::home
