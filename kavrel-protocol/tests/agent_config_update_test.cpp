/*
 * Checks how update requests change agent.toml: golden files fix the exact bytes of the result,
 * and refused requests must leave the disk as it was. An update validates the request first, then
 * makes the home and parses the file, then applies the members and writes the text, and the tests
 * depend on that order to tell which errors leave a home behind. Other cases cover files that
 * cannot be read, a linked file, texts that look like TOML syntax, and several threads updating
 * one home. Small builders let each request stand as one expression inside the case tables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "home/agent_config.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::read_text;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using wire::AgentConfigUpdateRequest;
using wire::ModelEntryConfig;
using wire::SettingChange;
using wire::SkillsConfigSummary;

// Holds the input and the expected result of each golden case, below the test data directory that
// comes in as a macro.
const fs::path kGolden = fs::path(KAVREL_PROTOCOL_TEST_DATA) / "agent_toml" / "golden";

// With no provider given the entry suits the models list; a primary model must have one.
ModelEntryConfig model(std::string id, std::optional<std::string> provider = std::nullopt) {
    ModelEntryConfig e;
    e.id = std::move(id);
    e.provider = std::move(provider);
    return e;
}

// The same entry with further fields set by more, which runs last and can therefore also change
// the id or provider.
template <class F>
ModelEntryConfig model(std::string id, std::optional<std::string> provider, F&& more) {
    ModelEntryConfig e = model(std::move(id), std::move(provider));
    more(e);
    return e;
}

// Filled by position, so the order must match the members of the summary: the flag, the paths, the
// disabled names.
SkillsConfigSummary skills(bool include_builtin, std::vector<std::string> paths,
                           std::vector<std::string> disabled) {
    return {include_builtin, std::move(paths), std::move(disabled)};
}

// Starts from a request that names nothing and lets fill set members, so what a case does not
// mention stays untouched in the file.
template <class F>
AgentConfigUpdateRequest request(F&& fill) {
    AgentConfigUpdateRequest r;
    fill(r);
    return r;
}

struct GoldenCase {
    const char* name;  // <name>.before.toml (absent: no agent.toml) and <name>.after.toml
    AgentConfigUpdateRequest request;
};

// Each name is used for the files on disk and for the test itself, so it must be unique and hold
// nothing but letters, digits and underscores.
const GoldenCase kGoldenCases[] = {
    {"new_file_empty", {}},
    {"new_file_full", request([](auto& r) {
         // The padded values in this request are trimmed on the way to the file.
         r.permission = " auto ";
         r.thinking_level = "xhigh";
         r.auto_compact = SettingChange<bool>(true);
         // A timeout of 0 is a value to write. Clearing the key takes a change without a value, as
         // in the clear_keeps_table case.
         r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(0);
         r.primary_model = model(" gpt-5 ", "openai", [](auto& e) {
             e.name = "GPT";
             e.stream_chunk_timeout_seconds = 30.0;
         });
         // The outer braces build the optional and the inner ones the list inside it.
         r.models = {{model("m1", "anthropic", [](auto& e) { e.context_window = 200000; })}};
         r.skills = skills(true, {" ~/skills "}, {});
     })},
    {"comment_above_permission", request([](auto& r) {
         r.permission = "always-approve";
         r.thinking_level = "max";
         r.auto_compact = SettingChange<bool>(false);
     })},
    {"crlf", request([](auto& r) {
         r.thinking_level = "high";
         r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(120);
         r.models = {{model("a", std::nullopt, [](auto& e) { e.name = "A"; }), model("b")}};
         r.skills = skills(true, {"s"}, {"x"});
     })},
    {"dotted_keys", request([](auto& r) {
         r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(20);
         r.primary_model =
             model("x", "anthropic", [](auto& e) { e.base_url = " https://api.example.com "; });
         r.skills = skills(false, {"p"}, {"d"});
     })},
    {"inline_tables", request([](auto& r) {
         r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(300);
         r.primary_model =
             model("a", "openai", [](auto& e) { e.base_url = "http://localhost:1234/v1"; });
         r.skills = skills(true, {"x", "z"}, {});
     })},
    {"daemon_not_a_table",
     request([](auto& r) { r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(30); })},
    {"clear_keeps_table", request([](auto& r) {
         // The in-place form makes a change that is present but holds no value, which removes the
         // key. Leaving the member unset would keep the old line.
         r.auto_compact = SettingChange<bool>(std::in_place);
         r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(std::in_place);
     })},
    {"models_reuse", request([](auto& r) {
         // The request gives b before a, and the models in the file must follow the order of the
         // request.
         r.models = {{model("b", "anthropic"),
                      model("a", "openai", [](auto& e) { e.context_window = 128000; })}};
     })},
    {"models_duplicate_ids", request([](auto& r) { r.models = {{model(" a ")}}; })},
    {"models_empty_removes", request([](auto& r) { r.models = std::vector<ModelEntryConfig>{}; })},
    {"models_inline_replaced", request([](auto& r) {
         r.models = {{model("b", std::nullopt, [](auto& e) { e.name = "B"; })}};
     })},
    {"skills_paths_empty", request([](auto& r) { r.skills = skills(true, {}, {}); })},
    {"multiline_strings", request([](auto& r) {
         r.daemon_idle_timeout_secs = SettingChange<std::uint64_t>(45);
         r.primary_model = model("m", "deepseek", [](auto& e) { e.thinking_format = "openai"; });
     })},
    {"implied_table", request([](auto& r) { r.skills = skills(false, {"a"}, {"x"}); })},
    {"quoted_keys", request([](auto& r) {
         r.permission = "auto";
         r.primary_model = model("b", "gemini");
     })},
    {"stream_timeout_integer", request([](auto& r) {
         // The empty provider satisfies the rule that a primary model needs one, yet it is not
         // written. 86400 is the highest timeout that is accepted.
         r.primary_model =
             model("m", "", [](auto& e) { e.stream_chunk_timeout_seconds = 86400.0; });
         r.models = {
             {model("n", std::nullopt, [](auto& e) { e.stream_chunk_timeout_seconds = 12.5; })}};
     })},
};

// GoogleTest picks this up by name and argument type, so a failure shows the case name and not the
// raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, EditsOnlyTheNamedKeys) {
    const GoldenCase& c = GetParam();
    TempDir dir;
    // The home is a directory that does not exist yet. Without a before file nothing makes it
    // here, so the update has to.
    const fs::path home = dir / "home";
    const fs::path before = kGolden / (std::string(c.name) + ".before.toml");
    if (fs::exists(before)) write_text(home / "agent.toml", read_text(before));

    auto doc = update_agent_config(home, c.request);
    ASSERT_TRUE(doc) << doc.error();
    const std::string after = read_text(kGolden / (std::string(c.name) + ".after.toml"));
    // Stops the case when the expected text is empty, ahead of a comparison that would mean
    // nothing.
    ASSERT_FALSE(after.empty());
    // Compares bytes and not parsed values, so comments, blank lines, order and line endings count
    // as well.
    EXPECT_EQ(read_text(home / "agent.toml"), after);
    // The returned document must be what a fresh read of the file gives, not an echo of the
    // request.
    EXPECT_EQ(*doc, read_agent_config(home));

    // The same request again changes nothing more.
    ASSERT_TRUE(update_agent_config(home, c.request));
    EXPECT_EQ(read_text(home / "agent.toml"), after);
}

// The case names are valid test names, so they are used directly and a single case can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentConfigUpdate, NewFileStartsWithTheTwoCommentLines) {
    TempDir dir;
    // Neither of the two directory levels exists, so the update has to create both.
    const fs::path home = dir / "new" / "home";
    // A request that names nothing still creates the file.
    ASSERT_TRUE(update_agent_config(home, {}));
    const std::string text = read_text(home / "agent.toml");
    // 38 bytes for the first line, 50 for the second and 1 for the blank line make 89.
    EXPECT_EQ(text.size(), 89u);
    EXPECT_EQ(text,
              "# Written by kavrel desktop settings.\n"
              "# Secrets are stored in OS Keychain or local.env.\n\n");
}

TEST(AgentConfigUpdate, ReturnsTheDocumentAsReadBack) {
    TempDir home;
    // Blanks surround each text on purpose: the returned document must show the trimmed values
    // that are in the file.
    auto doc = update_agent_config(home.path(), request([](auto& r) {
                                       r.permission = " auto ";
                                       r.primary_model = model(" m ", " openai ", [](auto& e) {
                                           e.name = "  ";
                                           e.api_key_env = " MY_KEY ";
                                           e.stream_chunk_timeout_seconds = 30.0;
                                       });
                                   }));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_TRUE(doc->config_exists);
    EXPECT_EQ(doc->permission, "auto");
    // The name is left unset here because a name of blanks is not written and so reads back as
    // absent.
    ModelEntryConfig expected = model("m", "openai");
    expected.api_key_env = "MY_KEY";
    expected.stream_chunk_timeout_seconds = 30.0;
    EXPECT_EQ(doc->primary_model, expected);
}

// The error is compared as a whole, so a change to the wording of a message has to be made here
// too.
struct RefusedCase {
    const char* name;
    AgentConfigUpdateRequest request;
    const char* error;
};

// Comparisons with NaN are false, so a check for "below 0 or above 86400" alone would let it pass.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Requests that fail validation before the disk is touched. Where a message quotes the bad value,
// it shows the trimmed form.
const RefusedCase kRefusedCases[] = {
    {"permission capitalised", request([](auto& r) {
         // Trimming is allowed but case matters: " Auto " becomes "Auto", which is not "auto".
         r.permission = " Auto ";
         r.thinking_level = "bad";  // the first failure is the result
     }),
     "invalid permission mode 'Auto'"},
    {"thinking level", request([](auto& r) { r.thinking_level = "ultra"; }),
     "invalid thinking_level 'ultra'"},
    {"primary without provider", request([](auto& r) { r.primary_model = model("m"); }),
     "primary model requires a provider"},
    {"empty id", request([](auto& r) { r.models = {{model("  ")}}; }),
     "model id must be a non-empty single-line string"},
    {"id with a line break", request([](auto& r) { r.models = {{model("a\nb")}}; }),
     "model id must be a non-empty single-line string"},
    {"unknown provider", request([](auto& r) { r.primary_model = model("m", " azure "); }),
     "unsupported provider 'azure'"},
    {"name with a line break", request([](auto& r) {
         // Written without escaping, this name would close its string and open a [daemon] table.
         // The line break alone is enough for the refusal.
         r.models = {{model("m", std::nullopt, [](auto& e) { e.name = "a\"\n[daemon]"; })}};
     }),
     "model name must not contain control characters"},
    {"name with a C1 control", request([](auto& r) {
         // The two bytes are the UTF-8 form of U+0085. Neither is below 0x20, so the check has to
         // look at code points and not just at low bytes.
         r.models = {{model("m", std::nullopt, [](auto& e) { e.name = "a\xC2\x85"; })}};
     }),
     "model name must not contain control characters"},
    {"base_url with a blank inside", request([](auto& r) {
         r.models = {{model("m", std::nullopt, [](auto& e) { e.base_url = "http://a b"; })}};
     }),
     "base_url must not contain spaces or control characters"},
    {"base_url with a no-break space", request([](auto& r) {
         // The bytes C2 A0 are a no-break space, which counts as a space here. The letter after
         // the escape must not be a hex digit, or the compiler would read it as part of the
         // escape.
         r.models = {{model("m", std::nullopt, [](auto& e) { e.base_url = "http://a\xC2\xA0z"; })}};
     }),
     "base_url must not contain spaces or control characters"},
    {"key variable name", request([](auto& r) {
         // The blanks are trimmed first; the name then fails because it starts with a digit.
         r.models = {{model("m", std::nullopt, [](auto& e) { e.api_key_env = " 1A "; })}};
     }),
     "invalid environment variable name '1A'"},
    {"thinking format", request([](auto& r) {
         // Only openai and gemini are formats, although anthropic is accepted as a provider.
         r.models = {{model("m", std::nullopt, [](auto& e) { e.thinking_format = "anthropic"; })}};
     }),
     "invalid thinking_format 'anthropic' (expected openai or gemini)"},
    {"context window 0", request([](auto& r) {
         // Zero is refused on update, while a reader that finds 0 in the file treats it as
         // missing.
         r.models = {{model("m", std::nullopt, [](auto& e) { e.context_window = 0; })}};
     }),
     "context_window must be greater than 0"},
    {"timeout above the range", request([](auto& r) {
         // Half a second above the limit, since 86400 itself is accepted.
         r.models = {
             {model("m", std::nullopt, [](auto& e) { e.stream_chunk_timeout_seconds = 86400.5; })}};
     }),
     "stream_chunk_timeout_seconds must be between 0 and 86400 seconds"},
    {"timeout negative", request([](auto& r) {
         r.models = {
             {model("m", std::nullopt, [](auto& e) { e.stream_chunk_timeout_seconds = -1; })}};
     }),
     "stream_chunk_timeout_seconds must be between 0 and 86400 seconds"},
    {"timeout NaN", request([](auto& r) {
         r.models = {
             {model("m", std::nullopt, [](auto& e) { e.stream_chunk_timeout_seconds = kNan; })}};
     }),
     "stream_chunk_timeout_seconds must be between 0 and 86400 seconds"},
    {"second model entry", request([](auto& r) {
         // One bad entry refuses the whole request, and the valid one before it is not written.
         r.models = {{model("ok"), model("m", "x")}};
     }),
     "unsupported provider 'x'"},
    {"blank skill path", request([](auto& r) {
         // The good path before the blank one does not help: each path is checked.
         r.skills = skills(true, {"ok", "  "}, {});
     }),
     "skills paths must be non-empty single-line strings"},
    {"skill path with a tab", request([](auto& r) { r.skills = skills(true, {"a\tb"}, {}); }),
     "skills paths must be non-empty single-line strings"},
    {"disabled name with a line break",
     request([](auto& r) { r.skills = skills(true, {}, {"x\n"}); }),
     "disabled skill names must be non-empty single-line strings"},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, NothingIsTouched) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    const fs::path missing_home = dir / "missing";
    // Validation must come before the home is created, so a refused request leaves no directory
    // behind.
    auto r = update_agent_config(missing_home, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(missing_home));

    const fs::path home = dir / "home";
    const std::string text = "# mine\npermission = \"ask\"\n";
    write_text(home / "agent.toml", text);
    // The second run has a file in place, which shows that the refusal does not depend on a
    // missing home and that the file keeps its bytes.
    r = update_agent_config(home, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(home / "agent.toml"), text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedTest, ::testing::ValuesIn(kRefusedCases));

TEST(AgentConfigUpdate, ValidationAcceptsTheEdges) {
    struct Case {
        ModelEntryConfig entry;
        // Whether the entry is checked as the primary model, which adds the rule that a provider
        // must be present.
        bool primary;
    };
    const Case cases[] = {
        {model("m", "  "), true},  // a blank provider passes and is not written
        {model("m"), false},
        {model("m", std::nullopt, [](auto& e) { e.base_url = "  https://x/v1  "; }), false},
        {model("m", std::nullopt, [](auto& e) { e.stream_chunk_timeout_seconds = 86400; }), false},
        {model("m", std::nullopt, [](auto& e) { e.stream_chunk_timeout_seconds = 0; }), false},
        {model("m", std::nullopt, [](auto& e) { e.api_key_env = "  "; }), false},
        {model("m", std::nullopt, [](auto& e) { e.name = " padded "; }), false},
    };
    for (const Case& c : cases) {
        // No value means that the entry is accepted; otherwise the result is the error text.
        EXPECT_EQ(validate_model_entry(c.entry, c.primary), std::nullopt) << c.entry.id;
    }
}

TEST(AgentConfigUpdate, BlankProviderOfThePrimaryModelIsNotWritten) {
    TempDir home;
    write_text(home / "agent.toml", "[model]\nid = \"m\"\nprovider = \"openai\"\n");
    auto doc = update_agent_config(home.path(),
                                   request([](auto& r) { r.primary_model = model("m", " "); }));
    ASSERT_TRUE(doc) << doc.error();
    // The blank provider also takes away the line that was there, so the old openai does not live
    // on under the new entry.
    EXPECT_EQ(read_text(home / "agent.toml"), "[model]\nid = \"m\"\n");
}

TEST(AgentConfigUpdate, HugeContextWindowKeepsTheOldValue) {
    TempDir home;
    write_text(home / "agent.toml", "[model]\nid = \"m\"\ncontext_window = 4096\n");
    auto doc = update_agent_config(home.path(), request([](auto& r) {
                                       r.primary_model = model("m", "openai", [](auto& e) {
                                           // TOML integers are handled as signed 64-bit values, up
                                           // to 9223372036854775807, and this number is about
                                           // twice that. It passes validation but cannot be
                                           // written.
                                           e.context_window =
                                               std::numeric_limits<std::uint64_t>::max();
                                       });
                                   }));
    ASSERT_TRUE(doc) << doc.error();
    // The update as a whole succeeds, and the line with 4096 stays because nothing could replace
    // it.
    EXPECT_EQ(doc->primary_model->context_window, 4096u);
}

// Rewriting a file that could not be understood would destroy what its owner wrote, so the update
// must fail and leave it in place.
TEST(AgentConfigUpdate, UnreadableFilesAreNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        // Shows how far the update came: "read " for a file whose text could not be taken in,
        // "parse " for text that is not valid TOML.
        const char* error_start;
    };
    const Case cases[] = {
        {"syntax error",
         [](const fs::path& p) { write_text(p, "permission = \"ask\"\n[daemon\n"); }, "parse "},
        {"not UTF-8", [](const fs::path& p) { write_text(p, "permission = \"\xff\"\n"); }, "read "},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const fs::path path = home / "agent.toml";
        c.make(path);
        // Looks at the path without opening it. Reading the FIFO here to save its text would block
        // the test.
        const auto type_before = fs::symlink_status(path).type();
        const std::string text = type_before == fs::file_type::regular ? read_text(path) : "";
        auto r = update_agent_config(home.path(), request([](auto& r) { r.permission = "auto"; }));
        ASSERT_FALSE(r);
        // rfind with position 0 compares at the start alone, so this checks a prefix; the rest of
        // the message belongs to the reader or parser.
        EXPECT_EQ(r.error().rfind(std::string(c.error_start) + path.string() + ": ", 0), 0u)
            << r.error();
        // The FIFO must still be a FIFO and not have been replaced by a regular file.
        EXPECT_EQ(fs::symlink_status(path).type(), type_before);
        if (type_before == fs::file_type::regular) {
            EXPECT_EQ(read_text(path), text);
        }
        // Readers still treat the same file as an empty configuration.
        EXPECT_EQ(read_agent_config(home.path()).permission, "ask");
    }
}

TEST(AgentConfigUpdate, AnIdleTimeoutOutOfRangeIsRefusedOnlyAfterTheFileReads) {
    // The range is checked while the members are applied: the home is made and agent.toml
    // parsed first, so a malformed file names itself whatever the request holds.
    const auto too_large = request([](auto& r) {
        // A valid change next to the bad one: it must not reach the file either, since a request
        // is applied as a whole or not at all.
        r.permission = "auto";
        // The largest unsigned 64-bit value does not fit a signed TOML integer. Unlike a context
        // window that is too large, which is skipped, it fails the update.
        r.daemon_idle_timeout_secs =
            SettingChange<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
    });
    struct Case {
        const char* name;
        std::optional<std::string> text;  // agent.toml; nothing: no home at all
        const char* error_start;
    };
    const Case cases[] = {
        {"no home", std::nullopt, "daemon_idle_timeout_secs is out of range"},
        {"valid file", "# mine\npermission = \"ask\"\n",
         "daemon_idle_timeout_secs is out of range"},
        {"malformed file", "permission = \"ask\"\n[daemon\n", "parse "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path path = home / "agent.toml";
        if (c.text) write_text(path, *c.text);
        auto r = update_agent_config(home, too_large);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
        // Only a parse error names the file; the range error concerns the request and carries no
        // path.
        if (std::string_view(c.error_start) == "parse ") {
            EXPECT_EQ(r.error().rfind("parse " + path.string() + ": ", 0), 0u) << r.error();
        }
        // The home exists even though the update failed, in contrast to the requests refused by
        // validation.
        EXPECT_TRUE(fs::is_directory(home));
        if (c.text) {
            EXPECT_EQ(read_text(path), *c.text);
        } else {
            // A home made by the update is open to its owner alone.
            EXPECT_EQ(kavrel::testing::mode_of(home), 0700u);
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

TEST(AgentConfigUpdate, LinkIsFollowed) {
    TempDir dir;
    const fs::path home = dir / "home";
    write_text(dir / "real.toml", "# real\npermission = \"ask\"\n");
    fs::create_directories(home);
    // Points agent.toml at a file outside the home, as when settings are kept in another
    // directory.
    fs::create_symlink(dir / "real.toml", home / "agent.toml");
    ASSERT_TRUE(update_agent_config(home, request([](auto& r) { r.permission = "auto"; })));
    // Renaming a new file over agent.toml itself would replace the link, so the new text has to go
    // to the link's target.
    EXPECT_TRUE(fs::is_symlink(home / "agent.toml"));
    EXPECT_EQ(read_text(dir / "real.toml"), "# real\npermission = \"auto\"\n");
}

// Texts that look like TOML syntax must come back as plain strings. The second holds a backslash
// followed by the letter n and is accepted; the fifth has real line breaks and is refused.
TEST(AgentConfigUpdate, NamesCannotAddKeysOrTables) {
    const char* const names[] = {
        "say \"hi\"",
        "]\\n[daemon]\\nx = 1",
        "] [daemon] x = 1",
        "\" \n",  // refused: control character
        "]\n[daemon]\nx = 1",
        "\\\"\"\"",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir home;
        const std::string before = "[daemon]\nidle_timeout_secs = 9\n";
        write_text(home / "agent.toml", before);
        // The same text goes into all four places where free text is written, because each must
        // escape it.
        const auto req = request([&](auto& r) {
            r.primary_model = model("m", "openai", [&](auto& e) { e.name = name; });
            r.models = {{model("n", std::nullopt, [&](auto& e) { e.name = name; })}};
            r.skills = skills(true, {name}, {name});
        });
        auto doc = update_agent_config(home.path(), req);
        // A real line break is a control character, so the whole request is refused and the file
        // keeps its bytes.
        if (std::string_view(name).find('\n') != std::string_view::npos) {
            ASSERT_FALSE(doc);
            EXPECT_EQ(read_text(home / "agent.toml"), before);
            continue;
        }
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->primary_model->name, name);
        EXPECT_EQ(doc->models.at(0).name, name);
        EXPECT_EQ(doc->skills.paths, std::vector<std::string>{name});
        EXPECT_EQ(doc->skills.disabled, std::vector<std::string>{name});
        // Parsed here by the TOML library directly, because a key slipped into the file would not
        // have to show up in the document of the reader.
        const toml::table tree = toml::parse(read_text(home / "agent.toml"));
        EXPECT_EQ(tree.size(), 4u);  // daemon, model, models, skills
        // Still idle_timeout_secs alone: a text that broke out of its string would have added x
        // here.
        EXPECT_EQ(tree["daemon"].as_table()->size(), 1u);
        // The three keys are id, name and provider.
        EXPECT_EQ(tree["model"].as_table()->size(), 3u);
        // The listed model has no provider, which leaves id and name.
        EXPECT_EQ(tree["models"][0].as_table()->size(), 2u);
        EXPECT_EQ(tree["skills"].as_table()->size(), 3u);
    }
}

// Without one lock around each read-modify-write, one writer's change is lost when another
// read the file before it was replaced.
TEST(AgentConfigUpdate, ConcurrentUpdatesLoseNothing) {
    // There is no agent.toml at the start, so the creation of the file is part of the race as
    // well.
    TempDir home;
    // Each of the three threads owns one member and makes 60 updates, so its last value must
    // survive whatever the others write in between.
    constexpr int kRounds = 60;
    const char* const levels[] = {"low", "medium", "high"};
    std::thread permission([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto req = request([&](auto& r) { r.permission = i % 2 ? "auto" : "ask"; });
            // A failed assertion returns from this lambda and ends the rounds of this thread; the
            // other threads go on.
            ASSERT_TRUE(update_agent_config(home.path(), req));
        }
    });
    std::thread thinking([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto req = request([&](auto& r) { r.thinking_level = levels[i % 3]; });
            ASSERT_TRUE(update_agent_config(home.path(), req));
        }
    });
    std::thread models([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each round replaces the whole list with one new model, so sections are removed and
            // added while the other threads edit the top-level keys.
            const auto req =
                request([&](auto& r) { r.models = {{model("m" + std::to_string(i))}}; });
            ASSERT_TRUE(update_agent_config(home.path(), req));
        }
    });
    // All threads must be done before the file is read, or the last values might not be there yet.
    permission.join();
    thinking.join();
    models.join();
    const auto doc = read_agent_config(home.path());
    // The last round is i = 59: 59 % 2 = 1 gives "auto", 59 % 3 = 2 gives "high", and the model is
    // m59.
    EXPECT_EQ(doc.permission, (kRounds - 1) % 2 ? "auto" : "ask");
    EXPECT_EQ(doc.thinking_level, levels[(kRounds - 1) % 3]);
    // Earlier models must be gone, and the check has to stop the test here because the next line
    // reads the first element.
    ASSERT_EQ(doc.models.size(), 1u);
    EXPECT_EQ(doc.models[0].id, "m" + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace kavrel::home
