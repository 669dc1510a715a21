// The command line of kavrel-daemon: the options table, and the program's own output and exit
// codes for help, version and argument errors.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "daemon_process.h"
#include "lib/command_line.h"

namespace kavrel::daemon {
namespace {

using namespace std::chrono_literals;

// Gives the workers arguments and an environment entry of their own, so a row can show whether an
// option keeps, extends or clears what was there. It is called once for the parser and once for
// the expected value, so it must build the same options each time.
DaemonOptions base_options() {
    DaemonOptions options;
    options.python_worker = {"python", {"-m", "tolv_agent_cli"}, {{"KEEP", "1"}}};
    options.rust_worker = {"tolv-rust", {"--serve"}, {}};
    return options;
}

// A row states only how the result differs from the base options. An empty expect therefore says
// that the arguments were accepted and changed nothing.
struct OptionCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    std::string name;
    std::vector<std::string> args;
    std::function<void(DaemonOptions&)> expect;  // applied to the base options
    // True only when a usable number was given, 0 included. The value x leaves it false, so the
    // configuration may still set the timeout.
    bool idle_from_command_line = false;
};

class CommandLineOptions : public ::testing::TestWithParam<OptionCase> {};

// Arguments are read from left to right, and a later usable value replaces an earlier one. An
// option that takes a value consumes the next word whatever it looks like: --home --mock-engine
// sets the home to that text and leaves the mock engine off. A missing or unusable value for the
// home, a port or the timeout is passed over without an error.
TEST_P(CommandLineOptions, ChangesOnlyTheNamedFields) {
    const OptionCase& c = GetParam();
    CommandLine parsed = parse_command_line(c.args, base_options());
    ASSERT_TRUE(std::holds_alternative<RunCommand>(parsed));
    // Refers into parsed, which has to stay alive for the checks below.
    const RunCommand& run = std::get<RunCommand>(parsed);
    DaemonOptions expected = base_options();
    c.expect(expected);
    // Compares the whole struct, so a row also fails when an option touches a field it does not
    // name.
    EXPECT_EQ(run.options, expected);
    EXPECT_EQ(run.idle_timeout_from_command_line, c.idle_from_command_line);
}

// The endpoint settings expected once an AHP option has been accepted. Port 0 is the value when
// the arguments give none.
AhpEndpointConfig ahp(std::vector<std::string> origins, std::uint16_t port) {
    return AhpEndpointConfig{std::move(origins), std::nullopt, port, true};
}

// A port must fit 16 bits, so 70000 is passed over and -1 keeps the earlier 8080, while +80 reads
// as 80. The timeout's limit comes from a signed 64-bit count of nanoseconds: 9223372036854775807
// ns is 9223372036 whole seconds. Thus 9300000000 becomes 9223372036, while 9223372035 is kept as
// given.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineOptions,
    ::testing::Values(
        OptionCase{"none", {}, [](DaemonOptions&) {}},
        OptionCase{"home", {"--home", "/h"}, [](DaemonOptions& o) { o.home = "/h"; }},
        OptionCase{"home_value_looks_like_an_option",
                   {"--home", "--mock-engine"},
                   [](DaemonOptions& o) { o.home = "--mock-engine"; }},
        OptionCase{"home_missing_value", {"--home"}, [](DaemonOptions&) {}},
        OptionCase{"later_value_wins",
                   {"--home", "/a", "--home", "/b"},
                   [](DaemonOptions& o) { o.home = "/b"; }},
        OptionCase{"ws_port", {"--ws-port", "8080"}, [](DaemonOptions& o) { o.ws_port = 8080; }},
        OptionCase{"ws_port_plus", {"--ws-port", "+80"}, [](DaemonOptions& o) { o.ws_port = 80; }},
        OptionCase{"ws_port_too_large", {"--ws-port", "70000"}, [](DaemonOptions&) {}},
        OptionCase{"ws_port_negative_keeps_earlier",
                   {"--ws-port", "8080", "--ws-port", "-1"},
                   [](DaemonOptions& o) { o.ws_port = 8080; }},
        OptionCase{"ws_port_missing", {"--ws-port"}, [](DaemonOptions&) {}},
        OptionCase{"idle_zero_switches_off",
                   {"--idle-timeout-secs", "0"},
                   [](DaemonOptions& o) { o.idle_timeout.reset(); },
                   true},
        OptionCase{"idle_seconds",
                   {"--idle-timeout-secs", "5"},
                   [](DaemonOptions& o) { o.idle_timeout = 5s; },
                   true},
        // Past what a nanosecond clock holds the timeout is that longest time, never a
        // negative one that ends the daemon at once.
        OptionCase{"idle_largest_u64_saturates",
                   {"--idle-timeout-secs", "18446744073709551615"},
                   [](DaemonOptions& o) { o.idle_timeout = 9223372036s; },
                   true},
        OptionCase{"idle_just_past_i64_saturates",
                   {"--idle-timeout-secs", "9223372036854775808"},
                   [](DaemonOptions& o) { o.idle_timeout = 9223372036s; },
                   true},
        OptionCase{"idle_past_the_nanosecond_clock_saturates",
                   {"--idle-timeout-secs", "9300000000"},
                   [](DaemonOptions& o) { o.idle_timeout = 9223372036s; },
                   true},
        OptionCase{"idle_just_below_the_limit_is_kept",
                   {"--idle-timeout-secs", "9223372035"},
                   [](DaemonOptions& o) { o.idle_timeout = 9223372035s; },
                   true},
        OptionCase{"idle_bad_value_leaves_it_to_the_configuration",
                   {"--idle-timeout-secs", "x"},
                   [](DaemonOptions&) {}},
        OptionCase{"ahp_alone", {"--ahp"}, [](DaemonOptions& o) { o.ahp = ahp({}, 0); }},
        OptionCase{"ahp_origin_turns_it_on",
                   {"--ahp-origin", "http://x", "--ahp-origin", "http://y"},
                   [](DaemonOptions& o) {
                       // Origins are collected in the order given, unlike --home, where the last
                       // one replaces the others. Naming an origin is enough to create the
                       // endpoint.
                       o.ahp = ahp({"http://x", "http://y"}, 0);
                   }},
        OptionCase{
            "ahp_port", {"--ahp-port", "9000"}, [](DaemonOptions& o) { o.ahp = ahp({}, 9000); }},
        OptionCase{"ahp_port_bad_creates_nothing", {"--ahp-port", "abc"}, [](DaemonOptions&) {}},
        OptionCase{
            "mock_engine", {"--mock-engine"}, [](DaemonOptions& o) { o.mock_engine = true; }},
        OptionCase{"tolv_use_mock_twice_appends_twice",
                   {"--tolv-use-mock", "--tolv-use-mock"},
                   [](DaemonOptions& o) {
                       // Each use of the flag appends to both workers and does not look for an
                       // earlier entry. The Python worker ends with three entries, KEEP first, and
                       // the Rust worker with two.
                       for (WorkerCommand* w : {&o.python_worker, &o.rust_worker}) {
                           w->env.emplace_back("TOLV_USE_MOCK", "1");
                           w->env.emplace_back("TOLV_USE_MOCK", "1");
                       }
                   }},
        OptionCase{"python_bin",
                   {"--python-bin", "/opt/py"},
                   [](DaemonOptions& o) {
                       o.python_worker.program = "/opt/py";
                       // Another Python program still has to run the same module, so the arguments
                       // are expected in full, and the environment stays as it was.
                       o.python_worker.args = {"-m", "tolv_agent_cli"};
                   }},
        OptionCase{"rust_bin",
                   {"--rust-bin", "/opt/rs"},
                   [](DaemonOptions& o) {
                       o.rust_worker.program = "/opt/rs";
                       // Another Rust program starts without the earlier arguments, so --serve
                       // must be gone. This differs from --python-bin, which has module arguments.
                       o.rust_worker.args.clear();
                   }},
        OptionCase{"engine_rust",
                   {"--engine", "rust"},
                   [](DaemonOptions& o) { o.default_engine_rust = true; }},
        OptionCase{"engine_python_after_rust",
                   {"--engine", "rust", "--engine", "python"},
                   [](DaemonOptions&) {}}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

// One run of the program that ends by itself, with its exit code and both streams. Help and
// version go to standard output with code 0; argument errors go to standard error with code 1, and
// the other stream stays empty.
struct EndCase {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
};

// Help text as shipped; written out here so that a change to it shows up as a failure.
const std::string kExpectedHelp =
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
    "    -h, --help                  Print this help message and exit\n";

// Compared exactly, line end included, so it has to change together with the version the program
// prints.
const std::string kVersion = "kavrel-daemon 1.7.0\n";

class ProgramEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEnds, PrintsExactlyAndExits) {
    const EndCase& c = GetParam();
    // Runs the program itself instead of calling the parser, so the exit code and the choice of
    // stream are tested as well as the text.
    testing::Finished run = testing::run_program(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

// The first argument that settles the outcome wins: --version before --bogus prints the version,
// the other order is an error. An unusable port settles nothing, so a later --help still prints.
// --engine is stricter than the other options with a value: a missing one counts as empty text and
// is refused. Arguments are quoted with escapes in the messages, so a real tab shows as a
// backslash and a t, and the error stays on one line.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramEnds,
    ::testing::Values(
        EndCase{"help_long", {"--help"}, 0, kExpectedHelp, ""},
        EndCase{"help_short", {"-h"}, 0, kExpectedHelp, ""},
        EndCase{"version_long", {"--version"}, 0, kVersion, ""},
        EndCase{"version_short", {"-V"}, 0, kVersion, ""},
        EndCase{"version_before_bogus", {"--version", "--bogus"}, 0, kVersion, ""},
        EndCase{"bogus_before_version",
                {"--bogus", "--version"},
                1,
                "",
                "kavrel-daemon: unknown argument \"--bogus\" (run with --help)\n"},
        EndCase{"equals_form_is_unknown",
                {"--ws-port=80"},
                1,
                "",
                "kavrel-daemon: unknown argument \"--ws-port=80\" (run with --help)\n"},
        EndCase{"unknown_argument_quoted",
                {"a\"b\\c\td\n"},
                1,
                "",
                "kavrel-daemon: unknown argument \"a\\\"b\\\\c\\td\\n\" (run with --help)\n"},
        EndCase{"engine_mock_refused",
                {"--engine", "mock"},
                1,
                "",
                "kavrel-daemon: --engine must be python or rust, not \"mock\"\n"},
        EndCase{"engine_without_value",
                {"--engine"},
                1,
                "",
                "kavrel-daemon: --engine must be python or rust, not \"\"\n"},
        EndCase{"bad_port_then_help", {"--ws-port", "-1", "--help"}, 0, kExpectedHelp, ""}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kavrel::daemon
