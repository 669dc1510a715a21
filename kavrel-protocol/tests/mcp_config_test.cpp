// mcp.json: the tolerant reader, and the checks and normalisation before a save.

#include "home/mcp_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "home/agent_config.h"
#include "home/home.h"
#include "json/record.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "temporary_file_modes.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::mode_of;
using kavrel::testing::read_text;
using kavrel::testing::ScopedUmask;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using wire::McpServerConfig;

// Turns a JSON literal from a test table into the list that validate_mcp_config() takes. A literal
// that does not parse is recorded as a failure and gives an empty list, so the calling test
// carries on.
std::vector<McpServerConfig> servers(std::string_view text) {
    auto r = json::from_text<std::vector<McpServerConfig>>(text);
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(r).value() : std::vector<McpServerConfig>{};
}

struct LoadCase {
    const char* name;
    // No value and an empty string are different cases: the first leaves the home without the
    // file, the second writes one of zero bytes.
    std::optional<std::string> file;  // absent: no mcp.json
    // Compared as text, so the order of the members and the defaults filled in count too.
    std::string servers;              // the list read, compact
};

TEST(McpConfigLoad, ReadsWhatItCanAndNothingElse) {
    // What an entry with only a name turns into: stdio, enabled, and empty args, env and headers.
    // command and url are left out because they have no value; a command of blanks, as in a later
    // case, does appear.
    const std::string only_a =
        R"([{"name":"a","transport":"stdio","enabled":true,"args":[],"env":{},"headers":{}}])";
    // The list is accepted as the servers member of an object, as a bare array, or as an array
    // wrapped once more. Whatever cannot be read gives an empty list and no error, so a caller
    // cannot tell a damaged file from a missing one. It is all or nothing: one bad entry also
    // loses the good ones beside it. Loading does not validate, so the two entries named " a "
    // both come back, blanks included.
    const LoadCase cases[] = {
        {"no file", std::nullopt, "[]"},
        {"empty object", "{}", "[]"},
        {"empty array", "[]", "[]"},
        {"empty file", "", "[]"},
        {"an entry with only a name takes the defaults", R"({"servers":[{"name":"a"}]})", only_a},
        {"other members are ignored", R"({"version":2,"servers":[{"name":"a"}],"x":null})", only_a},
        {"white space after the value", "{\"servers\":[{\"name\":\"a\"}]}\n\n  ", only_a},
        {"a bare array of entries", R"([{"name":"a"}])", only_a},
        {"a one-element array holding the list", R"([[{"name":"a"}]])", only_a},
        {"entries come back neither checked nor normalised",
         R"({"servers":[{"name":" a ","transport":"HTTP","command":"  "},{"name":" a "}]})",
         R"([{"name":" a ","transport":"HTTP","enabled":true,"command":"  ","args":[],"env":{},)"
         R"("headers":{}},{"name":" a ","transport":"stdio","enabled":true,"args":[],"env":{},)"
         R"("headers":{}}])"},
        {"syntax error", R"({"servers":[{"name":"a"})", "[]"},
        {"null servers", R"({"servers":null})", "[]"},
        {"one damaged entry spoils the file", R"({"servers":[{"name":"a"},{"args":5}]})", "[]"},
        {"a repeated member", R"({"servers":[],"servers":[{"name":"a"}]})", "[]"},
        {"text that is not UTF-8", "{\"servers\":[{\"name\":\"\xff\"}]}", "[]"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"servers\":[{\"name\":\"a\"}]}", "[]"},
    };
    for (const auto& c : cases) {
        // A fresh home for each case, so that a file from the case before cannot stand in for the
        // missing one.
        TempDir home;
        if (c.file) write_text(mcp_config_path(home.path()), *c.file);
        EXPECT_EQ(json::to_text(load_mcp_config(home.path())), c.servers) << c.name;
    }
}

TEST(McpConfigLoad, AFolderOrAFifoInPlaceOfTheFileReadsAsEmpty) {
    TempDir home;
    fs::create_directory(mcp_config_path(home.path()));
    EXPECT_TRUE(load_mcp_config(home.path()).empty());

    TempDir other;
    // Opening a FIFO for reading normally waits until someone opens it for writing, and here
    // nobody does, so a plain open would hang the test.
    ASSERT_EQ(::mkfifo(mcp_config_path(other.path()).c_str(), 0600), 0);
    EXPECT_TRUE(load_mcp_config(other.path()).empty());  // and does not block
}

// The error is compared whole, so a change of wording in the messages has to be made here too.
struct RefusedCase {
    const char* name;
    const char* servers;
    const char* error;
};

TEST(McpConfigSave, RefusesTheFirstBadEntryAndWritesNothing) {
    const RefusedCase cases[] = {
        {"blank name", R"([{"name":"  ","command":"x"}])",
         "MCP server name must be a non-empty single-line string"},
        {"missing name", R"([{"command":"x"}])",
         "MCP server name must be a non-empty single-line string"},
        {"line feed inside the name", R"([{"name":"a\nb","command":"x"}])",
         "MCP server name must be a non-empty single-line string"},
        {"C1 control inside the name", R"([{"name":"a\u0085b","command":"x"}])",
         "MCP server name must be a non-empty single-line string"},
        {"DEL inside the name", R"([{"name":"a\u007fb","command":"x"}])",
         "MCP server name must be a non-empty single-line string"},
        {"duplicate after trimming", R"([{"name":"a","command":"x"},{"name":" a ","command":"y"}])",
         "duplicate MCP server name 'a'"},
        {"unknown transport", R"([{"name":"a","transport":" WS ","command":"x"}])",
         "invalid transport 'ws' for MCP server 'a' (expected stdio, http, or sse)"},
        {"blank transport", R"([{"name":"a","transport":" ","command":"x"}])",
         "invalid transport '' for MCP server 'a' (expected stdio, http, or sse)"},
        {"stdio without a command", R"([{"name":"a","url":"https://x"}])",
         "stdio MCP server 'a' requires a command"},
        {"stdio with a blank command", R"([{"name":"a","command":" \t "}])",
         "stdio MCP server 'a' requires a command"},
        {"http without a url", R"([{"name":"docs","transport":"http","command":"x"}])",
         "http MCP server 'docs' requires a url"},
        {"sse with a blank url", R"([{"name":"docs","transport":"SSE","url":"  "}])",
         "sse MCP server 'docs' requires a url"},
        {"sse with an ftp url", R"([{"name":"a","transport":"sse","url":"ftp://x"}])",
         "MCP server 'a' url must start with http:// or https://"},
        {"url scheme in capitals", R"([{"name":"a","transport":"http","url":"HTTPS://x"}])",
         "MCP server 'a' url must start with http:// or https://"},
        {"env name starting with a digit", R"([{"name":"a","command":"x","env":{"1A":"v"}}])",
         "invalid env var name '1A' on MCP server 'a'"},
        {"env name with a dash, named untrimmed",
         R"([{"name":" a ","command":"x","env":{" A-B ":"v"}}])",
         "invalid env var name ' A-B ' on MCP server 'a'"},
        {"env value with a line feed", R"([{"name":"a","command":"x","env":{"K":"x\ny"}}])",
         "env value for 'K' on MCP server 'a' must not contain control characters"},
        {"env value with a tab", R"([{"name":"a","command":"x","env":{"K":"x\ty"}}])",
         "env value for 'K' on MCP server 'a' must not contain control characters"},
        {"env checked in key order", R"([{"name":"a","command":"x","env":{"Z":"\n","1":"v"}}])",
         "invalid env var name '1' on MCP server 'a'"},
        {"a good entry before a bad one", R"([{"name":"a","command":"x"},{"name":""}])",
         "MCP server name must be a non-empty single-line string"},
    };
    for (const auto& c : cases) {
        TempDir home;
        const fs::path file = mcp_config_path(home.path());
        // Gives the refusal something to spoil: the same text must still be there afterwards.
        write_text(file, "old content");
        auto r = validate_mcp_config(home.path(), servers(c.servers));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(read_text(file), "old content") << c.name;
        // The folder may hold nothing else, so a temporary file left behind by a refused save
        // would be noticed.
        EXPECT_EQ(kavrel::testing::entry_names(home.path()), std::vector<std::string>{"mcp.json"})
            << c.name;
    }
}

// The file is compared byte for byte, including the indent of two spaces and the absence of a line
// feed at the end.
struct SavedCase {
    const char* name;
    const char* servers;
    const char* file;  // exactly
};

TEST(McpConfigSave, NormalisesAndWritesTheFileIndented) {
    const SavedCase cases[] = {
        {"empty list", "[]", "{\n  \"servers\": []\n}"},
        {"trimmed, lower-cased, blanks dropped; keys sorted",
         R"([{"name":" docs ","transport":"HTTP ","enabled":false,"command":"  ",)"
         R"("args":[" -v "],"env":{"Z":"2"," A ":" 1 "},"url":" https://x/mcp ",)"
         R"("headers":{"b":"2","A":"1"}}])",
         R"({
  "servers": [
    {
      "name": "docs",
      "transport": "http",
      "enabled": false,
      "args": [
        " -v "
      ],
      "env": {
        " A ": " 1 ",
        "Z": "2"
      },
      "url": "https://x/mcp",
      "headers": {
        "A": "1",
        "b": "2"
      }
    }
  ]
})"},
        {"stdio keeps any url, trimmed",
         R"([{"name":"a","command":" npx ","url":" ftp://x "},{"name":"b","transport":"sse",)"
         R"("command":"c","url":"http://y"}])",
         R"({
  "servers": [
    {
      "name": "a",
      "transport": "stdio",
      "enabled": true,
      "command": "npx",
      "args": [],
      "env": {},
      "url": "ftp://x",
      "headers": {}
    },
    {
      "name": "b",
      "transport": "sse",
      "enabled": true,
      "command": "c",
      "args": [],
      "env": {},
      "url": "http://y",
      "headers": {}
    }
  ]
})"},
        {"header values are not checked", R"([{"name":"a","command":"x","headers":{"X":"a\nb"}}])",
         R"({
  "servers": [
    {
      "name": "a",
      "transport": "stdio",
      "enabled": true,
      "command": "x",
      "args": [],
      "env": {},
      "headers": {
        "X": "a\nb"
      }
    }
  ]
})"},
    };
    for (const auto& c : cases) {
        TempDir home;
        // Existing content must be replaced as a whole; a remnant of it would break the exact
        // comparison below.
        write_text(mcp_config_path(home.path()), "old content");
        auto r = validate_mcp_config(home.path(), servers(c.servers));
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(read_text(mcp_config_path(home.path())), c.file) << c.name;
        // The save returns the normalised list rather than its input, and reading the file back
        // must give the same list. Callers can therefore go on with the result without loading it
        // again.
        EXPECT_EQ(load_mcp_config(home.path()), *r) << c.name;
    }
}

TEST(McpConfigSave, CreatesTheHomeAndReportsWhatFails) {
    TempDir root;
    // Neither "a" nor "b" exists yet, so the save has to create the parents along with the home
    // itself.
    const fs::path nested = root / "a" / "b" / "home";
    ASSERT_TRUE(validate_mcp_config(nested, servers(R"([{"name":"a","command":"x"}])")));
    EXPECT_EQ(load_mcp_config(nested).size(), 1u);

    write_text(root / "file", "x");
    // An empty list is valid, so validation cannot be what fails here. The parent of this home is
    // a regular file, and no folder can be made below it. Only the start of the message is
    // compared, as the rest comes from the system.
    auto under_a_file = validate_mcp_config(root / "file" / "home", {});
    ASSERT_FALSE(under_a_file);
    EXPECT_TRUE(under_a_file.error().starts_with("create home dir: ")) << under_a_file.error();

    TempDir home;
    // A file cannot replace a folder, so the home is usable but the write fails.
    fs::create_directory(mcp_config_path(home.path()));
    auto over_a_folder = validate_mcp_config(home.path(), {});
    ASSERT_FALSE(over_a_folder);
    EXPECT_TRUE(over_a_folder.error().starts_with("write mcp.json: ")) << over_a_folder.error();
    // The one entry left is the folder itself: the failed save has cleaned up its temporary file.
    EXPECT_EQ(kavrel::testing::entry_names(home.path()), std::vector<std::string>{"mcp.json"});
}

TEST(McpConfigSave, TheFileHoldsSecretsAndIsPrivateFromItsCreation) {
    // env and headers carry tokens: neither the new home, nor the file, nor its temporary
    // file is ever open to others, whatever the umask.
    ScopedUmask umask(0);
    // With the umask at 0 nothing is masked out, so the modes checked below are the ones the code
    // asks for.
    TempDir root;
    const fs::path home = root / "new" / "home";
    const auto list = servers(R"([{"name":"a","command":"x","env":{"TOKEN":"sk-secret"}}])");
    // Has to exist before the first save and live past the second, since it gathers the modes of
    // the temporary files of both.
    kavrel::testing::TemporaryFileModes seen;
    auto created = validate_mcp_config(home, list);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(mcp_config_path(home)), 0600u);

    ::chmod(mcp_config_path(home).c_str(), 0644);
    // The file was opened up to 0644 just before. A save that kept the mode of the existing file
    // would leave it readable by others; this one must bring back 0600.
    ASSERT_TRUE(validate_mcp_config(home, list));
    EXPECT_EQ(mode_of(mcp_config_path(home)), 0600u);
    // One temporary file for each of the two saves, each already at 0600 when it was seen, not
    // tightened afterwards.
    EXPECT_EQ(seen.modes(), (std::vector<unsigned>{0600u, 0600u}));
}

// Only the values of env and headers are searched. ${CMD}, ${ARG} and ${URL} stand in other
// members and ${KEY} in an env key, so none of them counts. Blanks inside the braces are trimmed,
// which turns "${ A_TOKEN }" into A_TOKEN. "${1BAD}" and "${BAD-NAME}" are not valid names and
// "${OPEN" is never closed, so they are passed over without an error. The server is disabled, yet
// its secrets are still listed.
TEST(McpConfigSecrets, ReferencesInEnvAndHeadersAreRequiredSecrets) {
    TempDir home;
    write_text(mcp_config_path(home.path()),
               R"({"servers":[)"
               R"({"name":"a","enabled":false,"command":"${CMD}","args":["${ARG}"],)"
               R"("env":{"${KEY}":"${ A_TOKEN }-${1BAD}","B":"${BAD-NAME}${OPEN"},)"
               R"("url":"${URL}","headers":{"Authorization":"Bearer ${HEADER_TOKEN}"}}]})");
    EXPECT_EQ(required_secret_names(home.path()),
              (std::vector<std::string>{"A_TOKEN", "HEADER_TOKEN"}));
}

}  // namespace
}  // namespace kavrel::home
