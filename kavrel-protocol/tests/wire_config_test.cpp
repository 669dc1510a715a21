// The configuration documents on the wire: their exact texts, what a missing or null member
// reads as, and the wording of the errors that reach clients.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "wire/config_documents.h"

namespace kavrel::wire {

// Failures show the record's text.
template <json::DescribedRecord T>
void PrintTo(const T& value, std::ostream* os) {
    *os << json::to_text(value);
}

namespace {

// One row of a round-trip table. The input and the written text differ where reading fills in
// defaults, drops nulls or reorders keys. Both are views, so a text put together at run time must
// be kept in a named string for as long as the row is used.
template <class T>
struct Golden {
    const char* name;
    std::string_view input;    // read
    std::string_view written;  // what the value read writes as
    T value;
};

// The text reads as the value (also through a free value), the value writes as `written`
// (also through a free value), and `written` reads back as the value.
template <class T>
void expect_golden(const Golden<T>& c) {
    // A failed ASSERT leaves this helper but not the test that called it, so the remaining rows
    // still run. The trace names the row in each failure.
    SCOPED_TRACE(c.name);
    auto read = json::from_text<T>(c.input);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.value);
    // Reading from a free value is a second path beside reading from text, and both have to give
    // the same record. The daemon's method parameters arrive on this path, as the from_params
    // tests below show.
    auto tree = json::from_text<json::Value>(c.input);
    ASSERT_TRUE(tree);
    auto from_tree = json::from_value<T>(*tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(*from_tree, c.value);

    EXPECT_EQ(json::to_text(c.value), c.written);
    // The free value has to keep the order of the members and the form of floats, or this text
    // would differ from the direct one, for example 30 in place of 30.0.
    EXPECT_EQ(json::to_compact(json::to_value(c.value)), c.written);
    auto back = json::from_text<T>(c.written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.value);
}

// Records the daemon writes and only the desktop reads: read back, they write the same text.
template <class T>
void expect_written(const T& value, std::string_view text) {
    // The result is compared as text and not as a value, so a member that was lost in reading
    // shows up as a missing or default member in the last comparison.
    EXPECT_EQ(json::to_text(value), text);
    EXPECT_EQ(json::to_compact(json::to_value(value)), text);
    auto back = json::from_text<T>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(json::to_text(*back), text);
}

// Sets all ten members by position, so the order here is the order of the struct's members and
// must follow it when a member is added. supports_images is false to show that a false that was
// set is written, unlike an absent one.
ModelEntryConfig full_model() {
    return {
        "gpt-5", "GPT", "openai", "https://api.example.com/v1", "OPENAI_API_KEY", 200000, "openai",
        true,    false, 30.5};
}
// The text of full_model(), to be changed together with it. Larger documents below embed it as it
// stands, so it must stay compact, without spaces or line breaks between members.
constexpr std::string_view kFullModel =
    R"({"id":"gpt-5","name":"GPT","provider":"openai","base_url":"https://api.example.com/v1",)"
    R"("api_key_env":"OPENAI_API_KEY","context_window":200000,"thinking_format":"openai",)"
    R"("replay_reasoning":true,"supports_images":false,"stream_chunk_timeout_seconds":30.5})";

// Each member differs from its default, so one that is skipped in reading or writing cannot pass
// unnoticed. text_only is false here because its default is null, not false.
ComputerUseConfigSummary full_computer_use() {
    return {true, "cu", "/run/cu.sock", true,  "bounded", "manifest.json", true, false,
            true, true, true,           "all", 5.5,       120.0,           50,   true};
}
// The two members without a choice, text_only and overlay, are written as null. This differs from
// a model entry, which leaves its absent members out.
constexpr std::string_view kDefaultComputerUse =
    R"({"enabled":false,"command":"","socket":"","direct":false,"permission_mode":"standard",)"
    R"("capability_manifest":"","approve_capability_manifest":false,"text_only":null,)"
    R"("overlay":null,"native_wayland":false,"telemetry":false,"exposure":"curated",)"
    R"("startup_timeout_seconds":30.0,"call_timeout_seconds":60.0,)"
    R"("max_screenshots_in_context":4,"save_screenshots":false})";
constexpr std::string_view kFullComputerUse =
    R"({"enabled":true,"command":"cu","socket":"/run/cu.sock","direct":true,)"
    R"("permission_mode":"bounded","capability_manifest":"manifest.json",)"
    R"("approve_capability_manifest":true,"text_only":false,"overlay":true,)"
    R"("native_wayland":true,"telemetry":true,"exposure":"all","startup_timeout_seconds":5.5,)"
    R"("call_timeout_seconds":120.0,"max_screenshots_in_context":50,"save_screenshots":true})";

// A command and a url are both set although one transport would not need both: the record carries
// them without checking them against the transport. "${TOKEN}" stays as text and is not expanded
// by reading or writing.
McpServerConfig full_server() {
    return {"docs",
            "http",
            false,
            "npx",
            {"-y", "server"},
            {{"A", "1"}, {"Z", "${TOKEN}"}},
            "https://docs.example.com/mcp",
            {{"Authorization", "Bearer ${TOKEN}"}}};
}
constexpr std::string_view kFullServer =
    R"({"name":"docs","transport":"http","enabled":false,"command":"npx","args":["-y","server"],)"
    R"("env":{"A":"1","Z":"${TOKEN}"},"url":"https://docs.example.com/mcp",)"
    R"("headers":{"Authorization":"Bearer ${TOKEN}"}})";

TEST(ConfigDocuments, ModelEntryConfig) {
    // Expected values for the rows below. The id stays empty and is still written, as "id":"",
    // because it is a plain string and not an optional member.
    ModelEntryConfig only_name;
    only_name.name = "x";
    // The input has the integer 30, and the text written has 30.0, so a timeout is written as a
    // float whatever form it came in.
    ModelEntryConfig whole_timeout;
    whole_timeout.id = "m";
    whole_timeout.stream_chunk_timeout_seconds = 30.0;
    // In the array form, members are read by position: "m1" is the id, null leaves the name absent
    // and "openai" is the provider. Members past the end of the array keep their defaults. The row
    // with unknown members gives the same value.
    ModelEntryConfig positional;
    positional.id = "m1";
    positional.provider = "openai";
    const Golden<ModelEntryConfig> cases[] = {
        {"empty object: empty id, nothing else", "{}", R"({"id":""})", {}},
        {"full", kFullModel, kFullModel, full_model()},
        {"null optional members read as absent",
         R"({"name":"x","provider":null,"context_window":null,"supports_images":null})",
         R"({"id":"","name":"x"})", only_name},
        {"an integer timeout reads as a float", R"({"id":"m","stream_chunk_timeout_seconds":30})",
         R"({"id":"m","stream_chunk_timeout_seconds":30.0})", whole_timeout},
        {"array form", R"(["m1",null,"openai"])", R"({"id":"m1","provider":"openai"})", positional},
        {"unknown members are skipped", R"({"id":"m1","extra":[1,{"a":2}],"provider":"openai"})",
         R"({"id":"m1","provider":"openai"})", positional},
    };
    for (const auto& c : cases) expect_golden(c);
}

TEST(ConfigDocuments, SkillsConfigSummary) {
    // An empty object and a short array are both completed with defaults. "[false]" sets the first
    // member, include_builtin, and leaves the two lists empty, and all three are then written out.
    const Golden<SkillsConfigSummary> cases[] = {
        {"empty object: the defaults",
         "{}",
         R"({"include_builtin":true,"paths":[],"disabled":[]})",
         {}},
        {"full",
         R"({"include_builtin":false,"paths":["~/skills","a"],"disabled":["x"]})",
         R"({"include_builtin":false,"paths":["~/skills","a"],"disabled":["x"]})",
         {false, {"~/skills", "a"}, {"x"}}},
        {"array form, short",
         "[false]",
         R"({"include_builtin":false,"paths":[],"disabled":[]})",
         {false, {}, {}}},
    };
    for (const auto& c : cases) expect_golden(c);
}

TEST(ConfigDocuments, ComputerUseConfigSummary) {
    // Differs from the defaults in one timeout. The input gives 10 and 60 as integers and leaves
    // out text_only and overlay; the text written has 10.0 and 60.0 and shows both choices as
    // null.
    ComputerUseConfigSummary integers;
    integers.startup_timeout_seconds = 10.0;
    const Golden<ComputerUseConfigSummary> cases[] = {
        {"defaults: no text-only choice is written as null",
         kDefaultComputerUse,
         kDefaultComputerUse,
         {}},
        {"full", kFullComputerUse, kFullComputerUse, full_computer_use()},
        {"whole numbers for the timeouts",
         R"({"enabled":false,"command":"","socket":"","direct":false,"permission_mode":"standard",)"
         R"("capability_manifest":"","approve_capability_manifest":false,"native_wayland":false,)"
         R"("telemetry":false,"exposure":"curated","startup_timeout_seconds":10,)"
         R"("call_timeout_seconds":60,"max_screenshots_in_context":4,"save_screenshots":false})",
         R"({"enabled":false,"command":"","socket":"","direct":false,"permission_mode":"standard",)"
         R"("capability_manifest":"","approve_capability_manifest":false,"text_only":null,)"
         R"("overlay":null,"native_wayland":false,"telemetry":false,"exposure":"curated",)"
         R"("startup_timeout_seconds":10.0,"call_timeout_seconds":60.0,)"
         R"("max_screenshots_in_context":4,"save_screenshots":false})",
         integers},
    };
    for (const auto& c : cases) expect_golden(c);
}

TEST(ConfigDocuments, McpServerConfig) {
    McpServerConfig only_name;
    only_name.name = "docs";
    // The same value as only_name: a null command or url must leave no trace, so the row that uses
    // this expects the text of the row with just a name.
    McpServerConfig nulls = only_name;
    McpServerConfig positional;
    positional.name = "a";
    positional.transport = "sse";
    positional.enabled = false;
    // Within a map, a repeated key is allowed and the last value wins: "Z":"1","A":"1","A":"2"
    // gives A as 2. The map is written in key order, so A comes before Z. A repeated member of a
    // record is refused instead, as the duplicate field cases below show.
    McpServerConfig repeated = only_name;
    repeated.env = {{"A", "2"}, {"Z", "1"}};
    const Golden<McpServerConfig> cases[] = {
        {"only a name: the defaults, neither command nor url", R"({"name":"docs"})",
         R"({"name":"docs","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}})",
         only_name},
        {"full", kFullServer, kFullServer, full_server()},
        {"env and headers are written in key order",
         R"({"name":"docs","transport":"http","enabled":false,"command":"npx",)"
         R"("args":["-y","server"],"env":{"Z":"${TOKEN}","A":"1"},)"
         R"("url":"https://docs.example.com/mcp","headers":{"Authorization":"Bearer ${TOKEN}"}})",
         kFullServer, full_server()},
        {"a repeated env key keeps its last value",
         R"({"name":"docs","env":{"Z":"1","A":"1","A":"2"}})",
         R"({"name":"docs","transport":"stdio","enabled":true,"args":[],"env":{"A":"2","Z":"1"},)"
         R"("headers":{}})",
         repeated},
        {"null command and url read as absent", R"({"name":"docs","command":null,"url":null})",
         R"({"name":"docs","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}})",
         nulls},
        {"array form", R"(["a","sse",false])",
         R"({"name":"a","transport":"sse","enabled":false,"args":[],"env":{},"headers":{}})",
         positional},
    };
    for (const auto& c : cases) expect_golden(c);
}

TEST(ConfigDocuments, McpConfigFile) {
    // A missing list reads as an empty one and is written as such, so readers of the text can rely
    // on the member being there.
    expect_golden(Golden<McpConfigFile>{"empty object", "{}", R"({"servers":[]})", {}});
    expect_golden(Golden<McpConfigFile>{"empty array", "[]", R"({"servers":[]})", {}});
    const std::string full = std::string(R"({"servers":[)") + std::string(kFullServer) + "]}";
    expect_golden(Golden<McpConfigFile>{"full", full, full, {{full_server()}}});
    // Two levels of brackets are needed: the outer array is the record in array form, and its
    // first element is the list of servers. With one level, the server itself would be read as the
    // list.
    const std::string nested = std::string("[[") + std::string(kFullServer) + "]]";
    expect_golden(Golden<McpConfigFile>{"array form", nested, full, {{full_server()}}});
}

TEST(ConfigDocuments, AgentConfigDocument) {
    // auto_compact, daemon_idle_timeout_secs and primary_model are absent by default and are left
    // out of the text. The lists and the two nested records are written in full, with their own
    // defaults.
    const std::string defaults =
        std::string(
            R"({"home":"","config_path":"","config_exists":false,"permission":"",)"
            R"("thinking_level":"","models":[],)"
            R"("skills":{"include_builtin":true,"paths":[],"disabled":[]},"computer_use":)") +
        std::string(kDefaultComputerUse) + "}";
    expect_golden(Golden<AgentConfigDocument>{"empty object: every default", "{}", defaults, {}});

    AgentConfigDocument full;
    full.home = "/home/u/.kavrel";
    full.config_path = "/home/u/.kavrel/agent.toml";
    full.config_exists = true;
    full.permission = "auto";
    full.thinking_level = "high";
    // false and 0 are used because they are easily mistaken for "not set". Both have to appear in
    // the text, while the default document has neither member.
    full.auto_compact = false;
    full.daemon_idle_timeout_secs = 0;
    full.primary_model = full_model();
    // The second model has just an id and is written as {"id":"m2"}, which shows that absent
    // members are left out inside a list too.
    full.models = {full_model(), ModelEntryConfig{"m2"}};
    full.skills = {false, {"a"}, {"b"}};
    full.computer_use = full_computer_use();
    const std::string full_text =
        std::string(R"({"home":"/home/u/.kavrel","config_path":"/home/u/.kavrel/agent.toml",)"
                    R"("config_exists":true,"permission":"auto","thinking_level":"high",)"
                    R"("auto_compact":false,"daemon_idle_timeout_secs":0,"primary_model":)") +
        std::string(kFullModel) + R"(,"models":[)" + std::string(kFullModel) +
        R"(,{"id":"m2"}],"skills":{"include_builtin":false,"paths":["a"],"disabled":["b"]},)"
        R"("computer_use":)" +
        std::string(kFullComputerUse) + "}";
    expect_golden(Golden<AgentConfigDocument>{"full", full_text, full_text, full});
}

TEST(ConfigDocuments, WrittenOnlyRecords) {
    expect_written(SkillInfo{"review", "Reviews code", "/s/review/SKILL.md", "user", true},
                   R"({"name":"review","description":"Reviews code",)"
                   R"("path":"/s/review/SKILL.md","source":"user","enabled":true})");
    expect_written(SkillInfo{}, R"({"name":"","description":"","path":"","source":"",)"
                                R"("enabled":false})");
    expect_written(SecretStatus{"OPENAI_API_KEY", true, "keychain"},
                   R"({"env_name":"OPENAI_API_KEY","configured":true,"backend":"keychain"})");
    expect_written(SecretStatus{"X", false, "none"},
                   R"({"env_name":"X","configured":false,"backend":"none"})");

    // Here absent members are written as null, where the configuration document leaves them out. A
    // client can thus tell from the overview alone which members exist.
    AgentConfigOverview bare;
    expect_written(bare, std::string(R"({"config_path":"","config_exists":false,)"
                                     R"("has_model":false,"provider":null,"model_id":null,)"
                                     R"("base_url":null,"api_key_env":null,"permission":null,)"
                                     R"("thinking_level":null,"has_api_key":false,)"
                                     R"("computer_use":)") +
                             std::string(kDefaultComputerUse) + "}");
    // The values go by position, so this list and the text below must both follow the order of the
    // struct's members.
    AgentConfigOverview full{"/h/agent.toml",    true,  true,  "openai", "gpt-5",
                             "https://x",        "KEY", "ask", "off",    true,
                             full_computer_use()};
    expect_written(full, std::string(R"({"config_path":"/h/agent.toml","config_exists":true,)"
                                     R"("has_model":true,"provider":"openai","model_id":"gpt-5",)"
                                     R"("base_url":"https://x","api_key_env":"KEY",)"
                                     R"("permission":"ask","thinking_level":"off",)"
                                     R"("has_api_key":true,"computer_use":)") +
                             std::string(kFullComputerUse) + "}");
}

TEST(ConfigDocuments, UpdateRequestKeepsThreeStates) {
    AgentConfigUpdateRequest cleared;
    // emplace() without an argument makes the member present with no value in it, which is written
    // as null and means "clear". A member that is not touched is left out of the text and means
    // "leave as it is".
    cleared.auto_compact.emplace();
    cleared.daemon_idle_timeout_secs.emplace();
    AgentConfigUpdateRequest set;
    // The third state: a value is given, and false or 0 is as much a value as any other.
    set.auto_compact = false;
    set.daemon_idle_timeout_secs = 0;
    AgentConfigUpdateRequest full;
    full.permission = "auto";
    full.thinking_level = "max";
    full.auto_compact = true;
    full.daemon_idle_timeout_secs = 600;
    full.primary_model = ModelEntryConfig{"m"};
    // An empty list is present and is written as [], so it asks for a list without models. Leaving
    // the member out would ask for no change.
    full.models = std::vector<ModelEntryConfig>{};
    full.skills = SkillsConfigSummary{};
    // The two nulls in ["ask",null,true,null] mean different things. The second place is
    // thinking_level, a plain member, so null leaves it and it is not written. The fourth is
    // daemon_idle_timeout_secs, a three-state member, so null clears it and is written again.
    AgentConfigUpdateRequest positional;
    positional.permission = "ask";
    positional.auto_compact = true;
    positional.daemon_idle_timeout_secs.emplace();
    const Golden<AgentConfigUpdateRequest> cases[] = {
        {"empty: every member left", "{}", "{}", {}},
        {"null leaves the five plain members",
         R"({"permission":null,"thinking_level":null,"primary_model":null,"models":null,)"
         R"("skills":null})",
         "{}",
         {}},
        {"null clears the two three-state members",
         R"({"auto_compact":null,"daemon_idle_timeout_secs":null})",
         R"({"auto_compact":null,"daemon_idle_timeout_secs":null})", cleared},
        {"false and 0 set", R"({"auto_compact":false,"daemon_idle_timeout_secs":0})",
         R"({"auto_compact":false,"daemon_idle_timeout_secs":0})", set},
        {"full, the empty skills object being the defaults",
         R"({"permission":"auto","thinking_level":"max","auto_compact":true,)"
         R"("daemon_idle_timeout_secs":600,"primary_model":{"id":"m"},"models":[],"skills":{}})",
         R"({"permission":"auto","thinking_level":"max","auto_compact":true,)"
         R"("daemon_idle_timeout_secs":600,"primary_model":{"id":"m"},"models":[],)"
         R"("skills":{"include_builtin":true,"paths":[],"disabled":[]}})",
         full},
        {"array form", R"(["ask",null,true,null])",
         R"({"permission":"ask","auto_compact":true,"daemon_idle_timeout_secs":null})", positional},
    };
    for (const auto& c : cases) expect_golden(c);

    // The rows above would also pass if comparison treated these states as equal, so the
    // differences are checked directly.
    EXPECT_NE(AgentConfigUpdateRequest{}, cleared);  // leave and clear are distinct
    EXPECT_NE(cleared, set);
}

// The reader's message (without position) on both read paths; they must agree.
template <class T>
std::string read_error(std::string_view text) {
    // When reading succeeds, the result is a short text that matches no expected message, so a
    // case that should be refused fails with a readable difference.
    auto from_text = json::from_text<T>(text);
    if (from_text) return "read";
    // The message is compared without its position, so the cases do not depend on where in the
    // input the reader stopped.
    const std::string& message = from_text.error().message;
    // A free value has merged repeated members already.
    if (message.starts_with("duplicate field")) return message;
    auto tree = json::from_text<json::Value>(text);
    // A text that is not JSON at all never reaches the second path, so the first message is the
    // result.
    if (!tree) return message;
    auto from_value = json::from_value<T>(*tree);
    if (from_value) return "read from value";
    if (from_value.error().message != message) {
        return "paths differ: " + message + " / " + from_value.error().message;
    }
    return message;
}

// The reader is stored as a function, so that one table can hold cases for several record types.
struct RefusedCase {
    const char* input;
    std::function<std::string(std::string_view)> read;
    const char* error;
};

TEST(ConfigDocuments, RefusedMembersNameWhatWasExpected) {
    const auto model = read_error<ModelEntryConfig>;
    const auto server = read_error<McpServerConfig>;
    const auto skills = read_error<SkillsConfigSummary>;
    const auto update = read_error<AgentConfigUpdateRequest>;
    const auto document = read_error<AgentConfigDocument>;
    // The wording separates kind from range: -1 is an integer that u64 cannot hold, an "invalid
    // value", while 1.5 is an "invalid type". {"skills":[1]} is taken as the array form, so the 1
    // lands on include_builtin and a boolean is expected. An empty computer_use object is refused
    // for its missing enabled, although leaving computer_use out altogether gives the defaults. A
    // null for skills is refused in the document but leaves the member alone in an update.
    const RefusedCase cases[] = {
        {R"({"id":null})", model, "invalid type: null, expected a string"},
        {R"({"context_window":"big"})", model, R"(invalid type: string "big", expected u64)"},
        {R"({"context_window":-1})", model, "invalid value: integer `-1`, expected u64"},
        {R"({"context_window":1.5})", model, "invalid type: floating point `1.5`, expected u64"},
        {R"({"stream_chunk_timeout_seconds":"30"})", model,
         R"(invalid type: string "30", expected f64)"},
        {R"({"stream_chunk_timeout_seconds":true})", model,
         "invalid type: boolean `true`, expected f64"},
        {R"({"supports_images":1})", model, "invalid type: integer `1`, expected a boolean"},
        {R"({"name":null,"name":"x"})", model, "duplicate field `name`"},
        {R"("gpt")", model, R"(invalid type: string "gpt", expected struct ModelEntryConfig)"},
        {R"({"transport":null})", server, "invalid type: null, expected a string"},
        {R"({"enabled":"yes"})", server, R"(invalid type: string "yes", expected a boolean)"},
        {R"({"args":"a"})", server, R"(invalid type: string "a", expected a sequence)"},
        {R"({"args":["a",1]})", server, "invalid type: integer `1`, expected a string"},
        {R"({"env":[]})", server, "invalid type: sequence, expected a map"},
        {R"({"env":{"A":null}})", server, "invalid type: null, expected a string"},
        {R"({"headers":{"A":1}})", server, "invalid type: integer `1`, expected a string"},
        {"7", server, "invalid type: integer `7`, expected struct McpServerConfig"},
        {R"({"paths":"a"})", skills, R"(invalid type: string "a", expected a sequence)"},
        {R"({"disabled":[null]})", skills, "invalid type: null, expected a string"},
        {R"({"include_builtin":null})", skills, "invalid type: null, expected a boolean"},
        {R"({"daemon_idle_timeout_secs":-5})", update, "invalid value: integer `-5`, expected u64"},
        {R"({"daemon_idle_timeout_secs":"5"})", update,
         R"(invalid type: string "5", expected u64)"},
        {R"({"auto_compact":"yes"})", update, R"(invalid type: string "yes", expected a boolean)"},
        {R"({"auto_compact":null,"auto_compact":true})", update, "duplicate field `auto_compact`"},
        {R"({"models":[1]})", update,
         "invalid type: integer `1`, expected struct ModelEntryConfig"},
        {R"({"models":{}})", update, "invalid type: map, expected a sequence"},
        {"true", update, "invalid type: boolean `true`, expected struct AgentConfigUpdateRequest"},
        {R"({"skills":[1]})", update, "invalid type: integer `1`, expected a boolean"},
        {R"({"computer_use":{}})", document, "missing field `enabled`"},
        {R"({"skills":null})", document, "invalid type: null, expected struct SkillsConfigSummary"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.error) << c.input;
}

// One call of a configuration method, from the parameters as a client sends them to a short text
// for the outcome.
struct ParamsCase {
    const char* params;
    std::function<std::string(const json::Value&)> read;  // the reading in short, or the error
    const char* expected;
};

// Success gives name/transport; for each server, which also shows the default transport:
// {"name":"a"} becomes "a/stdio;". An empty list gives an empty text, and a failure gives the
// error code and the message.
std::string servers_in_short(const json::Value& params) {
    auto r = McpServerConfig::list_from_params(params);
    if (!r) return std::to_string(r.error().code) + " " + r.error().message;
    std::string out;
    for (const McpServerConfig& s : *r) out += s.name + "/" + s.transport + ";";
    return out;
}

// The record is written out again, so the expected text shows the defaults that were filled in for
// members the client left out.
std::string skills_in_short(const json::Value& params) {
    auto r = SkillsConfigSummary::from_params(params);
    if (!r) return std::to_string(r.error().code) + " " + r.error().message;
    return json::to_text(*r);
}

// Written out again, the request shows which members it would change: a null for permission
// disappears, while a null for auto_compact remains.
std::string update_in_short(const json::Value& params) {
    auto r = AgentConfigUpdateRequest::from_params(params);
    if (!r) return std::to_string(r.error().code) + " " + r.error().message;
    return json::to_text(*r);
}

TEST(ConfigDocuments, ParamsOfTheConfigurationMethods) {
    // Servers and skills may come wrapped in a member of their own name or bare. Without that
    // member the whole parameters are read as the bare form, so {"other":[]} is reported as a map
    // where a sequence was expected. If the member is there, its value counts even when it is
    // null, and there is no falling back to the bare form.
    const ParamsCase cases[] = {
        {R"({"servers":[{"name":"a"},["b","http"]]})", servers_in_short, "a/stdio;b/http;"},
        {R"([{"name":"a"}])", servers_in_short, "a/stdio;"},
        {"[]", servers_in_short, ""},
        {R"({"other":[]})", servers_in_short,
         "-32602 invalid params: invalid type: map, expected a sequence"},
        {R"({"servers":null})", servers_in_short,
         "-32602 invalid params: invalid type: null, expected a sequence"},
        {R"([{"name":"a"},5])", servers_in_short,
         "-32602 invalid params: invalid type: integer `5`, expected struct McpServerConfig"},
        {"{}", skills_in_short, R"({"include_builtin":true,"paths":[],"disabled":[]})"},
        {R"({"skills":{"paths":["p"]}})", skills_in_short,
         R"({"include_builtin":true,"paths":["p"],"disabled":[]})"},
        {R"({"include_builtin":false})", skills_in_short,
         R"({"include_builtin":false,"paths":[],"disabled":[]})"},
        {R"({"skills":"x"})", skills_in_short,
         R"(-32602 invalid params: invalid type: string "x", expected struct SkillsConfigSummary)"},
        {R"({"auto_compact":null,"permission":null})", update_in_short, R"({"auto_compact":null})"},
        {"null", update_in_short,
         "-32602 invalid params: invalid type: null, expected struct AgentConfigUpdateRequest"},
    };
    for (const auto& c : cases) {
        // The readers take a free value, so the text is parsed first. A mistake in the JSON of a
        // row stops the test here and is not taken for a refusal by the reader.
        auto params = json::from_text<json::Value>(c.params);
        ASSERT_TRUE(params) << c.params;
        EXPECT_EQ(c.read(*params), c.expected) << c.params;
    }
}

}  // namespace
}  // namespace kavrel::wire
