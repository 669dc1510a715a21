// The configuration arms against a real home folder (the secret store on local.env).

#include <gtest/gtest.h>

#include <cstdlib>

#include "admission_harness.h"
#include "home/mcp_config.h"
#include "support/environment.h"

namespace kavrel::daemon::testing {
namespace {

using kavrel::testing::ScopedEnv;

// Sends configuration requests through the dispatcher and checks each answer twice where it can,
// once as reply JSON and once in the files that the request leaves in a temporary home folder. The
// handshake runs before each test. The keychain is switched off through the environment for as
// long as the fixture lives, so stored secrets are reported under the `local_env` backend. Tests
// of refused updates read the file before and after the request, because a refusal must leave the
// saved configuration byte for byte as it was.
class ConfigArmsTest : public AdmissionFixture {
  protected:
    void SetUp() override { handshake(); }

    // Keeps the object's own member order, so comparing the result with a list checks the order of
    // the members as well as their names.
    std::vector<std::string> member_names(const json::Value& object) {
        std::vector<std::string> names;
        for (const json::Member& m : object.as_object()) names.push_back(m.key);
        return names;
    }

    // Follows `result`, `skills` and `name` without null checks, so the reply must be a success
    // whose skills all carry a name.
    std::vector<std::string> skill_names(const json::Value& reply) {
        std::vector<std::string> names;
        for (const json::Value& skill : reply.find("result")->find("skills")->as_array()) {
            names.push_back(skill.find("name")->as_string());
        }
        return names;
    }

    // The name goes into both the folder and the front matter, so the skill has one identity
    // whichever of the two is read.
    void write_project_skill(const std::filesystem::path& project, const std::string& name) {
        kavrel::testing::write_text(project / ".tolv" / "skills" / name / "SKILL.md",
                                    "---\nname: " + name + "\ndescription: d\n---\nbody\n");
    }

    // As a member it is set before SetUp runs, so the variable is already in place when the
    // handshake and the first request happen.
    ScopedEnv no_keychain{"KAVREL_DISABLE_KEYCHAIN", "1"};
};

TEST_F(ConfigArmsTest, GetAnswersSixMembersOnAnEmptyHome) {
    // Both passes use one state and one home, so the second also shows that `engine_default`
    // follows the flag at the time of the call.
    for (bool mock : {false, true}) {
        state->mock_engine = mock;
        json::Value reply = call("kavrel/config/get", "null");
        const json::Value& result = *reply.find("result");
        EXPECT_EQ(member_names(result),
                  (std::vector<std::string>{"home", "daemon_epoch", "engine_default", "document",
                                            "overview", "secret_statuses"}));
        EXPECT_EQ(result.find("home")->as_string(), home.path().string());
        EXPECT_EQ(result.find("daemon_epoch")->as_string(), kEpoch);
        EXPECT_EQ(result.find("engine_default")->as_string(), mock ? "mock" : "python");
        // With no key configured the member is still present, as an empty list.
        EXPECT_EQ(json::to_text(*result.find("secret_statuses")), "[]");
    }
}

TEST_F(ConfigArmsTest, GetReportsAHomeThatIsNotUtf8WithReplacements) {
    // The byte 0xFF can't occur in UTF-8. The reply must be valid JSON text, so that one byte
    // comes back as U+FFFD, which is the three bytes EF BF BD in the expected string.
    state->home = home.path() / "h\xFFome";
    std::filesystem::create_directories(state->home);
    json::Value reply = call("kavrel/config/get", "null");
    const json::Value& result = *reply.find("result");
    const std::string expected = home.path().string() + "/h\xEF\xBF\xBDome";
    EXPECT_EQ(result.find("home")->as_string(), expected);
    // The path appears a second time inside `document`, and both places must carry the same
    // replaced text.
    EXPECT_EQ(result.find("document")->find("home")->as_string(), expected);
}

TEST_F(ConfigArmsTest, AStoredKeyIsReportedWithItsStatus) {
    // The file names the variable and not the key itself, which is what ties the secret stored
    // below to this model.
    write_agent_toml("[model]\nprovider = \"openai\"\nid = \"gpt\"\napi_key_env = \"MY_KEY\"\n");
    EXPECT_EQ(result_text(
                  call("kavrel/config/secret_set", "{\"env_name\":\"MY_KEY\",\"value\":\"sk-1\"}")),
              "{\"saved\":true,\"env_name\":\"MY_KEY\",\"backend\":\"local_env\"}");
    json::Value reply = call("kavrel/config/get", "{}");
    const json::Value& result = *reply.find("result");
    EXPECT_TRUE(result.find("overview")->find("has_api_key")->as_bool());
    EXPECT_EQ(json::to_text(*result.find("secret_statuses")),
              "[{\"env_name\":\"MY_KEY\",\"configured\":true,\"backend\":\"local_env\"}]");
    EXPECT_EQ(result_text(call("kavrel/config/secret_delete", "{\"env_name\":\"MY_KEY\"}")),
              "{\"deleted\":true,\"env_name\":\"MY_KEY\"}");
    // The same request after the delete must see the key gone, so the earlier answer can't have
    // been kept.
    json::Value after = call("kavrel/config/get", "{}");
    EXPECT_FALSE(after.find("result")->find("overview")->find("has_api_key")->as_bool());
}

TEST_F(ConfigArmsTest, SecretRefusalsAreInvalidParams) {
    struct Case {
        const char* method;
        const char* params;
        const char* error;
    };
    // A value of blanks counts as empty. An absent `env_name` and an empty one are told apart: the
    // first is a missing parameter, the second breaks the 1 to 128 length rule.
    const Case cases[] = {
        {"kavrel/config/secret_set", "{\"env_name\":\"MY_KEY\",\"value\":\"  \"}",
         "{\"code\":-32602,\"message\":\"secret value cannot be empty\"}"},
        {"kavrel/config/secret_set", "{\"env_name\":\"MY_KEY\"}",
         "{\"code\":-32602,\"message\":\"missing string parameter 'value'\"}"},
        {"kavrel/config/secret_set", "{\"value\":\"v\"}",
         "{\"code\":-32602,\"message\":\"missing string parameter 'env_name'\"}"},
        {"kavrel/config/secret_set", "{\"env_name\":\"\",\"value\":\"v\"}",
         "{\"code\":-32602,\"message\":\"environment variable name must be 1..=128 characters\"}"},
        {"kavrel/config/secret_delete", "{}",
         "{\"code\":-32602,\"message\":\"missing string parameter 'env_name'\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(call(c.method, c.params)), c.error) << c.params;
    }
    // No refused request may have created the secret file, so the checks have to come before the
    // first write.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "local.env"));
}

TEST_F(ConfigArmsTest, UpdateWritesAgentTomlOrRefusesWithItsText) {
    json::Value reply = call("kavrel/config/update", "{\"permission\":\"auto\"}");
    EXPECT_EQ(reply.find("result")->find("permission")->as_string(), "auto");
    EXPECT_NE(kavrel::testing::read_text(home.path() / "agent.toml").find("auto"),
              std::string::npos);

    // Taken after the successful update, so the comparison below covers a file with real content.
    const std::string before = kavrel::testing::read_text(home.path() / "agent.toml");
    EXPECT_EQ(error_text(call("kavrel/config/update", "{\"permission\":\"sometimes\"}")),
              "{\"code\":-32602,\"message\":\"invalid permission mode 'sometimes'\"}");
    EXPECT_EQ(kavrel::testing::read_text(home.path() / "agent.toml"), before);

    // A number where text belongs fails while the parameters are read, unlike 'sometimes', which
    // is text but no known mode.
    json::Value bad = call("kavrel/config/update", "{\"permission\":3}");
    EXPECT_EQ(error_code(bad), -32602);
    // `rfind` with position 0 matches at the start alone, so this is a prefix test and the rest of
    // the message may vary.
    EXPECT_EQ(error_message(bad).rfind("invalid params: ", 0), 0u) << error_message(bad);
}

TEST_F(ConfigArmsTest, McpSaveTakesTheMemberOrTheBareList) {
    const char* server = "{\"name\":\"files\",\"command\":\"mcp-files\"}";
    // The two shapes are an object with a `servers` member and the list by itself.
    for (std::string params :
         {std::string("{\"servers\":[") + server + "]}", std::string("[") + server + "]"}) {
        json::Value reply = call("kavrel/config/mcp_save", params);
        EXPECT_EQ(error_text(reply), "") << params;
        // The second pass saves the same server over the first and must still find one entry, not
        // two.
        EXPECT_EQ(reply.find("result")->find("servers")->as_array().size(), 1u);
    }
    json::Value listed = call("kavrel/config/mcp_list", "null");
    EXPECT_EQ(listed.find("result")->find("servers")->as_array()[0].find("name")->as_string(),
              "files");

    const std::string saved = kavrel::testing::read_text(home.path() / "mcp.json");
    // An object in place of the list fails on its shape, while the later entry 'x' is well formed
    // but has no command. Neither may touch `mcp.json`.
    json::Value not_a_list = call("kavrel/config/mcp_save", "{\"servers\":{}}");
    EXPECT_EQ(error_code(not_a_list), -32602);
    EXPECT_EQ(error_message(not_a_list).rfind("invalid params: ", 0), 0u);
    json::Value refused = call("kavrel/config/mcp_save", "[{\"name\":\"x\"}]");
    EXPECT_EQ(error_text(refused),
              "{\"code\":-32602,\"message\":\"stdio MCP server 'x' requires a command\"}");
    EXPECT_EQ(kavrel::testing::read_text(home.path() / "mcp.json"), saved);
}

TEST_F(ConfigArmsTest, ProjectSkillsAreListedOnlyForTrustedProjects) {
    auto workspaces = use_workspaces();
    kavrel::testing::TempDir project;
    write_project_skill(project.path(), "project-only-skill");
    const std::string cwd = project.path().string();

    // `cwd` goes through `json::to_text` in the calls below, so any character in the path that
    // JSON must escape is escaped.
    auto listed = [&](const std::string& params) {
        return skill_names(call("kavrel/config/skills_list", params));
    };
    auto has = [](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), "project-only-skill") != names.end();
    };
    EXPECT_FALSE(has(listed("{\"cwd\":" + json::to_text(cwd) + "}"))) << "untrusted";
    // Trust is granted between two requests and takes effect at the next one. That request pads
    // the path with blanks, and the recorded trust question shows it trimmed.
    workspaces->trusted = {cwd};
    EXPECT_TRUE(has(listed("{\"cwd\":" + json::to_text("  " + cwd + " ") + "}"))) << "trusted";
    EXPECT_FALSE(has(listed("{\"cwd\":\"   \"}"))) << "blank cwd";
    // A `cwd` of the wrong type is treated as absent and not refused.
    EXPECT_FALSE(has(listed("{\"cwd\":5}"))) << "no text";
    // Blank and absent cwd never asked about trust.
    EXPECT_EQ(workspaces->recorded(),
              (std::vector<std::string>{"trust_status " + cwd, "trust_status " + cwd}));

    json::Value config = call("kavrel/config/skills_list", "null");
    EXPECT_EQ(json::to_text(*config.find("result")->find("config")),
              "{\"include_builtin\":true,\"paths\":[],\"disabled\":[]}");
}

TEST_F(ConfigArmsTest, SkillsUpdateChangesOnlyTheSkillsTable) {
    write_agent_toml("permission = \"ask\"\n");
    // Accepts the table under `skills` or its members directly. Each pass must leave one disabled
    // name, although both send "a".
    for (const char* params : {"{\"skills\":{\"disabled\":[\"a\"]}}",
                               "{\"include_builtin\":false,\"disabled\":[\"a\"]}"}) {
        json::Value reply = call("kavrel/config/skills_update", params);
        EXPECT_EQ(error_text(reply), "") << params;
        EXPECT_EQ(
            json::to_value(reply.find("result")->find("disabled")->as_array()).as_array().size(),
            1u);
    }
    std::string text = kavrel::testing::read_text(home.path() / "agent.toml");
    // The permission line was there before both updates and must survive them unchanged.
    EXPECT_NE(text.find("permission = \"ask\""), std::string::npos);
    EXPECT_NE(text.find("disabled"), std::string::npos);
    EXPECT_EQ(error_text(call("kavrel/config/skills_update", "{\"skills\":{\"disabled\":[\"\"]}}")),
              "{\"code\":-32602,\"message\":\"disabled skill names must be non-empty single-line "
              "strings\"}");
}

}  // namespace
}  // namespace kavrel::daemon::testing
