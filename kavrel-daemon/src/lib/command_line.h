#pragma once

// The command line of kavrel-daemon: options into DaemonOptions, help, version, errors.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/daemon_state.h"

namespace kavrel::daemon {

// The help text, without its final line feed.
extern const std::string_view kHelpText;
// "kavrel-daemon 1.7.0".
extern const std::string_view kVersionLine;

struct RunCommand {
    DaemonOptions options;
    bool idle_timeout_from_command_line = false;  // a valid --idle-timeout-secs was given
};
struct PrintHelp {};
struct PrintVersion {};
// A single line for standard error, without its line feed; exit code 1.
struct CommandLineError {
    std::string message;
};

using CommandLine = std::variant<RunCommand, PrintHelp, PrintVersion, CommandLineError>;

// The idle timeout for a count of seconds, from the command line or agent.toml: none for 0;
// a count beyond what the idle watcher's clock holds (about 292 years) is that longest time.
std::optional<std::chrono::seconds> idle_timeout_of(std::uint64_t secs);

// Reads the arguments after the program name left to right over `options` (normally
// DaemonOptions::defaults()). Help, version and errors end the reading at once.
CommandLine parse_command_line(const std::vector<std::string>& args, DaemonOptions options);

}  // namespace kavrel::daemon
