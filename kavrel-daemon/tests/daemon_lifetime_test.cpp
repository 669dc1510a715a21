// The daemon's small helpers: the constant-time comparison, ahp.json, the idle tick and the
// engine choice.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "session/idle.h"
#include "session/session_engine.h"
#include "startup/startup_files.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "transport/token_compare.h"

namespace kavrel::daemon {
namespace {

using namespace std::chrono_literals;

// The unequal pairs each probe one way a comparison could go wrong: lengths that differ by one, a
// difference in the 64th character alone, and a difference that lies behind a NUL byte.
TEST(ConstantTimeEq, Table) {
    const std::string token(64, 'a');
    EXPECT_TRUE(constant_time_eq(token, token));
    EXPECT_TRUE(constant_time_eq("", ""));
    EXPECT_FALSE(constant_time_eq(token, token + "a"));
    EXPECT_FALSE(constant_time_eq(token, std::string(63, 'a') + "b"));
    // The explicit length 3 keeps the bytes after the NUL. Built from the literals alone, both
    // strings would be "a" and compare equal.
    EXPECT_FALSE(constant_time_eq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

struct AhpCase {
    std::string name;
    std::optional<std::string> file;  // absent: no ahp.json
    // Absent settings mean that the read must fail, and only then is `error_tail` looked at.
    std::optional<AhpSettings> settings;
    std::string error_tail;  // after "<path>: "
};

TEST(ReadAhpSettings, Table) {
    const AhpCase cases[] = {
        {"missing", std::nullopt, AhpSettings{false, 0}, ""},
        {"enabled_no_port", R"({"enabled": true})", AhpSettings{true, 0}, ""},
        {"enabled_null_port", R"({"enabled": true, "port": null})", AhpSettings{true, 0}, ""},
        {"enabled_port", R"({"enabled": true, "port": 8123, "x": 1})", AhpSettings{true, 8123}, ""},
        {"disabled_text_port", R"({"enabled": false, "port": "x"})", AhpSettings{false, 0}, ""},
        {"no_enabled", R"({"port": 5})", AhpSettings{false, 0}, ""},
        {"enabled_text", R"({"enabled": "yes"})", std::nullopt, "\"enabled\" is not true or false"},
        {"port_too_large", R"({"enabled": true, "port": 70000})", std::nullopt,
         "\"port\" is not a port number"},
        {"port_negative", R"({"enabled": true, "port": -1})", std::nullopt,
         "\"port\" is not a port number"},
        {"port_fraction", R"({"enabled": true, "port": 80.5})", std::nullopt,
         "\"port\" is not a port number"},
        {"array", "[]", std::nullopt, "not a JSON object"},
        {"not_json", "{", std::nullopt, "not JSON ("},
    };
    // A fresh home for each case, so that "missing" can't find a file written by another case.
    for (const AhpCase& c : cases) {
        testing::TempDir home;
        const auto path = home / "daemon" / "ahp.json";
        if (c.file) testing::write_text(path, *c.file);
        auto read = read_ahp_settings(home.path());
        if (c.settings) {
            ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
            EXPECT_EQ(*read, *c.settings) << c.name;
        } else {
            ASSERT_FALSE(read.ok()) << c.name;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. That lets "not JSON (" leave the parser's own detail open.
            EXPECT_EQ(read.error().rfind(path.string() + ": " + c.error_tail, 0), 0u)
                << c.name << ": " << read.error();
        }
    }
}

TEST(ReadAhpSettings, UnreadableFileIsAnErrorNamingIt) {
    testing::TempDir home;
    // A folder can't be read as a file by any user, whereas taking away the permission bits would
    // not stop a test run as root.
    std::filesystem::create_directories(home / "daemon" / "ahp.json");  // a folder
    auto read = read_ahp_settings(home.path());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().rfind((home / "daemon" / "ahp.json").string() + ": ", 0), 0u);
}

// A quarter of 600 s is 150 s, cut to 5 s; a quarter of 60 ms is 15 ms, raised to 25 ms. The
// values between pass unchanged, so 10 s gives 2.5 s.
TEST(IdleTick, AQuarterHeldBetween25MsAnd5s) {
    EXPECT_EQ(idle_tick(600s), 5s);
    EXPECT_EQ(idle_tick(10s), 2500ms);
    EXPECT_EQ(idle_tick(1s), 250ms);
    EXPECT_EQ(idle_tick(60ms), 25ms);
    // A quarter of 1001 ms is 250.25 ms. Dividing in whole milliseconds would lose the last 250
    // microseconds.
    EXPECT_EQ(idle_tick(1001ms), 250250us);
}

struct EngineCase {
    std::optional<std::string> requested;
    bool mock_engine;
    bool default_rust;
    // Absent when the request must be refused; `message` is then the whole error text expected.
    std::optional<SessionEngine> engine;
    std::string message;
};

// With `mock_engine` set, a named engine keeps its name and only its kind turns to mock. With no
// name requested, the name becomes "mock" too, whatever the default is. A request of blanks counts
// as none, and blanks around a name are dropped, but upper and lower case differ.
TEST(ResolveSessionEngine, Table) {
    const EngineCase cases[] = {
        {std::nullopt, false, false, SessionEngine{"python", EngineKind::python}, ""},
        {std::nullopt, false, true, SessionEngine{"rust", EngineKind::rust}, ""},
        {std::nullopt, true, true, SessionEngine{"mock", EngineKind::mock}, ""},
        {"  ", false, true, SessionEngine{"rust", EngineKind::rust}, ""},
        {" rust\t", false, false, SessionEngine{"rust", EngineKind::rust}, ""},
        {"mock", false, false, SessionEngine{"mock", EngineKind::mock}, ""},
        {"python", true, false, SessionEngine{"python", EngineKind::mock}, ""},
        {"rust", true, false, SessionEngine{"rust", EngineKind::mock}, ""},
        {"Rust", false, false, std::nullopt, "unknown engine \"Rust\": use python, rust or mock"},
        {" x\"y ", false, false, std::nullopt,
         "unknown engine \"x\\\"y\": use python, rust or mock"},
    };
    for (const EngineCase& c : cases) {
        DaemonState state;
        state.mock_engine = c.mock_engine;
        state.default_engine_rust = c.default_rust;
        auto resolved = resolve_session_engine(state, c.requested);
        const std::string label = c.requested.value_or("<none>");
        if (c.engine) {
            ASSERT_TRUE(resolved.ok()) << label;
            EXPECT_EQ(*resolved, *c.engine) << label;
        } else {
            ASSERT_FALSE(resolved.ok()) << label;
            // JSON-RPC's code for invalid params. The machine-readable cause is the "reason"
            // member in the error's data.
            EXPECT_EQ(resolved.error().code, -32602);
            EXPECT_EQ(resolved.error().message, c.message);
            ASSERT_TRUE(resolved.error().data.has_value());
            const json::Value* reason = resolved.error().data->find("reason");
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(reason->as_string(), "unknown_engine");
        }
    }
}

}  // namespace
}  // namespace kavrel::daemon
