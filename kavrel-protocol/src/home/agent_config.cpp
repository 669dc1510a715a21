/*
 * Turns agent.toml into wire documents and works out which secrets the configuration needs. Small
 * typed getters such as text_at and integer_at give nothing for a key that is missing or of
 * another type, so one bad key costs just itself and the rest of the file still counts. The read
 * functions set their defaults, parse the file through load_tree and then overwrite what it
 * supplies. No state is kept between calls: each one reads the disk again, so two calls in a row
 * can see different contents. required_secret_names works from the full document, the MCP servers
 * and local.env together.
 */
#include "home/agent_config.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "home/home.h"
#include "home/local_env.h"
#include "home/mcp_config.h"
#include "home/toml_tree.h"
#include "platform/file.h"
#include "text/ascii.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using wire::AgentConfigDocument;
using wire::AgentConfigOverview;
using wire::ComputerUseConfigSummary;
using wire::McpServerConfig;
using wire::ModelEntryConfig;

// The file as a tree, or nothing for a missing, unreadable, non-UTF-8 or malformed file.
std::optional<toml::table> load_tree(const fs::path& home) {
    auto text = platform::read_whole_file(agent_config_path(home));
    // The failures here give the same answer, so a caller cannot tell a missing file from a broken
    // one by this result; config_exists is what shows that a file is there.
    if (!text || !text::utf8::is_valid(*text)) return std::nullopt;
    auto tree = parse_toml(*text);
    if (!tree) return std::nullopt;
    return std::move(tree).value();
}

// Null both for a missing key and for a value that is not a table, so daemon = 5 reads like a file
// with no daemon section.
const toml::table* table_at(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    return n ? n->as_table() : nullptr;
}

std::optional<std::string> text_at(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n || !n->is_string()) return std::nullopt;
    return n->as_string()->get();
}

// The text trimmed; nothing when it is missing, not a text or blank.
std::optional<std::string> trimmed_text_at(const toml::table& t, std::string_view key) {
    auto text = text_at(t, key);
    if (!text) return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<bool> bool_at(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n || !n->is_boolean()) return std::nullopt;
    return n->as_boolean()->get();
}

// Strict about the type: 30 is taken, while 30.0 and "30" count as missing. The sign is not
// checked here, so callers test the range before they cast to an unsigned type.
std::optional<std::int64_t> integer_at(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n || !n->is_integer()) return std::nullopt;
    return n->as_integer()->get();
}

// A float, or an integer taken as one; nothing else converts.
std::optional<double> number_at(const toml::table& t, std::string_view key) {
    const toml::node* n = t.get(key);
    if (!n) return std::nullopt;
    if (n->is_floating_point()) return n->as_floating_point()->get();
    if (n->is_integer()) return static_cast<double>(n->as_integer()->get());
    return std::nullopt;
}

// Trimmed, non-blank texts of an array in order; other elements are skipped.
std::vector<std::string> text_list(const toml::node* node) {
    std::vector<std::string> out;
    const toml::array* array = node ? node->as_array() : nullptr;
    if (!array) return out;
    // The array [" a ", 5, ""] gives the single text "a". Repeated texts are kept.
    for (const toml::node& element : *array) {
        if (!element.is_string()) continue;
        const std::string_view trimmed = text::trim_white_space(element.as_string()->get());
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// Nothing without an id. model_id is a second spelling, tried when id is missing, blank or not a
// text. Any other unusable member is left unset and the entry is still kept.
std::optional<ModelEntryConfig> parse_model_entry(const toml::table& t) {
    auto id = trimmed_text_at(t, "id");
    if (!id) id = trimmed_text_at(t, "model_id");
    if (!id) return std::nullopt;
    ModelEntryConfig entry;
    entry.id = std::move(*id);
    entry.name = trimmed_text_at(t, "name");
    entry.provider = trimmed_text_at(t, "provider");
    entry.base_url = trimmed_text_at(t, "base_url");
    entry.api_key_env = trimmed_text_at(t, "api_key_env");
    entry.thinking_format = trimmed_text_at(t, "thinking_format");
    // The test keeps a negative number from becoming a huge unsigned one in the cast: -1 would
    // turn into 18446744073709551615. Zero is dropped too, in line with validate_model_entry,
    // which refuses it.
    if (auto window = integer_at(t, "context_window"); window && *window > 0) {
        entry.context_window = static_cast<std::uint64_t>(*window);
    }
    // NaN fails both comparisons and an infinity fails one of them, so this range needs no
    // separate isfinite test.
    if (auto timeout = number_at(t, "stream_chunk_timeout_seconds");
        timeout && *timeout >= 0.0 && *timeout <= 86400.0) {
        entry.stream_chunk_timeout_seconds = *timeout;
    }
    entry.replay_reasoning = bool_at(t, "replay_reasoning");
    entry.supports_images = bool_at(t, "supports_images");
    return entry;
}

// Starts from the defaults and overwrites a member where the file has a usable value, so an
// out-of-range or misspelt setting keeps its default while its neighbours are still read.
ComputerUseConfigSummary read_computer_use_config(const toml::node* node) {
    ComputerUseConfigSummary out = default_computer_use_config();
    const toml::table* t = node ? node->as_table() : nullptr;
    if (!t) return out;
    // Unlike trimmed_text_at, this hands back a blank text as an empty one, so command = ""
    // replaces the default instead of being ignored.
    auto trimmed = [&](std::string_view key) -> std::optional<std::string> {
        auto text = text_at(*t, key);
        if (!text) return std::nullopt;
        return std::string(text::trim_white_space(*text));
    };
    // Ignores ASCII case and returns the lowered form: " Bounded " gives "bounded", an unknown
    // word gives nothing. The accepted words must be given in lower case, or they can never match.
    auto choice =
        [&](std::string_view key,
            std::initializer_list<std::string_view> accepted) -> std::optional<std::string> {
        auto text = trimmed(key);
        if (!text) return std::nullopt;
        std::string lowered = text::ascii_lower(*text);
        for (std::string_view a : accepted) {
            if (lowered == a) return lowered;
        }
        return std::nullopt;
    };
    // Both ends count: a startup_timeout_seconds of 1 or 300 is taken, while 0.5 or 301 leaves the
    // default.
    auto in_range = [&](std::string_view key, double low, double high) -> std::optional<double> {
        auto v = number_at(*t, key);
        if (v && std::isfinite(*v) && *v >= low && *v <= high) return v;
        return std::nullopt;
    };

    if (auto v = bool_at(*t, "enabled")) out.enabled = *v;
    if (auto v = trimmed("command")) out.command = std::move(*v);
    if (auto v = trimmed("socket")) out.socket = std::move(*v);
    if (auto v = bool_at(*t, "direct")) out.direct = *v;
    if (auto v = choice("permission_mode", {"standard", "bounded"})) out.permission_mode = *v;
    if (auto v = trimmed("capability_manifest")) out.capability_manifest = std::move(*v);
    if (auto v = bool_at(*t, "approve_capability_manifest")) out.approve_capability_manifest = *v;
    // These two are optional in the summary and are assigned without a test, so a missing key
    // leaves them unset, which is not the same as false.
    out.text_only = bool_at(*t, "text_only");
    out.overlay = bool_at(*t, "overlay");
    if (auto v = bool_at(*t, "native_wayland")) out.native_wayland = *v;
    if (auto v = bool_at(*t, "telemetry")) out.telemetry = *v;
    if (auto v = choice("exposure", {"all", "deferred", "curated"})) out.exposure = *v;
    if (auto v = in_range("startup_timeout_seconds", 1, 300)) out.startup_timeout_seconds = *v;
    if (auto v = in_range("call_timeout_seconds", 1, 600)) out.call_timeout_seconds = *v;
    // The range test has to come before the cast: 4294967297 would otherwise wrap to 1 in 32 bits.
    if (auto v = integer_at(*t, "max_screenshots_in_context"); v && *v >= 0 && *v <= 50) {
        out.max_screenshots_in_context = static_cast<std::uint32_t>(*v);
    }
    if (auto v = bool_at(*t, "save_screenshots")) out.save_screenshots = *v;
    return out;
}

// status follows a symlink, so a link to a file counts as a file. The error_code form does not
// throw; an error reads as no file, and so does a folder of that name.
bool config_file_exists(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

// Each ${NAME} of a text whose trimmed NAME is a valid variable name.
void add_references(std::string_view text, std::set<std::string>& names) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find("${", pos);
        if (open == std::string_view::npos) return;
        const std::size_t close = text.find('}', open + 2);
        // With no closing brace after this point, no later reference can be complete either, so
        // the scan ends.
        if (close == std::string_view::npos) return;
        // In "Bearer ${ TOKEN }" open is 7 and close is 16, so the 7 characters from index 9 are "
        // TOKEN ", trimmed to "TOKEN"; the scan goes on at 17.
        const std::string_view name =
            text::trim_white_space(text.substr(open + 2, close - open - 2));
        if (is_valid_env_name(name)) names.emplace(name);
        pos = close + 1;
    }
}

// A variable of the daemon's own environment with a value that is UTF-8 and not blank.
bool environment_has(const std::string& name) {
    // getenv gives null for a variable that is not set, and a string_view must not be built from
    // null, so the test comes first.
    const char* value = std::getenv(name.c_str());
    if (!value) return false;
    const std::string_view v(value);
    return text::utf8::is_valid(v) && !text::trim_white_space(v).empty();
}

}  // namespace

fs::path agent_config_path(const fs::path& home) {
    return home / "agent.toml";
}

ComputerUseConfigSummary default_computer_use_config() {
    return ComputerUseConfigSummary{};
}

std::optional<std::string> default_api_key_env(std::string_view provider) {
    if (provider == "openai") return "OPENAI_API_KEY";
    if (provider == "gemini") return "GEMINI_API_KEY";
    if (provider == "deepseek") return "DEEPSEEK_API_KEY";
    if (provider == "anthropic") return "ANTHROPIC_API_KEY";
    return std::nullopt;
}

AgentConfigDocument read_agent_config(const fs::path& home) {
    AgentConfigDocument doc;
    const fs::path path = agent_config_path(home);
    // A path may hold bytes that are not UTF-8. The document gets a copy with those replaced, so
    // files are opened through path, not through the document's texts.
    doc.home = text::utf8::replace_invalid(home.native());
    doc.config_path = text::utf8::replace_invalid(path.native());
    doc.config_exists = config_file_exists(path);
    // Set before the file is parsed, so that the early return below still gives a complete
    // document.
    doc.permission = "ask";
    doc.thinking_level = "off";
    doc.computer_use = default_computer_use_config();

    const auto tree = load_tree(home);
    if (!tree) return doc;
    const toml::table& root = *tree;

    if (auto v = text_at(root, "permission")) doc.permission = std::move(*v);
    if (auto v = text_at(root, "thinking_level")) doc.thinking_level = std::move(*v);
    doc.auto_compact = bool_at(root, "auto_compact");
    if (const toml::table* daemon = table_at(root, "daemon")) {
        if (auto v = integer_at(*daemon, "idle_timeout_secs"); v && *v >= 0) {
            doc.daemon_idle_timeout_secs = static_cast<std::uint64_t>(*v);
        }
    }
    // A model table wins even when it has no usable id: primary_model is then empty, and the flat
    // model_id form is not tried.
    if (const toml::table* model = table_at(root, "model")) {
        doc.primary_model = parse_model_entry(*model);
    } else if (auto id = trimmed_text_at(root, "model_id")) {
        // The flat form keeps provider, base_url and api_key_env as written, blanks included, so
        // required_secret_names has to trim the key name itself.
        ModelEntryConfig flat;
        flat.id = std::move(*id);
        flat.provider = text_at(root, "provider");
        flat.base_url = text_at(root, "base_url");
        flat.api_key_env = text_at(root, "api_key_env");
        doc.primary_model = std::move(flat);
    }
    // Takes [[models]] tables as well as an array of inline tables. Elements that are not tables
    // or have no id are left out, so a position in doc.models can differ from the one in the file.
    if (const toml::node* models = root.get("models"); models && models->is_array()) {
        for (const toml::node& element : *models->as_array()) {
            const toml::table* t = element.as_table();
            if (!t) continue;
            if (auto entry = parse_model_entry(*t)) doc.models.push_back(std::move(*entry));
        }
    }
    if (const toml::table* skills = table_at(root, "skills")) {
        if (auto v = bool_at(*skills, "include_builtin")) doc.skills.include_builtin = *v;
        // paths wins over dirs as soon as the key is there, even when its array is empty.
        // update_agent_config relies on this when it writes an empty paths array.
        if (skills->contains("paths")) {
            doc.skills.paths = text_list(skills->get("paths"));
        } else {
            doc.skills.paths = text_list(skills->get("dirs"));
        }
        doc.skills.disabled = text_list(skills->get("disabled"));
    }
    doc.computer_use = read_computer_use_config(root.get("computer_use"));
    return doc;
}

// Keeps unset apart from default: permission and thinking_level stay empty when the file does not
// give them, where read_agent_config fills in "ask" and "off".
AgentConfigOverview read_agent_config_overview(const fs::path& home) {
    AgentConfigOverview out;
    const fs::path path = agent_config_path(home);
    out.config_path = text::utf8::replace_invalid(path.native());
    out.config_exists = config_file_exists(path);
    out.computer_use = default_computer_use_config();

    const auto tree = load_tree(home);
    if (!tree) return out;
    const toml::table& root = *tree;

    out.permission = text_at(root, "permission");
    out.thinking_level = text_at(root, "thinking_level");
    const toml::table* model = table_at(root, "model");
    // Each value falls back on its own, from the model table's keys in order to the top-level key.
    // A model table with just an id thus still takes its provider from the top level, while
    // read_agent_config looks in the model table alone.
    auto first_of = [&](std::initializer_list<std::string_view> model_keys,
                        std::string_view top_key) -> std::optional<std::string> {
        if (model) {
            for (std::string_view key : model_keys) {
                if (auto v = trimmed_text_at(*model, key)) return v;
            }
        }
        return trimmed_text_at(root, top_key);
    };
    out.provider = first_of({"provider"}, "provider");
    out.model_id = first_of({"id", "model_id"}, "model_id");
    out.base_url = first_of({"base_url"}, "base_url");
    out.api_key_env = first_of({"api_key_env"}, "api_key_env");
    // Needs both a provider and an id; the provider "mock" never counts as a model.
    out.has_model = out.provider && *out.provider != "mock" && out.model_id;

    // The file's own variable name goes first. With provider "gemini" and no api_key_env,
    // GEMINI_API_KEY is looked up in the environment and then, if it is unset or blank there, in
    // local.env. Nothing here tests whether the key works.
    std::optional<std::string> key_name = out.api_key_env;
    if (!key_name && out.provider) key_name = default_api_key_env(*out.provider);
    if (key_name) {
        out.has_api_key = environment_has(*key_name) || local_env_contains(home, *key_name);
    }
    out.computer_use = read_computer_use_config(root.get("computer_use"));
    return out;
}

std::optional<std::uint64_t> read_daemon_idle_timeout(const fs::path& home) {
    const auto tree = load_tree(home);
    if (!tree) return std::nullopt;
    const toml::table* daemon = table_at(*tree, "daemon");
    if (!daemon) return std::nullopt;
    auto v = integer_at(*daemon, "idle_timeout_secs");
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// Each failed step ends in false, so a broken file or the text "true" in quotes does not turn the
// approval on.
bool read_remote_always_approve(const fs::path& home) {
    const auto tree = load_tree(home);
    if (!tree) return false;
    const toml::table* daemon = table_at(*tree, "daemon");
    if (!daemon) return false;
    return bool_at(*daemon, "remote_always_approve").value_or(false);
}

// The set sorts the names and drops repeats, so two models that share a provider's default
// variable add one name.
std::vector<std::string> required_secret_names(
    const AgentConfigDocument& document, const std::vector<McpServerConfig>& servers,
    const std::map<std::string, std::string>& local_env) {
    std::set<std::string> names;
    // A model's own variable replaces the provider's default rather than joining it: api_key_env
    // "MY_KEY" with provider "openai" adds MY_KEY and not OPENAI_API_KEY.
    auto add_model = [&](const ModelEntryConfig& model) {
        if (model.api_key_env) {
            const std::string_view trimmed = text::trim_white_space(*model.api_key_env);
            if (!trimmed.empty()) names.emplace(trimmed);
        } else if (model.provider) {
            if (auto name = default_api_key_env(*model.provider)) names.insert(std::move(*name));
        }
    };
    if (document.primary_model) add_model(*document.primary_model);
    for (const ModelEntryConfig& model : document.models) add_model(model);
    for (const McpServerConfig& server : servers) {
        for (const auto& [key, value] : server.env) add_references(value, names);
        for (const auto& [key, value] : server.headers) add_references(value, names);
    }
    // These go in whether or not a model or server mentions them.
    for (const auto& [key, value] : local_env) names.insert(key);
    return {names.begin(), names.end()};
}

std::vector<std::string> required_secret_names(const fs::path& home) {
    return required_secret_names(read_agent_config(home), load_mcp_config(home),
                                 read_local_env(home));
}

}  // namespace kavrel::home
