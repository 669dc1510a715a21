// Random updates over hand-written agent.toml files: each result parses, reads back as the
// request says, and keeps every line the request does not name, in order.

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <random>
#include <set>
#include <string>

#include "home/agent_config.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::read_text;
using kavrel::testing::TempDir;
using kavrel::testing::write_text;
using wire::AgentConfigDocument;
using wire::AgentConfigUpdateRequest;
using wire::ModelEntryConfig;
using wire::SettingChange;

// The input files lie below the test data directory, whose path comes in as a macro.
const fs::path kCorpus = fs::path(KAVREL_PROTOCOL_TEST_DATA) / "agent_toml" / "corpus";

// Strips spaces and tabs at both ends and gives "" for a text of nothing else. Line endings are
// not blanks here, so "  a \r\n" becomes "a \r\n".
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

// Draws random requests from lists and ranges that pass the updater's validation, so a refused
// update counts as a failure of the test. One generator object feeds all steps of a seed; the seed
// and step printed with a failure are enough to replay it with the same standard library.
class RequestGenerator {
  public:
    explicit RequestGenerator(unsigned seed) : rng_(seed) {}

    AgentConfigUpdateRequest next() {
        AgentConfigUpdateRequest r;
        if (chance(3)) r.permission = padded(pick({"ask", "auto", "always-approve"}));
        if (chance(3)) r.thinking_level = padded(pick({"off", "low", "xhigh", "max"}));
        if (chance(3)) {
            // Both outcomes name the setting. The in-place form is a change that is present but
            // holds no value, which clears the key; a member left unset asks for nothing.
            r.auto_compact =
                chance(2) ? SettingChange<bool>(chance(2)) : SettingChange<bool>(std::in_place);
        }
        if (chance(3)) {
            r.daemon_idle_timeout_secs = chance(2) ? SettingChange<std::uint64_t>(number(0, 99999))
                                                   : SettingChange<std::uint64_t>(std::in_place);
        }
        if (chance(3)) r.primary_model = entry(true);
        if (chance(3)) {
            // With zero entries the member is still set: an empty list asks for the models to be
            // removed, while an unset member leaves them alone.
            std::vector<ModelEntryConfig> models;
            for (int n = number(0, 3); n > 0; --n) models.push_back(entry(false));
            r.models = std::move(models);
        }
        if (chance(3)) {
            wire::SkillsConfigSummary s;
            s.include_builtin = chance(2);
            for (int n = number(0, 2); n > 0; --n) s.paths.push_back(padded(pick(kTexts)));
            for (int n = number(0, 2); n > 0; --n) s.disabled.push_back(pick(kTexts));
            r.skills = std::move(s);
        }
        return r;
    }

  private:
    // Quotes, backslashes, brackets, '#' and bytes beyond ASCII would end a string early or start
    // a table or comment if written unescaped. None of the texts holds a control character,
    // because validation refuses those in names and paths.
    static inline const std::vector<std::string> kTexts = {
        "plain", "with \"quotes\"", "back\\slash", "] [daemon] x = 1", "caf\xC3\xA9 \xE2\x82\xAC",
        "'''",   "#not a comment",  "a = b"};

    // True in one of one_in calls on average, so chance(1) would hold on each call.
    bool chance(int one_in) { return std::uniform_int_distribution<int>(1, one_in)(rng_) == 1; }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    // Both bounds of number() can be drawn, hence the size less one. The list must not be empty.
    std::string pick(const std::vector<std::string>& from) {
        return from[static_cast<std::size_t>(number(0, static_cast<int>(from.size()) - 1))];
    }
    // A third of the texts get blanks around them, which the updater has to trim before writing.
    std::string padded(const std::string& s) { return chance(3) ? "  " + s + " " : s; }
    std::optional<std::string> maybe(const std::vector<std::string>& from) {
        if (chance(2)) return std::nullopt;
        return padded(pick(from));
    }

    ModelEntryConfig entry(bool primary) {
        ModelEntryConfig e;
        e.id = padded(pick({"a", "b", "x", "gpt", "m", "new one", "i"}));
        e.provider = maybe({"openai", "gemini", "deepseek", "anthropic", " "});
        // A primary model with no provider is refused. The blank " " from the list may stay, since
        // a blank provider passes validation and is just not written.
        if (primary && !e.provider) e.provider = "openai";
        e.name = maybe(kTexts);
        e.base_url = maybe({"https://api.example.com/v1", "http://localhost:8080", ""});
        e.api_key_env = maybe({"MY_KEY", "_K2", "  "});
        e.thinking_format = maybe({"openai", "gemini", ""});
        // The range starts at 1 because a context window of 0 is refused.
        if (chance(2)) e.context_window = static_cast<std::uint64_t>(number(1, 2000000));
        if (chance(2)) e.replay_reasoning = chance(2);
        if (chance(2)) e.supports_images = chance(2);
        // Gives 0 to 86400 in steps of a half, the whole accepted range: 172800 / 2.0 = 86400.
        // Halves are exact in binary, so the value read back can be compared for equality.
        if (chance(2)) e.stream_chunk_timeout_seconds = number(0, 172800) / 2.0;
        return e;
    }

    std::mt19937 rng_;
};

// A blank optional text is left out of the file, so it reads back as absent and not as "".
std::optional<std::string> written(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t = trim(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// The entry as it comes back from the file: texts trimmed, blank optional ones gone, numbers and
// flags unchanged.
ModelEntryConfig as_read_back(ModelEntryConfig e) {
    e.id = trim(e.id);
    e.name = written(e.name);
    e.provider = written(e.provider);
    e.base_url = written(e.base_url);
    e.api_key_env = written(e.api_key_env);
    e.thinking_format = written(e.thinking_format);
    return e;
}

// What the document must read as after the request.
AgentConfigDocument expected_after(AgentConfigDocument doc, const AgentConfigUpdateRequest& r) {
    // An update creates the file when it is missing, so it exists afterwards whatever the request
    // holds. Members that the request leaves unset keep the value read before the update.
    doc.config_exists = true;
    if (r.permission) doc.permission = trim(*r.permission);
    if (r.thinking_level) doc.thinking_level = trim(*r.thinking_level);
    if (r.auto_compact) doc.auto_compact = *r.auto_compact;
    if (r.daemon_idle_timeout_secs) doc.daemon_idle_timeout_secs = *r.daemon_idle_timeout_secs;
    // The entry is replaced as a whole: a field that the old model had and the request leaves out
    // must read as absent.
    if (r.primary_model) doc.primary_model = as_read_back(*r.primary_model);
    if (r.models) {
        doc.models.clear();
        for (const auto& e : *r.models) doc.models.push_back(as_read_back(e));
    }
    if (r.skills) {
        doc.skills.include_builtin = r.skills->include_builtin;
        doc.skills.paths.clear();
        for (const auto& p : r.skills->paths) doc.skills.paths.push_back(trim(p));
        doc.skills.disabled.clear();
        for (const auto& d : r.skills->disabled) doc.skills.disabled.push_back(trim(d));
    }
    return doc;
}

// Splits the text so that each line keeps its own ending and the lines joined give the text again.
// "a\r\nb" gives "a\r\n" and "b"; an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

// Lines (from 0) of the old text that the request may change, found from the reader's
// positions of the keys it names.
std::set<std::size_t> touched_lines(const std::string& text, const AgentConfigUpdateRequest& r) {
    std::set<std::size_t> touched;
    const toml::table root = toml::parse(text);
    const auto lines = lines_of(text);
    auto mark_pair = [&](const toml::table& t, std::string_view key) {
        for (auto&& [k, v] : t) {
            if (k.str() != key) continue;
            for (auto l = k.source().begin.line; l <= v.source().end.line; ++l)
                touched.insert(l - 1);
        }
    };
    // A top-level table: the named keys when it is a table of its own, all of it otherwise.
    auto mark_table = [&](std::string_view name, std::initializer_list<std::string_view> keys) {
        const toml::node* node = root.get(name);
        if (!node) return;
        const toml::table* t = node->as_table();
        // An inline table, or a value that is no table, sits in a single pair of the root, so an
        // edit inside it may rewrite that whole pair.
        if (!t || t->is_inline()) return mark_pair(root, name);
        for (std::string_view key : keys) mark_pair(*t, key);
    };
    if (r.permission) mark_pair(root, "permission");
    if (r.thinking_level) mark_pair(root, "thinking_level");
    if (r.auto_compact) mark_pair(root, "auto_compact");
    if (r.daemon_idle_timeout_secs) mark_table("daemon", {"idle_timeout_secs"});
    if (r.primary_model) {
        mark_table("model", {"id", "name", "provider", "base_url", "api_key_env", "thinking_format",
                             "context_window", "replay_reasoning", "supports_images",
                             "stream_chunk_timeout_seconds"});
    }
    if (r.skills) mark_table("skills", {"include_builtin", "paths", "disabled"});
    if (r.models && root.get("models")) {
        const auto* array = root.get("models")->as_array();
        // An inline or empty array is one pair of the root and is marked like any other key.
        // Sections of the [[models]] form are spread over the file and are searched for in the
        // text below.
        if (!array || array->empty() || array->get(0)->as_table()->is_inline()) {
            mark_pair(root, "models");
        } else {
            // Every line of the models sections, with the comments right above each header.
            auto is_models_header = [](std::string line) {
                // Takes off one or two opening brackets, then wants the name followed by ']' or
                // '.'. So "[[models]]" and "[models.extra]" match, and "[model]" and "[models2]"
                // do not.
                line = trim(line.substr(line.find('[') + 1));
                if (!line.empty() && line[0] == '[') line = trim(line.substr(1));
                if (line.rfind("models", 0) != 0) return false;
                line = trim(line.substr(6));
                return !line.empty() && (line[0] == ']' || line[0] == '.');
            };
            bool inside = false;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // Any line that starts with '[' opens a section or ends the one before, so inside
                // is decided anew here.
                if (trim(lines[i]).rfind('[', 0) == 0) {
                    inside = is_models_header(lines[i]);
                    // Walks up over the comment lines that touch the header. A blank line ends the
                    // walk, so a comment set apart from the header must survive.
                    for (std::size_t j = i;
                         inside && j > 0 && trim(lines[j - 1]).rfind('#', 0) == 0; --j) {
                        touched.insert(j - 1);
                    }
                }
                if (inside) touched.insert(i);
            }
        }
    }
    return touched;
}

// One greedy pass is enough to prove the order. Each line of hay serves at most one needle, so a
// line kept twice must be there twice, while added lines in between are passed over.
bool is_subsequence(const std::vector<std::string>& needles, const std::vector<std::string>& hay) {
    std::size_t at = 0;
    for (const std::string& line : hay) {
        if (at < needles.size() && needles[at] == line) ++at;
    }
    return at == needles.size();
}

class PreservationTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PreservationTest, RandomUpdatesKeepEveryUntouchedLine) {
    const std::string original = read_text(kCorpus / GetParam());
    ASSERT_FALSE(original.empty());
    const bool crlf = original.find("\r\n") != std::string::npos;
    // 40 seeds of 3 steps make 120 updates for each input file. The home lasts for the three
    // steps, so later requests also edit text that the updater itself wrote.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        TempDir home;
        write_text(home / "agent.toml", original);
        RequestGenerator generator(seed);
        for (int step = 0; step < 3; ++step) {
            const AgentConfigUpdateRequest request = generator.next();
            SCOPED_TRACE(::testing::Message()
                         << GetParam() << " seed " << seed << " step " << step);
            // The text and document must be taken before the update, since both the expected
            // document and the touched lines are worked out from the old state.
            const std::string before = read_text(home / "agent.toml");
            const AgentConfigDocument doc_before = read_agent_config(home.path());

            auto doc = update_agent_config(home.path(), request);
            ASSERT_TRUE(doc) << doc.error();
            const std::string after = read_text(home / "agent.toml");
            ASSERT_NO_THROW((void)toml::parse(after)) << after;
            EXPECT_EQ(*doc, expected_after(doc_before, request)) << after;

            const auto touched = touched_lines(before, request);
            std::vector<std::string> kept;
            const auto old_lines = lines_of(before);
            for (std::size_t i = 0; i < old_lines.size(); ++i) {
                if (!touched.count(i)) kept.push_back(old_lines[i]);
            }
            // The last line may gain the line ending it lacked.
            auto new_lines = lines_of(after);
            // Only the last line of a file can lack its ending, so a kept line without one must be
            // that line.
            if (!kept.empty() && kept.back().back() != '\n') {
                kept.back() += crlf ? "\r\n" : "\n";
            }
            EXPECT_TRUE(is_subsequence(kept, new_lines)) << "before:\n"
                                                         << before << "\nafter:\n"
                                                         << after;
            // A file with CRLF endings must keep them throughout, so inserted lines have to take
            // the ending of the file and not a bare "\n".
            if (crlf) {
                for (const std::string& line : new_lines) {
                    EXPECT_TRUE(line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") << line;
                }
            }
            // Later steps would start from the faulty text and bury the first failure under
            // others.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PreservationTest,
                         ::testing::Values("comments.toml", "crlf.toml", "dotted.toml",
                                           "inline.toml", "models.toml", "multiline.toml"),
                         [](const auto& info) {
                             // Test names may not contain a dot, so "crlf.toml" runs as "crlf".
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace kavrel::home
