// What the worker link sends that is built from the daemon's data: the MCP server list from a
// real home folder, the prompt content blocks and the session params.

#include "engine/acp/worker_params.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "json/writer.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace kavrel::daemon {
namespace {

class McpServersParam : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("KAVREL_DISABLE_KEYCHAIN", "1");
        // These two names test lookups in the process environment. KAVREL_TEST_BOTH is also
        // written to local.env by one test, to show which source wins.
        env_.set("KAVREL_TEST_FROM_ENV", "env-value");
        env_.set("KAVREL_TEST_BOTH", "from-env");
    }
    // Truncates an existing file, so a loop can write mcp.json again and again and each call of
    // `param` sees just the latest text.
    void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    // Compares as compact JSON text, so the order of entries and of members counts as well as
    // their values.
    std::string param() {
        return json::to_compact(json::Value(build_mcp_servers_param(dir_.path())));
    }

    kavrel::testing::ScopedEnv env_;
    kavrel::testing::TempDir dir_;
};

TEST_F(McpServersParam, NoFileGivesAnEmptyList) {
    EXPECT_EQ(param(), "[]");
}

TEST_F(McpServersParam, EntriesInFileOrder) {
    // KAVREL_TEST_BOTH has a value here and in the environment. The expected "from-localsekrit"
    // shows that local.env wins and that two references side by side are both expanded.
    write("local.env", "API_TOKEN=sekrit\nKAVREL_TEST_BOTH=from-local\n");
    write("mcp.json", R"({"servers":[
        {"name":" remote ","transport":" HTTP ","url":"  https://h/mcp  ",
         "headers":{"X-B":"b","Authorization":"Bearer ${API_TOKEN}"}},
        {"name":"no url","transport":"sse","url":"   "},
        {"name":"off","transport":"stdio","command":"x","enabled":false},
        {"name":"local","transport":"Weird","command":" run ","args":["--k","${API_TOKEN}"],
         "env":{"B":"[${MISSING}] ${KAVREL_TEST_FROM_ENV}","A":"${KAVREL_TEST_BOTH}${API_TOKEN}",
                "C":"${} ${a-b} ${a.b} ${open"}},
        {"name":"no command","transport":"stdio","command":"  "},
        {"name":"sse","transport":"sse","url":"u"}
    ]})");
    // Three of the six entries drop out: a url that is blank, `enabled` false, and a command that
    // is blank. " HTTP " is trimmed and lowered to "http", and "Weird" with a command takes the
    // form without a type. Url and command are trimmed while the name keeps its blanks. An unset
    // variable becomes nothing, "[] env-value", malformed references such as ${a-b} stay as
    // written, and `args` are not expanded at all.
    EXPECT_EQ(
        param(),
        R"([{"type":"http","name":" remote ","url":"https://h/mcp","headers":[{"name":"Authorization","value":"Bearer sekrit"},{"name":"X-B","value":"b"}]},)"
        R"({"name":"local","command":"run","args":["--k","${API_TOKEN}"],"env":[{"name":"A","value":"from-localsekrit"},{"name":"B","value":"[] env-value"},{"name":"C","value":"${} ${a-b} ${a.b} ${open"}]},)"
        R"({"type":"sse","name":"sse","url":"u","headers":[]}])");
}

// Header and environment lists: by name, values (never names) expanded.
TEST_F(McpServersParam, NameValueListsByNameWithValuesExpanded) {
    // The double quote in the value checks that expansion works on parsed text: it must come out
    // escaped and not end the JSON string early.
    env_.set("KAVREL_TEST_TOKEN", "s3cr\"t");
    // Unset explicitly, so that the caller's environment cannot change the row that expects "x"
    // from "x" followed by this variable.
    env_.set("KAVREL_TEST_LIST_UNSET", std::nullopt);
    struct Case {
        const char* entries;  // a JSON object
        const char* expected;
    };
    const Case cases[] = {
        {R"({})", "[]"},
        {R"({"b":"2","a":"1"})", R"([{"name":"a","value":"1"},{"name":"b","value":"2"}])"},
        {R"({"Authorization":"Bearer ${KAVREL_TEST_TOKEN}"})",
         R"([{"name":"Authorization","value":"Bearer s3cr\"t"}])"},
        {R"({"URL":"${KAVREL_TEST_FROM_ENV}","EMPTY":"${}","GONE":"x${KAVREL_TEST_LIST_UNSET}"})",
         R"([{"name":"EMPTY","value":"${}"},{"name":"GONE","value":"x"},)"
         R"({"name":"URL","value":"env-value"}])"},
        {R"({"${KAVREL_TEST_TOKEN}":"v"})", R"([{"name":"${KAVREL_TEST_TOKEN}","value":"v"}])"},
    };
    // Each row runs twice, first as the `env` of a command entry and then as the `headers` of an
    // http entry. Both must give the same list, so a change to one of the two paths alone shows up
    // here.
    for (const Case& c : cases) {
        // No transport is given: an entry with just a command is taken as a local program.
        write("mcp.json",
              std::string(R"({"servers":[{"name":"s","command":"c","env":)") + c.entries + "}]}");
        EXPECT_EQ(param(),
                  std::string(R"([{"name":"s","command":"c","args":[],"env":)") + c.expected + "}]")
            << c.entries;
        write("mcp.json", std::string(R"({"servers":[{"name":"s","transport":"http","url":"u",)") +
                              R"("headers":)" + c.entries + "}]}");
        EXPECT_EQ(param(), std::string(R"([{"type":"http","name":"s","url":"u","headers":)") +
                               c.expected + "}]")
            << c.entries;
    }
}

TEST(PromptContent, BlocksForTextAndAttachments) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<wire::PromptAttachment> attachments;
        const char* blocks;
    };
    // Empty text still makes a block when it stands alone, but is left out beside an attachment.
    // The kind is compared with case, so "Image" is handled like a file and its data "QUJD"
    // appears as text. A missing name is shown as "attachment".
    const Case cases[] = {
        {"empty text alone", "", {}, R"([{"type":"text","text":""}])"},
        {"text alone", "hi", {}, R"([{"type":"text","text":"hi"}])"},
        {"empty text with an image",
         "",
         {{"image", "image/png", "QUJD", "a.png"}},
         R"([{"type":"image","mimeType":"image/png","data":"QUJD"}])"},
        {"text, a named file, an unnamed one, a capital Image",
         "look",
         {{"file", "text/plain", "abc", "notes.txt"},
          {"file", "text/plain", "x", std::nullopt},
          {"Image", "image/png", "QUJD", std::nullopt}},
         R"([{"type":"text","text":"look"},{"type":"text","text":"[Attachment: notes.txt]\nabc"},)"
         R"({"type":"text","text":"[Attachment: attachment]\nx"},{"type":"text","text":"[Attachment: attachment]\nQUJD"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json::to_compact(json::Value(build_prompt_content(c.text, c.attachments))),
                  c.blocks);
    }
}

TEST(SessionParams, OpenAndPromptParams) {
    struct Case {
        const char* name;
        json::Value params;
        const char* text;
    };
    // Mode "auto" sets `autoMode`, "always-approve" sets `yoloMode`, and "ask" or no mode sets
    // neither. A new session carries its id inside `_meta`, while a load carries the worker's id
    // at the top level and keeps `_meta` even when it is empty.
    const Case cases[] = {
        {"new, auto", session_new_params("d1", "/w", {}, "auto"),
         R"({"cwd":"/w","mcpServers":[],"_meta":{"sessionId":"d1","autoMode":true}})"},
        {"new, always-approve", session_new_params("d1", "/w", {}, "always-approve"),
         R"({"cwd":"/w","mcpServers":[],"_meta":{"sessionId":"d1","yoloMode":true}})"},
        {"new, ask", session_new_params("d1", "/w", {}, "ask"),
         R"({"cwd":"/w","mcpServers":[],"_meta":{"sessionId":"d1"}})"},
        {"load without a mode", session_load_params("agent-7", "/w", {}, std::nullopt),
         R"({"sessionId":"agent-7","cwd":"/w","mcpServers":[],"_meta":{}})"},
        {"load, auto", session_load_params("agent-7", "/w", {}, "auto"),
         R"({"sessionId":"agent-7","cwd":"/w","mcpServers":[],"_meta":{"autoMode":true}})"},
        {"prompt uses the worker's id", prompt_params("agent-7", "hi", {}),
         R"({"sessionId":"agent-7","prompt":[{"type":"text","text":"hi"}]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_compact(c.params), c.text) << c.name;
}

}  // namespace
}  // namespace kavrel::daemon
