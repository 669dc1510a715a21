// The session settings' schema, values and checks, and the root state's one agent.

#include <gtest/gtest.h>

#include <string>

#include "json/record.h"
#include "projection/root.h"
#include "projection/settings.h"
#include "support/golden.h"

namespace kavrel::ahp {
namespace {

using testing::parse_json;

// The level setting depends wholly on the levels passed in: with none the property is absent, with
// three it appears and its enum repeats them in the order given.
TEST(AhpSettings, SchemaHasThinkingOnlyWhenLevelsAreOffered) {
    json::Value none = session_config_schema({});
    const json::Value* props = none.find("properties");
    ASSERT_TRUE(props);
    // A count of one proves that the thinking setting is left out altogether, not offered with an
    // empty enum.
    EXPECT_EQ(props->as_object().size(), 1u);
    EXPECT_EQ(json::to_text(*props->find("kavrel.permissionMode")->find("enum")),
              R"(["ask","auto","always-approve"])");

    json::Value three = session_config_schema({"low", "medium", "high"});
    // Comparing serialized text fixes the order of the members and the wording of title and
    // description, so a change to either in the schema must be made here as well.
    EXPECT_EQ(json::to_text(*three.find("properties")->find("kavrel.thinkingLevel")),
              R"({"type":"string","title":"Thinking","description":"How much the model thinks )"
              R"(before it answers.","enum":["low","medium","high"],"sessionMutable":true})");
}

// A level in the metadata is not enough. "high" is left out while thinking_levels is empty and
// appears once levels are set, so the values name no setting that the schema would not offer. The
// same meta is used twice to show that the levels alone make the difference.
TEST(AhpSettings, ValuesFollowTheMetadata) {
    wire::SessionMeta meta;
    meta.permission_mode = "auto";
    meta.thinking_level = "high";
    EXPECT_EQ(json::to_text(config_values(meta)), R"({"kavrel.permissionMode":"auto"})");
    meta.thinking_levels = {"low", "high"};
    EXPECT_EQ(json::to_text(config_values(meta)),
              R"({"kavrel.permissionMode":"auto","kavrel.thinkingLevel":"high"})");
}

TEST(AhpSettings, ProposalsAreCheckedMemberByMember) {
    const std::vector<std::string> levels = {"low", "medium", "high"};
    // An empty values member means the proposal must be refused with the given error, while
    // SessionConfigValues{} means it is accepted with nothing set, as for {}. Each case brings its
    // own levels: "low" is refused where none are offered. One unknown key refuses the whole
    // proposal, even beside a valid mode.
    struct Case {
        std::string_view proposal;
        std::vector<std::string> levels;
        std::optional<SessionConfigValues> values;
        std::string_view error;
    } cases[] = {
        {R"({})", levels, SessionConfigValues{}, ""},
        {R"({"kavrel.thinkingLevel":"high"})", levels, SessionConfigValues{{}, "high"}, ""},
        {R"({"kavrel.thinkingLevel":"High"})",
         levels,
         {},
         "kavrel.thinkingLevel: unknown thinking level"},
        {R"({"kavrel.thinkingLevel":3})",
         levels,
         {},
         "kavrel.thinkingLevel: unknown thinking level"},
        {R"({"kavrel.thinkingLevel":"low"})",
         {},
         {},
         "kavrel.thinkingLevel: unknown thinking level"},
        {R"({"kavrel.permissionMode":"Ask"})",
         levels,
         {},
         "kavrel.permissionMode: unknown permission mode"},
        {R"({"kavrel.permissionMode":"always_approve"})",
         levels,
         {},
         "kavrel.permissionMode: unknown permission mode"},
        {R"({"kavrel.permissionMode":"always-approve"})", levels,
         SessionConfigValues{"always-approve", {}}, ""},
        {R"({"kavrel.permissionMode":"auto","foo":1})", levels, {}, "foo: unknown setting"},
        {R"({"kavrel.permissionMode":"auto","kavrel.permissionMode":"ask"})", levels,
         SessionConfigValues{"ask", {}}, ""},
    };
    for (const auto& c : cases) {
        // A repeated key reaches the check merged, its later value in the first one's place.
        auto got = apply_config_change(parse_json(c.proposal).as_object(), c.levels);
        if (c.values) {
            // ASSERT, because reading the value of a failed result is not allowed; it ends the
            // test at that case. A wrong value or error text uses EXPECT and lets the remaining
            // cases run.
            ASSERT_TRUE(got) << c.proposal << ": " << got.error();
            EXPECT_EQ(*got, *c.values) << c.proposal;
        } else {
            ASSERT_FALSE(got) << c.proposal;
            EXPECT_EQ(got.error(), c.error) << c.proposal;
        }
    }
}

TEST(AhpRoot, OneAgentWithDefaultFirst) {
    // "default" comes first and is added only if the models lack that exact id: "Default" and
    // "default " with a trailing space do not count as it. Other ids keep their order and are not
    // merged, so "m" given twice stays twice.
    struct Case {
        std::vector<wire::ModelChoice> models;
        std::string_view ids;
    } cases[] = {
        {{}, R"(["default"])"},
        {{{"default", "Mine"}, {"m1", "M1"}}, R"(["default","m1"])"},
        {{{"Default", "D"}, {"default ", "D2"}}, R"(["default","Default","default "])"},
        {{{"m", "a"}, {"m", "b"}}, R"(["default","m","m"])"},
    };
    for (const auto& c : cases) {
        json::Value agents = agent_info(c.models);
        // Guards the index below, and shows that the number of models does not change the number
        // of agents.
        ASSERT_EQ(agents.as_array().size(), 1u);
        json::Array ids;
        for (const auto& m : agents.as_array()[0].find("models")->as_array()) {
            ids.push_back(*m.find("id"));
            EXPECT_EQ(*m.find_string("provider"), "kavrel");
        }
        EXPECT_EQ(json::to_text(json::Value(ids)), c.ids);
    }
    // An empty model name is passed on as it is, not replaced by the id. The expected text needs
    // the R"x( form in one piece because the default model's name ends in a parenthesis followed
    // by a quote, which would close a plain raw string.
    RootState root = root_state(2, {{"m1", ""}});
    EXPECT_EQ(
        json::to_text(root),
        R"({"agents":[{"provider":"kavrel","displayName":"kavrel","description":"The kavrel coding agent",)"
        R"x("models":[{"id":"default","provider":"kavrel","name":"Default (from the agent's configuration)"},)x"
        R"({"id":"m1","provider":"kavrel","name":""}]}],"activeSessions":2})");
}

}  // namespace
}  // namespace kavrel::ahp
