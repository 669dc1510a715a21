/*
 * Turns the argument list into a run command, a help or version request, or an error line. Parsing
 * walks the arguments once, overwriting the given options as it goes, so a later option wins over
 * an earlier one of the same kind, while AHP origins and worker environment entries add up.
 * Missing or unparsable values are passed over silently, except for --engine, which reports them.
 */
#include "lib/command_line.h"

#include <cstddef>
#include <optional>

#include "text/number.h"
#include "text/quote.h"

namespace kavrel::daemon {

const std::string_view kHelpText =
    "kavrel-daemon \xE2\x80\x94 Standalone kavrel daemon process\n"
    "\n"
    "USAGE:\n"
    "    kavrel-daemon [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --home <PATH>               Override the kavrel home directory\n"
    "    --ws-port <PORT>            Port for the localhost WebSocket listener\n"
    "    --idle-timeout-secs <SECS>  Shut down after SECS seconds idle (0 disables)\n"
    "    --ahp                       Enable the AHP HTTP/WebSocket endpoint\n"
    "    --ahp-port <PORT>           Port for the AHP endpoint\n"
    "    --ahp-origin <ORIGIN>       Allow an extra Origin header on AHP WebSocket\n"
    "    --mock-engine               Use the built-in mock engine instead of a worker\n"
    "    --tolv-use-mock               Pass TOLV_USE_MOCK=1 to spawned agent workers\n"
    "    --python-bin <PATH>         Path to Python executable for the Python worker\n"
    "    --engine <python|rust>      Default worker engine\n"
    "    --rust-bin <PATH>           Path to tolv-rust executable for the Rust worker\n"
    "    -V, --version               Print version information and exit\n"
    "    -h, --help                  Print this help message and exit";

const std::string_view kVersionLine = "kavrel-daemon 1.7.0";

namespace {

// Creates the AHP settings on first use and afterwards returns the same ones, so the --ahp options
// work in any order and none resets what another has set. It also means that --ahp-origin, or
// --ahp-port with a valid port, enables the endpoint without --ahp.
AhpEndpointConfig& ahp_config(DaemonOptions& options) {
    if (!options.ahp) options.ahp = AhpEndpointConfig{{}, std::nullopt, 0, true};
    return *options.ahp;
}

std::optional<std::uint16_t> port_value(const std::string* text) {
    // Null means the option was the last argument. It gives the same empty result as text that is
    // no valid port, and the callers then keep the port they had.
    if (text == nullptr) return std::nullopt;
    auto port = text::parse_u16_text(*text);
    if (!port) return std::nullopt;
    return *port;
}

}  // namespace

std::optional<std::chrono::seconds> idle_timeout_of(std::uint64_t secs) {
    if (secs == 0) return std::nullopt;
    // Beyond this the seconds wrap negative, or overflow the watcher's nanoseconds, and the
    // daemon would take itself for idle at once.
    constexpr auto longest =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    // Compared as unsigned, before the cast to the signed count. The limit is 9223372036 seconds,
    // so 10000000000 comes back as 9223372036.
    if (secs >= static_cast<std::uint64_t>(longest.count())) return longest;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

CommandLine parse_command_line(const std::vector<std::string>& args, DaemonOptions options) {
    RunCommand run;
    std::size_t i = 0;
    // The argument after the option, taken whatever it looks like; null at the end.
    auto value = [&]() -> const std::string* {
        if (i + 1 >= args.size()) return nullptr;
        // Moves the index onto the value, so that the loop's own increment then steps past it. In
        // "--home --ahp" the home becomes "--ahp" and the AHP endpoint stays as it was.
        return &args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--home") {
            if (const std::string* v = value()) options.home = *v;
        } else if (arg == "--ws-port") {
            if (auto port = port_value(value())) options.ws_port = *port;
        } else if (arg == "--idle-timeout-secs") {
            const std::string* v = value();
            if (v == nullptr) continue;
            auto secs = text::parse_u64_text(*v);
            // The bad value has been consumed by now, so it isn't read as an argument itself; the
            // timeout and the flag below keep their state.
            if (!secs) continue;
            options.idle_timeout = idle_timeout_of(*secs);
            // Set for 0 too, where the timeout becomes empty: the flag is what tells "disabled on
            // the command line" from "not given", and start-up reads agent.toml only in the second
            // case.
            run.idle_timeout_from_command_line = true;
        } else if (arg == "--ahp") {
            ahp_config(options);
        } else if (arg == "--ahp-port") {
            // The port is parsed first, so a bad one doesn't create the AHP settings.
            if (auto port = port_value(value())) ahp_config(options).port = *port;
        } else if (arg == "--ahp-origin") {
            if (const std::string* v = value()) ahp_config(options).allowed_origins.push_back(*v);
        } else if (arg == "--mock-engine") {
            options.mock_engine = true;
        } else if (arg == "--tolv-use-mock") {
            // Given to both workers, whichever engine is the default, so the position of --engine
            // doesn't matter.
            options.python_worker.env.emplace_back("TOLV_USE_MOCK", "1");
            options.rust_worker.env.emplace_back("TOLV_USE_MOCK", "1");
        } else if (arg == "--python-bin") {
            if (const std::string* v = value()) {
                options.python_worker.program = *v;
                // Replaced together with the program, since these arguments make a Python
                // interpreter run the module; the Rust executable below takes none.
                options.python_worker.args = {"-m", "tolv_agent_cli"};
            }
        } else if (arg == "--rust-bin") {
            if (const std::string* v = value()) {
                options.rust_worker.program = *v;
                options.rust_worker.args.clear();
            }
        } else if (arg == "--engine") {
            const std::string* v = value();
            if (v != nullptr && *v == "python") {
                options.default_engine_rust = false;
            } else if (v != nullptr && *v == "rust") {
                options.default_engine_rust = true;
            } else {
                // A missing value is reported like an empty one, as quoted empty text.
                return CommandLineError{"kavrel-daemon: --engine must be python or rust, not " +
                                        text::quoted_text(v != nullptr ? *v : std::string())};
            }
        } else if (arg == "-h" || arg == "--help") {
            // Drops the options read so far and leaves the rest unread: "--help --bogus" prints
            // the help, while "--bogus --help" is an error.
            return PrintHelp{};
        } else if (arg == "-V" || arg == "--version") {
            return PrintVersion{};
        } else {
            return CommandLineError{"kavrel-daemon: unknown argument " + text::quoted_text(arg) +
                                    " (run with --help)"};
        }
    }
    run.options = std::move(options);
    return run;
}

}  // namespace kavrel::daemon
