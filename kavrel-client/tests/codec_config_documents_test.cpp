// The configuration documents on the desktop side: the params it sends, what it accepts of the
// daemon's results, and the text JavaScript then receives.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "codec/config_documents.h"
#include "codec/js_text.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace kavrel::client::codec {
namespace {

// A text that does not parse is a mistake in the test's own table. It is reported with the text,
// and a null value is returned so that the remaining cases still run.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text();
    return v ? std::move(v).value() : json::Value();
}

// Turns acceptance and rejection into one string, so that both kinds of case fit in one table. An
// accepted value is shown as the text JavaScript gets, which checks reading and writing together.
template <class T>
std::string outcome(const Result<T, json::ReadError>& r) {
    return r ? js_text(*r) : "error: " + r.error().text();
}

// The sixteen members in declaration order, which is also the order of the positional form.
// Doubles keep their fraction (30.0), while the screenshot count is a plain 4. The same text is
// the expected output of a default struct in ParamsSent.
constexpr std::string_view kDefaultComputerUse =
    R"({"enabled":false,"command":"","socket":"","direct":false,"permission_mode":"standard",)"
    R"("capability_manifest":"","approve_capability_manifest":false,"text_only":null,)"
    R"("overlay":null,"native_wayland":false,"telemetry":false,"exposure":"curated",)"
    R"("startup_timeout_seconds":30.0,"call_timeout_seconds":60.0,)"
    R"("max_screenshots_in_context":4,"save_screenshots":false})";

// The text of a document with nothing but defaults. primary_model, auto_compact and
// daemon_idle_timeout_secs do not appear, because absent optional members are left out; text_only
// and overlay in the computer settings are written as null instead.
std::string document(std::string_view computer_use = kDefaultComputerUse) {
    return R"({"home":"","config_path":"","config_exists":false,"permission":"",)"
           R"("thinking_level":"","models":[],)"
           R"("skills":{"include_builtin":true,"paths":[],"disabled":[]},"computer_use":)" +
           std::string(computer_use) + "}";
}

// `why` is printed with the result when a case fails, since several results differ by a single
// member.
struct Case {
    std::string result;    // the reply's result
    std::string expected;  // the text for JavaScript, or "error: " and the rejection's text
    const char* why;
};

TEST(CodecConfigDocuments, ConfigUpdateResults) {
    // At the top a missing member takes its default, but null is refused unless the member is
    // optional. computer_use is stricter: as an object it may lack only text_only and overlay, as
    // an array it needs exactly sixteen elements. Values are checked while they are read and
    // missing members afterwards, so 4294967296, one above the largest u32, is reported although
    // the other members are missing too.
    const std::vector<Case> cases = {
        {"{}", document(), "an empty result is the all-defaults document"},
        {"[]", document(), "so is an empty array"},
        {R"({"computer_use":null})",
         "error: invalid type: null, expected struct ComputerUseConfigSummary", "null settings"},
        {R"({"skills":null})", "error: invalid type: null, expected struct SkillsConfigSummary",
         "null skills"},
        {R"({"primary_model":null,"auto_compact":null,"daemon_idle_timeout_secs":null})",
         document(), "null optional members are absent"},
        {R"({"models":null})", "error: invalid type: null, expected a sequence", "null list"},
        {R"({"daemon_idle_timeout_secs":-1})", "error: invalid value: integer `-1`, expected u64",
         "negative timeout"},
        {R"({"auto_compact":true,"daemon_idle_timeout_secs":600,"primary_model":[],)"
         R"("models":[{},["m",null,"openai"]]})",
         R"({"home":"","config_path":"","config_exists":false,"permission":"",)"
         R"("thinking_level":"","auto_compact":true,"daemon_idle_timeout_secs":600,)"
         R"("primary_model":{"id":""},"models":[{"id":""},{"id":"m","provider":"openai"}],)"
         R"("skills":{"include_builtin":true,"paths":[],"disabled":[]},"computer_use":)" +
             std::string(kDefaultComputerUse) + "}",
         "model entries as objects and arrays"},
        {R"({"models":[{"id":null}]})", "error: invalid type: null, expected a string",
         "a model entry's id refuses null"},
        {R"({"models":[{"stream_chunk_timeout_seconds":30}]})",
         document().replace(document().find(R"("models":[])"), 11,
                            R"("models":[{"id":"","stream_chunk_timeout_seconds":30.0}])"),
         "an integer for a double"},
        {R"({"computer_use":{"enabled":true,"command":"c","socket":"s","direct":false,)"
         R"("permission_mode":"p","capability_manifest":"","approve_capability_manifest":false,)"
         R"("native_wayland":false,"telemetry":false,"exposure":"curated",)"
         R"("startup_timeout_seconds":1,"call_timeout_seconds":2,)"
         R"("max_screenshots_in_context":3,"save_screenshots":true}})",
         document(R"({"enabled":true,"command":"c","socket":"s","direct":false,)"
                  R"("permission_mode":"p","capability_manifest":"",)"
                  R"("approve_capability_manifest":false,"text_only":null,"overlay":null,)"
                  R"("native_wayland":false,"telemetry":false,"exposure":"curated",)"
                  R"("startup_timeout_seconds":1.0,"call_timeout_seconds":2.0,)"
                  R"("max_screenshots_in_context":3,"save_screenshots":true})"),
         "text_only and overlay may be missing"},
        {R"({"computer_use":{"enabled":true,"command":"c","socket":"s","direct":false,)"
         R"("permission_mode":"p","capability_manifest":"","approve_capability_manifest":false,)"
         R"("native_wayland":false,"telemetry":false,)"
         R"("startup_timeout_seconds":1,"call_timeout_seconds":2,)"
         R"("max_screenshots_in_context":3,"save_screenshots":true}})",
         "error: missing field `exposure`", "the other fourteen are required"},
        {R"({"computer_use":{"enabled":true}})", "error: missing field `command`",
         "the first missing in declaration order"},
        {R"({"computer_use":[false,"","",false,"standard","",false,null,null,false,false,)"
         R"("curated",30,60,4]})",
         "error: invalid length 15, expected struct ComputerUseConfigSummary with 16 elements",
         "fifteen elements"},
        {R"({"computer_use":[false,"","",false,"standard","",false,null]})",
         "error: invalid length 8, expected struct ComputerUseConfigSummary with 16 elements",
         "the array holds overlay too"},
        {R"({"computer_use":[false,"","",false,"standard","",false,null,null,false,false,)"
         R"("curated",30,60,4,false,0]})",
         "error: invalid length 17, expected fewer elements in array", "seventeen elements"},
        {R"({"computer_use":[false,"","",false,"standard","",false,null,null,false,false,)"
         R"("curated",30,60,4,false]})",
         document(), "sixteen elements, the two choices null"},
        {R"({"computer_use":{"max_screenshots_in_context":4294967296}})",
         "error: invalid value: integer `4294967296`, expected u32", "above u32"},
    };
    for (const Case& c : cases) {
        // Compares whole texts, so the order of members and the exact wording of an error are part
        // of what is checked.
        EXPECT_EQ(outcome(config_document_from_result(parse(c.result))), c.expected)
            << c.why << ": " << c.result;
    }
}

TEST(CodecConfigDocuments, McpServerAndSkillsResults) {
    // The defaults are not all empty: transport is "stdio" and enabled is true. command and url
    // are optional and do not appear when absent.
    const std::string empty_server =
        R"({"name":"","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}})";
    // A reply without a servers member, even a null one, counts as an empty list, but a servers
    // member of the wrong type is an error. Inside an entry, null for the optional url reads as
    // absent, and the values of env must be strings: 1 is not turned into "1".
    const std::vector<Case> servers = {
        {"null", "[]", "a result that is no object"},
        {"{}", "[]", "no servers member"},
        {R"({"servers":{}})", "error: invalid type: map, expected a sequence", "servers an object"},
        {R"({"servers":[{},[]]})", "[" + empty_server + "," + empty_server + "]",
         "an empty object and an empty array"},
        {R"({"servers":[{"env":{"b":"1","a":"2"},"headers":{"Z":"z","A":"a"}}]})",
         R"([{"name":"","transport":"stdio","enabled":true,"args":[],"env":{"a":"2","b":"1"},)"
         R"("headers":{"A":"a","Z":"z"}}])",
         "maps come out sorted"},
        {R"({"servers":[{"env":{"A":1}}]})", "error: invalid type: integer `1`, expected a string",
         "a number in env"},
        {R"({"servers":[{"env":["A"]}]})", "error: invalid type: sequence, expected a map",
         "env a list"},
        {R"({"servers":[{"command":"npx","url":null,"args":["-y"]}]})",
         R"([{"name":"","transport":"stdio","enabled":true,"command":"npx","args":["-y"],)"
         R"("env":{},"headers":{}}])",
         "command kept, url absent"},
    };
    for (const Case& c : servers) {
        EXPECT_EQ(outcome(mcp_servers_from_result(parse(c.result))), c.expected)
            << c.why << ": " << c.result;
    }
    // The positional form may stop early here: [false,["p"]] sets include_builtin and paths, and
    // disabled falls back to its empty default. The computer settings refuse a short array.
    const std::vector<Case> skills = {
        {"{}", R"({"include_builtin":true,"paths":[],"disabled":[]})", "defaults"},
        {R"({"paths":null})", "error: invalid type: null, expected a sequence", "paths null"},
        {R"({"paths":[1]})", "error: invalid type: integer `1`, expected a string",
         "a number for a path"},
        {R"([false,["p"]])", R"({"include_builtin":false,"paths":["p"],"disabled":[]})",
         "by position"},
    };
    for (const Case& c : skills) {
        EXPECT_EQ(outcome(skills_from_result(parse(c.result))), c.expected)
            << c.why << ": " << c.result;
    }
}

// What is sent depends on three states of a member: untouched is left out, cleared is sent as
// null, and set is sent as its value.
TEST(CodecConfigDocuments, ParamsSent) {
    wire::AgentConfigUpdateRequest nothing;
    // An untouched patch must be an empty object. A member sent by accident would ask the daemon
    // to change a setting nobody touched.
    EXPECT_EQ(json::to_compact(config_update_params(nothing)), "{}");

    wire::AgentConfigUpdateRequest patch;
    // The inner optional holds the value and the outer one says whether the member is sent. false
    // is thus a real value here and must not be dropped as if it were unset.
    patch.auto_compact = std::optional<bool>(false);
    EXPECT_EQ(json::to_compact(config_update_params(patch)), R"({"auto_compact":false})");
    // Assigning an empty optional<bool> fills the outer optional with an empty inner one, which is
    // sent as null. std::nullopt would empty the outer one, and the member would vanish from the
    // params.
    patch.auto_compact = std::optional<bool>();  // cleared
    patch.daemon_idle_timeout_secs = std::optional<std::uint64_t>();
    // An empty list is sent as [], which differs from leaving the member out: the patch then does
    // carry a models member.
    patch.models = std::vector<wire::ModelEntryConfig>{};
    EXPECT_EQ(json::to_compact(config_update_params(patch)),
              R"({"auto_compact":null,"daemon_idle_timeout_secs":null,"models":[]})");

    wire::ModelEntryConfig entry;
    entry.id = "m";
    // JSON has no way to write infinity. The member is kept and its value becomes null, in the
    // params and in the JavaScript text alike.
    entry.stream_chunk_timeout_seconds = std::numeric_limits<double>::infinity();
    wire::AgentConfigUpdateRequest with_model;
    with_model.primary_model = entry;
    // A default-made struct still counts as set, so it is sent with its members written out.
    with_model.skills = wire::SkillsConfigSummary{};
    EXPECT_EQ(json::to_compact(config_update_params(with_model)),
              R"({"primary_model":{"id":"m","stream_chunk_timeout_seconds":null},)"
              R"("skills":{"include_builtin":true,"paths":[],"disabled":[]}})");
    EXPECT_EQ(js_text(entry), R"({"id":"m","stream_chunk_timeout_seconds":null})");

    wire::McpServerConfig server;
    server.name = "fs";
    // Given as b, a and expected as a, b: maps are written in sorted order, so the text does not
    // depend on the order of entry.
    server.env = {{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(json::to_compact(mcp_save_params({server})),
              R"({"servers":[{"name":"fs","transport":"stdio","enabled":true,"args":[],)"
              R"("env":{"a":"1","b":"2"},"headers":{}}]})");
    // Saving no servers sends an empty list and not an empty object, so that the request still
    // carries the servers member.
    EXPECT_EQ(json::to_compact(mcp_save_params({})), R"({"servers":[]})");
    EXPECT_EQ(js_text(std::vector<wire::McpServerConfig>{}), "[]");

    // The braces fill the struct in declaration order: include_builtin, paths, disabled.
    EXPECT_EQ(json::to_compact(skills_update_params(wire::SkillsConfigSummary{false, {"p"}, {}})),
              R"({"skills":{"include_builtin":false,"paths":["p"],"disabled":[]}})");
    // Unlike the members of a config patch, an absent cwd is sent, as null.
    EXPECT_EQ(json::to_compact(skills_list_params(std::nullopt)), R"({"cwd":null})");
    EXPECT_EQ(json::to_compact(skills_list_params("/w")), R"({"cwd":"/w"})");

    // KavrelEnv.readConfigSummary's computer_use member.
    EXPECT_EQ(json::to_compact(json::to_value(wire::ComputerUseConfigSummary{})),
              kDefaultComputerUse);
}

}  // namespace
}  // namespace kavrel::client::codec
