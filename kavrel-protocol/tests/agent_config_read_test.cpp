/*
 * Checks what the configuration readers make of agent.toml, local.env and the process environment,
 * using a fresh temporary home for each case. The table cases start from a document of defaults,
 * apply the one change that the TOML text should cause, and compare the whole document, so a value
 * that leaks into another member fails too. The later tests cover the daemon settings, the
 * overview with its readiness flags, and the list of secret names. The overview follows rules of
 * its own: it fills in no defaults and finds the model id by another path than the full document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "home/agent_config.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using wire::AgentConfigDocument;
using wire::ModelEntryConfig;

// The document of a home whose agent.toml holds nothing this reader takes.
AgentConfigDocument defaults_for(const std::filesystem::path& home, bool exists) {
    // Members not set here keep the initial values of the type, and the reader must give the same
    // for them.
    AgentConfigDocument doc;
    doc.home = home.string();
    doc.config_path = (home / "agent.toml").string();
    doc.config_exists = exists;
    doc.permission = "ask";
    doc.thinking_level = "off";
    return doc;
}

// Sets nothing but the id, so each field a case does not add is expected to be absent.
ModelEntryConfig entry(std::string id) {
    ModelEntryConfig e;
    e.id = std::move(id);
    return e;
}

struct ReadCase {
    const char* name;
    const char* toml;
    std::function<void(AgentConfigDocument&)> expect;  // the change from the defaults
};

// For texts whose values must all be ignored: the result equals that of a file with nothing in it.
const auto kNothing = [](AgentConfigDocument&) {};

const ReadCase kReadCases[] = {
    // Each key of another type reads as missing.
    {"permission not a text", "permission = 1", kNothing},
    {"thinking_level an integer", "thinking_level = 3", kNothing},
    {"auto_compact a text", "auto_compact = \"true\"", kNothing},
    {"auto_compact a date", "auto_compact = 1979-05-27", kNothing},
    {"idle timeout as a float", "daemon.idle_timeout_secs = 600.0", kNothing},
    {"idle timeout as a text", "daemon.idle_timeout_secs = \"600\"", kNothing},
    {"idle timeout negative", "daemon.idle_timeout_secs = -1", kNothing},
    {"daemon not a table", "daemon = 5", kNothing},
    {"model a text, no flat id", "model = \"gpt\"", kNothing},
    {"models not an array", "models = { id = \"a\" }", kNothing},
    {"skills not a table", "skills = [\"a\"]", kNothing},
    {"paths of the wrong type hide dirs", "[skills]\npaths = \"x\"\ndirs = [\"d\"]", kNothing},
    {"computer_use a text", "computer_use = \"on\"", kNothing},
    {"syntax error reads as empty", "permission = \"auto\"\n[daemon\n", kNothing},
    // Values taken, and the rules they pass through.
    {"permission kept as written", "permission = \"  Auto \"",
     [](auto& d) { d.permission = "  Auto "; }},
    {"idle timeout zero", "[daemon]\nidle_timeout_secs = 0",
     [](auto& d) { d.daemon_idle_timeout_secs = 0; }},
    {"auto_compact", "auto_compact = false", [](auto& d) { d.auto_compact = false; }},
    {"model table with model_id only", "[model]\nmodel_id = \" m \"",
     [](auto& d) { d.primary_model = entry("m"); }},
    {"model table without id hides the flat form",
     "model_id = \"flat\"\n[model]\nprovider = \"openai\"", kNothing},
    {"flat form when model is not a table",
     "model = 3\nmodel_id = \" flat \"\nprovider = \" openai \"\nbase_url = \"\"",
     [](auto& d) {
         // With model = 3 the top-level keys describe the model. In this flat form the id is
         // trimmed, but the other texts stay as written: the provider keeps its blanks and the
         // empty base_url is present as "", where a [model] table would drop or trim them.
         auto e = entry("flat");
         e.provider = " openai ";
         e.base_url = "";
         d.primary_model = e;
     }},
    {"model table fields",
     "[model]\nid = \" a \"\nmodel_id = \"ignored\"\nname = \" \"\nprovider = \" anthropic \"\n"
     "context_window = 0\nstream_chunk_timeout_seconds = 90\nreplay_reasoning = 1\n"
     "supports_images = true\nthinking_format = \"gemini\"",
     [](auto& d) {
         // In a [model] table id wins over model_id and texts are trimmed. The blank name, the
         // context window of 0 and the replay_reasoning that is a number and not a boolean read as
         // absent.
         auto e = entry("a");
         e.provider = "anthropic";
         // The integer 90 in the file is accepted for this floating-point field.
         e.stream_chunk_timeout_seconds = 90.0;
         e.supports_images = true;
         e.thinking_format = "gemini";
         d.primary_model = e;
     }},
    {"stream timeout range",
     "[[models]]\nid = \"a\"\nstream_chunk_timeout_seconds = 86400\n"
     "[[models]]\nid = \"b\"\nstream_chunk_timeout_seconds = 86400.5\n"
     "[[models]]\nid = \"c\"\nstream_chunk_timeout_seconds = -0.5\n"
     "[[models]]\nid = \"d\"\nstream_chunk_timeout_seconds = nan\n"
     "[[models]]\nid = \"e\"\ncontext_window = -5\n"
     "[[models]]\nid = \"f\"\ncontext_window = 1.5\n"
     "[[models]]\nid = \"g\"\ncontext_window = 8192\n",
     [](auto& d) {
         // A bad field costs the field and not its entry: b to f stay in the list with nothing but
         // their ids. The limit 86400 itself is accepted, while 86400.5, -0.5 and nan are not.
         auto a = entry("a");
         a.stream_chunk_timeout_seconds = 86400.0;
         auto g = entry("g");
         g.context_window = 8192;
         d.models = {a, entry("b"), entry("c"), entry("d"), entry("e"), entry("f"), g};
     }},
    {"models elements skipped, order kept",
     "models = [\"text\", { id = \"x\" }, { name = \"no id\" }, { model_id = \"y\" }, 5]",
     [](auto& d) {
         // Of the five elements the text and the number are no tables and the third has no id,
         // which leaves x and y. The second of these is found through model_id.
         d.models = {entry("x"), entry("y")};
     }},
    {"skills lists",
     "[skills]\ninclude_builtin = false\npaths = [\" a \", \"\", 3, \"a\"]\n"
     "disabled = [\"x\", \"  \"]",
     [](auto& d) {
         // Items are trimmed, and blank ones and those that are no text are dropped. Duplicates
         // stay: " a ", "", 3 and "a" give "a" twice.
         d.skills.include_builtin = false;
         d.skills.paths = {"a", "a"};
         d.skills.disabled = {"x"};
     }},
    {"skills dirs without paths", "skills.dirs = [\"~/s\"]",
     [](auto& d) { d.skills.paths = {"~/s"}; }},
    {"computer_use choices and ranges",
     "[computer_use]\nenabled = true\ncommand = \" run \"\nsocket = 5\n"
     "permission_mode = \"  BOUNDED \"\nexposure = \"ALL\"\ntext_only = false\noverlay = \"yes\"\n"
     "startup_timeout_seconds = 300\ncall_timeout_seconds = 600.0\nmax_screenshots_in_context = 0",
     [](auto& d) {
         // Fields are judged one by one: the socket and overlay of the wrong type keep their
         // defaults, while the values around them are taken.
         auto& c = d.computer_use;
         c.enabled = true;
         c.command = "run";
         // The choices are trimmed and lower-cased before they are matched, so "  BOUNDED " counts
         // as "bounded".
         c.permission_mode = "bounded";
         c.exposure = "all";
         c.text_only = false;
         // 300 is the highest value taken here; 301 in a case below falls back to the default.
         c.startup_timeout_seconds = 300;
         c.call_timeout_seconds = 600;
         // Zero is a real value and must not be mistaken for a missing one. The accepted range
         // ends at 50.
         c.max_screenshots_in_context = 0;
     }},
    {"computer_use out of range gives the defaults",
     "[computer_use]\npermission_mode = \"wild\"\nexposure = 1\nstartup_timeout_seconds = 301\n"
     "call_timeout_seconds = 0.5\nmax_screenshots_in_context = 51",
     kNothing},
    {"computer_use screenshots as float or negative",
     "computer_use.max_screenshots_in_context = 10.0", kNothing},
    {"computer_use screenshots negative", "computer_use.max_screenshots_in_context = -1", kNothing},
    {"computer_use screenshots 50", "computer_use = { max_screenshots_in_context = 50 }",
     [](auto& d) { d.computer_use.max_screenshots_in_context = 50; }},
    {"startup timeout 0.5 refused", "computer_use.startup_timeout_seconds = 0.5", kNothing},
};

// GoogleTest finds this function by its name and argument type and prints the case name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, TakesOnlyValuesOfTheirType) {
    TempDir home;
    write_text(home / "agent.toml", GetParam().toml);
    // The file counts as existing in each case, the one with a syntax error included.
    AgentConfigDocument expected = defaults_for(home.path(), true);
    GetParam().expect(expected);
    EXPECT_EQ(read_agent_config(home.path()), expected);
}

// The case names hold blanks and commas, which test names may not, so the cases run under their
// index and the name shows up through PrintTo.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTest, ::testing::ValuesIn(kReadCases));

TEST(AgentConfigRead, MissingFileGivesTheDefaults) {
    TempDir home;
    EXPECT_EQ(read_agent_config(home.path()), defaults_for(home.path(), false));
    // A directory at the path of the file is treated like no file at all.
    std::filesystem::create_directory(home / "agent.toml");
    EXPECT_EQ(read_agent_config(home.path()), defaults_for(home.path(), false));
}

TEST(AgentConfigRead, UnreadableFilesReadAsEmptyButExist) {
    TempDir home;
    // The byte 0xFF cannot occur in UTF-8. It spoils the whole file, so even the well-formed
    // permission line before it is not taken.
    write_text(home / "agent.toml", "permission = \"auto\"\nname = \"\xff\"\n");
    EXPECT_EQ(read_agent_config(home.path()), defaults_for(home.path(), true));

    // A FIFO in place of the file must not block the reader.
    std::filesystem::remove(home / "agent.toml");
    // Opening a FIFO for reading normally waits until some process opens it for writing, and
    // nobody does here. Unlike a directory, a FIFO still counts as an existing file.
    ASSERT_EQ(::mkfifo((home / "agent.toml").c_str(), 0600), 0);
    EXPECT_EQ(read_agent_config(home.path()), defaults_for(home.path(), true));
    // The daemon settings are read through a function of their own, which must not wait on the
    // FIFO either.
    EXPECT_EQ(read_daemon_idle_timeout(home.path()), std::nullopt);
}

TEST(AgentConfigRead, DaemonSettings) {
    struct Case {
        const char* toml;
        // Absent for a missing, negative or mistyped value; a timeout of 0 is kept apart from that
        // as a value.
        std::optional<std::uint64_t> idle;
        // Needs the boolean true. The text "true" gives false, and so does a file that fails to
        // parse.
        bool remote_always_approve;
    };
    const Case cases[] = {
        {"", std::nullopt, false},
        {"[daemon]\nidle_timeout_secs = 900\nremote_always_approve = true", 900, true},
        {"[daemon]\nidle_timeout_secs = 600.0\nremote_always_approve = \"true\"", std::nullopt,
         false},
        {"daemon = { idle_timeout_secs = 0 }", 0, false},
        {"daemon.idle_timeout_secs = -1", std::nullopt, false},
        {"daemon = true", std::nullopt, false},
        {"[daemon\n", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toml);
        TempDir home;
        write_text(home / "agent.toml", c.toml);
        EXPECT_EQ(read_daemon_idle_timeout(home.path()), c.idle);
        EXPECT_EQ(read_remote_always_approve(home.path()), c.remote_always_approve);
    }
}

TEST(AgentConfigOverview, ReadinessFlags) {
    struct Case {
        const char* name;
        // Null means that no agent.toml is written.
        const char* toml;
        const char* environment_key;  // set in the process environment when not null
        // Null with a key given asks for the variable to be unset, so a key in the environment of
        // whoever runs the test cannot change the result.
        const char* environment_value;
        const char* local_env;
        // False for the mock provider, although its provider and model id are still reported.
        bool has_model;
        // Also false without an agent.toml, even when a key is in the environment. A blank
        // variable does not count, so the reader goes on to local.env, where an empty value does
        // not count either.
        bool has_api_key;
        std::optional<std::string> provider;
        // Falls back to the top-level model_id when the [model] table has no id, while the
        // provider still comes from the table. The full document has no primary model in that
        // situation.
        std::optional<std::string> model_id;
    };
    const Case cases[] = {
        {"no file, key in the environment", nullptr, "OPENAI_API_KEY", "sk", nullptr, false, false,
         std::nullopt, std::nullopt},
        {"mock provider", "provider = \"mock\"\nmodel_id = \"m\"", nullptr, nullptr, nullptr, false,
         false, "mock", "m"},
        {"openai without a key", "[model]\nprovider = \"openai\"\nid = \"gpt\"", "OPENAI_API_KEY",
         nullptr, nullptr, true, false, "openai", "gpt"},
        {"flat provider trimmed here", "provider = \" openai \"\nmodel_id = \"gpt\"",
         "OPENAI_API_KEY", "sk", nullptr, true, true, "openai", "gpt"},
        {"model table without id, top-level id still counts",
         "model_id = \"top\"\n[model]\nprovider = \"gemini\"", "GEMINI_API_KEY", "k", nullptr, true,
         true, "gemini", "top"},
        {"blank environment value, key in local.env",
         "[model]\nprovider = \"openai\"\nid = \"g\"\napi_key_env = \"KAVREL_TEST_KEY\"",
         "KAVREL_TEST_KEY", "   ", "KAVREL_TEST_KEY=value\n", true, true, "openai", "g"},
        {"empty value in local.env only",
         "[model]\nprovider = \"openai\"\nid = \"g\"\napi_key_env = \"KAVREL_TEST_KEY\"",
         "KAVREL_TEST_KEY", nullptr, "KAVREL_TEST_KEY=\n", true, false, "openai", "g"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        if (c.toml) write_text(home / "agent.toml", c.toml);
        if (c.local_env) write_text(home / "local.env", c.local_env);
        // Declared outside the if so that the setting lasts until the overview has been read.
        std::optional<ScopedEnv> env;
        if (c.environment_key) {
            env.emplace(c.environment_key, c.environment_value
                                               ? std::optional<std::string>(c.environment_value)
                                               : std::nullopt);
        }
        const auto overview = read_agent_config_overview(home.path());
        EXPECT_EQ(overview.config_exists, c.toml != nullptr);
        EXPECT_EQ(overview.has_model, c.has_model);
        EXPECT_EQ(overview.has_api_key, c.has_api_key);
        EXPECT_EQ(overview.provider, c.provider);
        EXPECT_EQ(overview.model_id, c.model_id);
        // No case sets a permission, and the overview reports that as absent where the full
        // document says "ask".
        EXPECT_EQ(overview.permission, std::nullopt);
    }
}

TEST(AgentConfigOverview, TextsAsWrittenWithoutDefaults) {
    TempDir home;
    write_text(home / "agent.toml",
               "permission = \" ask \"\nthinking_level = 2\n[model]\nid = \"a\"\n"
               "base_url = \" http://x \"\n[computer_use]\nexposure = \"Deferred\"\n");
    // The top-level permission keeps its blanks and the mistyped thinking_level stays absent. The
    // base_url is trimmed because it comes from the [model] table, and the exposure is
    // lower-cased.
    const auto o = read_agent_config_overview(home.path());
    EXPECT_EQ(o.permission, " ask ");
    EXPECT_EQ(o.thinking_level, std::nullopt);
    EXPECT_EQ(o.base_url, "http://x");
    EXPECT_EQ(o.computer_use.exposure, "deferred");
}

TEST(RequiredSecretNames, ModelsServersAndLocalEnvOnceEachInByteOrder) {
    AgentConfigDocument doc;
    ModelEntryConfig primary = entry("p");
    primary.provider = "anthropic";
    ModelEntryConfig listed = entry("l");
    // Trimmed before use, then merged with the same name found in the server's environment below.
    listed.api_key_env = " OPENAI_API_KEY ";
    ModelEntryConfig blank_key = entry("b");
    blank_key.provider = "gemini";
    blank_key.api_key_env = "  ";  // adds nothing and does not fall back
    ModelEntryConfig padded_provider = entry("f");
    padded_provider.provider = " deepseek ";  // as the flat form holds it: no default
    doc.primary_model = primary;
    doc.models = {listed, blank_key, padded_provider};

    wire::McpServerConfig server;
    // Blanks inside the braces are allowed. The second header yields nothing: one name starts with
    // a digit, one holds a hyphen and the last reference is not closed.
    server.headers = {{"Authorization", "Bearer ${ GH_TOKEN }"}, {"X-Bad", "${1ABC} ${A-B} ${ZED"}};
    // References are looked for in the values and not in the keys, and two may follow each other
    // directly.
    server.env = {{"${NOT_SCANNED}", "plain"}, {"K", "${OPENAI_API_KEY}${_U1}"}};
    server.command = "${NOT_A_REF}";
    // A disabled server still contributes its names.
    server.enabled = false;

    const std::map<std::string, std::string> local_env = {{"LOCAL_ONE", "x"}};
    // In byte order '_' comes after the capital letters, which puts _U1 last.
    EXPECT_EQ(required_secret_names(doc, {server}, local_env),
              (std::vector<std::string>{"ANTHROPIC_API_KEY", "GH_TOKEN", "LOCAL_ONE",
                                        "OPENAI_API_KEY", "_U1"}));
}

TEST(RequiredSecretNames, ReadsTheHome) {
    TempDir home;
    write_text(home / "agent.toml",
               "provider = \" openai \"\nmodel_id = \"m\"\n"
               "[[models]]\nid = \"x\"\nprovider = \"anthropic\"\n");
    // Comment lines, an export prefix, blanks around '=' and quotes are accepted. EMPTY has no
    // value and is left out.
    write_text(home / "local.env", "# c\nexport B_KEY = 'v'\nA_KEY=1\nEMPTY=\n");
    // OPENAI_API_KEY is missing because the flat form keeps the blanks in " openai ", and the
    // default name needs an exact match. ANTHROPIC_API_KEY comes before A_KEY since 'N' is a
    // smaller byte than '_'.
    EXPECT_EQ(required_secret_names(home.path()),
              (std::vector<std::string>{"ANTHROPIC_API_KEY", "A_KEY", "B_KEY"}));
}

// The lookup respects case and does not trim; a provider without a key, such as mock, gives
// nothing.
TEST(DefaultApiKeyEnv, ExactProviders) {
    EXPECT_EQ(default_api_key_env("openai"), "OPENAI_API_KEY");
    EXPECT_EQ(default_api_key_env("deepseek"), "DEEPSEEK_API_KEY");
    EXPECT_EQ(default_api_key_env("OpenAI"), std::nullopt);
    EXPECT_EQ(default_api_key_env("mock"), std::nullopt);
}

}  // namespace
}  // namespace kavrel::home
