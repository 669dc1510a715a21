/*
 * Carries out a change request on agent.toml along two routes and writes the file only when both
 * agree. validate_request refuses a bad request before the file is opened; update_agent_config
 * then opens the edit under its lock, parses the old text into a tree and lets apply_request
 * change the text. expected_tree makes the same change on the parsed values, and same_value
 * compares that with the edited text parsed again. A setting added to just one of the two routes
 * makes the comparison fail, so both have to be changed together.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "home/agent_config.h"
#include "home/agent_config_edit.h"
#include "home/atomic_write.h"
#include "home/config_checks.h"
#include "home/local_env.h"
#include "home/toml_edit.h"
#include "home/toml_tree.h"
#include "platform/file.h"
#include "text/characters.h"
#include "text/utf8.h"

namespace kavrel::home {
namespace {

namespace fs = std::filesystem;
using toml_edit::Document;
using toml_edit::Path;
using wire::AgentConfigUpdateRequest;
using wire::ModelEntryConfig;
using wire::SkillsConfigSummary;

constexpr std::string_view kNewFileText =
    "# Written by kavrel desktop settings.\n"
    "# Secrets are stored in OS Keychain or local.env.\n"
    "\n";

// Requests carry unsigned numbers, while TOML integers are written here as signed 64-bit ones. A
// value above 9223372036854775807 would not survive the cast.
constexpr std::uint64_t kLargestTomlInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool is_whole_number(double v) {
    return std::isfinite(v) && std::trunc(v) == v;
}

// Gives the first problem found and touches no file. Values are trimmed here just as they are when
// written, so " auto " passes and is stored as "auto".
std::optional<std::string> validate_request(const AgentConfigUpdateRequest& request) {
    if (request.permission) {
        const std::string p = trimmed(*request.permission);
        if (!is_one_of(p, {"ask", "auto", "always-approve"})) {
            return fmt::format("invalid permission mode '{}'", p);
        }
    }
    if (request.thinking_level) {
        const std::string t = trimmed(*request.thinking_level);
        if (!is_one_of(t, {"off", "minimal", "low", "medium", "high", "xhigh", "max"})) {
            return fmt::format("invalid thinking_level '{}'", t);
        }
    }
    if (request.primary_model) {
        // The flag makes a provider mandatory for the primary model; entries of the models list
        // may leave it out.
        if (auto e = validate_model_entry(*request.primary_model, true)) return e;
    }
    if (request.models) {
        for (const ModelEntryConfig& entry : *request.models) {
            if (auto e = validate_model_entry(entry, false)) return e;
        }
    }
    if (request.skills) {
        // The control test runs on the untrimmed text, so a path that ends in a line break is
        // refused although trimming would have cut it off.
        auto single_line = [](const std::string& s) {
            return !text::trim_white_space(s).empty() && !text::has_control(s);
        };
        for (const std::string& path : request.skills->paths) {
            if (!single_line(path)) return "skills paths must be non-empty single-line strings";
        }
        for (const std::string& name : request.skills->disabled) {
            if (!single_line(name)) {
                return "disabled skill names must be non-empty single-line strings";
            }
        }
    }
    return std::nullopt;
}

// Unlike the checks above, met only while the members are applied: after the file was read.
bool idle_timeout_out_of_range(const AgentConfigUpdateRequest& request) {
    // An optional inside an optional: an empty outer one leaves the key alone, an empty inner one
    // removes it, and a number sets it. Only the last has a range to check.
    const auto& secs = request.daemon_idle_timeout_secs;
    return secs && *secs && **secs > kLargestTomlInteger;
}

// --- The change in the file's text ---

Result<void> write_model_entry(Document& doc, const Path& table, const ModelEntryConfig& entry) {
    // The request describes the whole entry, so a member with nothing to write removes its key
    // instead of keeping the old value. Keys this function does not name stay in the table.
    auto text = [&](std::string_view key, const std::optional<std::string>& member) {
        if (auto v = written_text(member)) return doc.set(table, key, *v);
        return doc.remove(table, key);
    };
    auto boolean = [&](std::string_view key, const std::optional<bool>& member) {
        if (member) return doc.set(table, key, *member);
        return doc.remove(table, key);
    };
    // Each step runs only if those before it succeeded, so r ends as the first error. An old
    // model_id key is left in place; readers prefer the id written here.
    Result<void> r = doc.set(table, "id", trimmed(entry.id));
    if (r) r = text("name", entry.name);
    if (r) r = text("provider", entry.provider);
    if (r) r = text("base_url", entry.base_url);
    if (r) r = text("api_key_env", entry.api_key_env);
    if (r) r = text("thinking_format", entry.thinking_format);
    if (r) {
        if (!entry.context_window) {
            r = doc.remove(table, "context_window");
        } else if (*entry.context_window <= kLargestTomlInteger) {
            r = doc.set(table, "context_window", static_cast<std::int64_t>(*entry.context_window));
        }
    }
    if (r) r = boolean("replay_reasoning", entry.replay_reasoning);
    if (r) r = boolean("supports_images", entry.supports_images);
    if (r) {
        // Whole seconds are written as an integer, so 30.0 becomes 30 in the file and 2.5 stays a
        // float; number_at reads both forms. expect_model_entry has to choose the same way,
        // because same_value treats 30 and 30.0 as different.
        if (const auto& t = entry.stream_chunk_timeout_seconds; !t) {
            r = doc.remove(table, "stream_chunk_timeout_seconds");
        } else if (is_whole_number(*t)) {
            r = doc.set(table, "stream_chunk_timeout_seconds", static_cast<std::int64_t>(*t));
        } else {
            r = doc.set(table, "stream_chunk_timeout_seconds", *t);
        }
    }
    return r;
}

// True for [[models]] tables alone. An empty, mixed or inline array gives false, and then no old
// table is reused.
bool is_table_array(const toml::node* node) {
    const toml::array* array = node ? node->as_array() : nullptr;
    if (!array || array->empty()) return false;
    for (const toml::node& element : *array) {
        if (!element.is_table() || element.as_table()->is_inline()) return false;
    }
    return true;
}

// The id a table of the models array is found by: its id key, or model_id when it has no id.
std::optional<std::string> indexed_id(const toml::table& t) {
    // An id key that is there but blank or not a text ends the search without trying model_id,
    // unlike in parse_model_entry.
    const toml::node* node = t.contains("id") ? t.get("id") : t.get("model_id");
    if (!node || !node->is_string()) return std::nullopt;
    std::string id = trimmed(node->as_string()->get());
    if (id.empty()) return std::nullopt;
    return id;
}

// For each request entry in order, the index of the old table it reuses, if any.
std::vector<std::optional<std::size_t>> reused_tables(
    const toml::node* old_models, const std::vector<ModelEntryConfig>& entries) {
    std::vector<std::optional<std::string>> ids;
    // ids gets one slot for each old table, empty for a table without a usable id, so an index in
    // ids is also the table's index in the file.
    if (is_table_array(old_models)) {
        for (const toml::node& element : *old_models->as_array()) {
            ids.push_back(indexed_id(*element.as_table()));
        }
    }
    std::vector<bool> taken(ids.size(), false);
    std::vector<std::optional<std::size_t>> out;
    for (const ModelEntryConfig& entry : entries) {
        const std::string id = trimmed(entry.id);
        std::optional<std::size_t> pick;
        for (std::size_t i = 0; i < ids.size() && !pick; ++i) {
            // An old table is given out once, first match first: old ids a, b, a and request ids
            // a, a, c give 0, 2 and none. An empty slot matches nothing, since an empty optional
            // is not equal to any text.
            if (!taken[i] && ids[i] == id) pick = i;
        }
        if (pick) taken[*pick] = true;
        out.push_back(pick);
    }
    return out;
}

// Builds the models section anew in the request's order. A reused table is parsed as a small
// document of its own and edited there, so what the request does not name in it is kept. Old
// tables that no entry picks are dropped.
Result<void> edit_models(Document& doc, const std::vector<ModelEntryConfig>& entries) {
    // reuse holds indexes into the parsed array and old_tables the matching source texts, so both
    // must come from the same state of doc, before the section is replaced.
    auto tree = parse_toml(doc.text());
    if (!tree) return fail(std::move(tree).error());
    const auto reuse = reused_tables(tree->get("models"), entries);
    const auto old_tables = doc.table_array_elements("models");
    std::vector<std::string> tables;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry with no old table, or with an index beyond old_tables, starts from a bare
        // header that uses the file's own line ending.
        std::string start = reuse[i] && *reuse[i] < old_tables.size()
                                ? old_tables[*reuse[i]]
                                : "[[models]]" + std::string(doc.line_ending());
        auto table = Document::parse(std::move(start));
        if (!table) return fail(std::move(table).error());
        // The small document holds a single table, so the entry is at index 0 in it, whatever its
        // place in the file.
        if (auto r = write_model_entry(*table, {std::string("models"), std::size_t{0}}, entries[i]);
            !r) {
            return r;
        }
        tables.push_back(table->text());
    }
    return doc.replace_with_table_array("models", tables);
}

// Stops at the first failure, which can leave doc half edited; the caller then returns the error
// without writing it.
Result<void> apply_request(Document& doc, const AgentConfigUpdateRequest& request) {
    const Path root;
    if (request.permission) {
        if (auto r = doc.set(root, "permission", trimmed(*request.permission)); !r) return r;
    }
    if (request.thinking_level) {
        if (auto r = doc.set(root, "thinking_level", trimmed(*request.thinking_level)); !r)
            return r;
    }
    // The second test asks whether a value is there, not whether it is true, so a request for
    // false comes through here and writes false. A change without a value removes the key below.
    if (const auto& change = request.auto_compact; change && *change) {
        if (auto r = doc.set(root, "auto_compact", **change); !r) return r;
    } else if (change) {
        if (auto r = doc.remove(root, "auto_compact"); !r) return r;
    }
    const Path daemon{std::string("daemon")};
    // Setting a number may create the daemon section. Removing one checks is_table instead of
    // calling ensure_table, so that taking out a key does not add an empty section.
    if (const auto& change = request.daemon_idle_timeout_secs; change && *change) {
        if (auto r = doc.ensure_table("daemon"); !r) return r;
        // In range, because update_agent_config calls idle_timeout_out_of_range before it gets
        // here.
        const auto secs = static_cast<std::int64_t>(**change);
        if (auto r = doc.set(daemon, "idle_timeout_secs", secs); !r) return r;
    } else if (change && doc.is_table(daemon)) {
        if (auto r = doc.remove(daemon, "idle_timeout_secs"); !r) return r;
    }
    if (request.primary_model) {
        if (auto r = doc.ensure_table("model"); !r) return r;
        if (auto r = write_model_entry(doc, {std::string("model")}, *request.primary_model); !r) {
            return r;
        }
    }
    if (request.models) {
        // An empty list removes the key altogether, while a request without models leaves the
        // section alone.
        auto r = request.models->empty() ? doc.remove(root, "models")
                                         : edit_models(doc, *request.models);
        if (!r) return r;
    }
    if (const auto& skills = request.skills) {
        const Path table{std::string("skills")};
        if (auto r = doc.ensure_table("skills"); !r) return r;
        if (auto r = doc.set(table, "include_builtin", skills->include_builtin); !r) return r;
        // paths is written even when it is empty: read_agent_config falls back to dirs when the
        // key is absent, so removing it could bring old dirs entries back. disabled has no such
        // fallback and is removed when empty.
        std::vector<std::string> paths;
        for (const auto& p : skills->paths) paths.push_back(trimmed(p));
        if (auto r = doc.set(table, "paths", paths); !r) return r;
        std::vector<std::string> disabled;
        for (const auto& d : skills->disabled) disabled.push_back(trimmed(d));
        auto r =
            disabled.empty() ? doc.remove(table, "disabled") : doc.set(table, "disabled", disabled);
        if (!r) return r;
    }
    return {};
}

// --- The same change on the value tree, to check what the edited text reads back as ---

toml::table& table_in(toml::table& parent, std::string_view key) {
    // A value of another type under this key is replaced by an empty table, so the dereference
    // below always has a table to point at.
    if (!parent.get_as<toml::table>(key)) parent.insert_or_assign(key, toml::table{});
    return *parent.get_as<toml::table>(key);
}

// Mirrors write_model_entry key by key on parsed values. A difference between the two, even in the
// number type chosen, makes an update fail in same_value.
void expect_model_entry(toml::table& t, const ModelEntryConfig& entry) {
    auto text = [&](std::string_view key, const std::optional<std::string>& member) {
        if (auto v = written_text(member)) {
            t.insert_or_assign(key, *v);
        } else {
            t.erase(key);
        }
    };
    auto boolean = [&](std::string_view key, const std::optional<bool>& member) {
        if (member) {
            t.insert_or_assign(key, *member);
        } else {
            t.erase(key);
        }
    };
    t.insert_or_assign("id", trimmed(entry.id));
    text("name", entry.name);
    text("provider", entry.provider);
    text("base_url", entry.base_url);
    text("api_key_env", entry.api_key_env);
    text("thinking_format", entry.thinking_format);
    if (!entry.context_window) {
        t.erase("context_window");
    } else if (*entry.context_window <= kLargestTomlInteger) {
        t.insert_or_assign("context_window", static_cast<std::int64_t>(*entry.context_window));
    }
    boolean("replay_reasoning", entry.replay_reasoning);
    boolean("supports_images", entry.supports_images);
    if (const auto& s = entry.stream_chunk_timeout_seconds; !s) {
        t.erase("stream_chunk_timeout_seconds");
    } else if (is_whole_number(*s)) {
        t.insert_or_assign("stream_chunk_timeout_seconds", static_cast<std::int64_t>(*s));
    } else {
        t.insert_or_assign("stream_chunk_timeout_seconds", *s);
    }
}

// Keys that the request does not name are carried over from the old tree, so the later comparison
// also catches an edit that damaged an unrelated part of the file.
toml::table expected_tree(toml::table root, const AgentConfigUpdateRequest& request) {
    if (request.permission) root.insert_or_assign("permission", trimmed(*request.permission));
    if (request.thinking_level) {
        root.insert_or_assign("thinking_level", trimmed(*request.thinking_level));
    }
    if (const auto& change = request.auto_compact; change && *change) {
        root.insert_or_assign("auto_compact", **change);
    } else if (change) {
        root.erase("auto_compact");
    }
    if (const auto& change = request.daemon_idle_timeout_secs; change && *change) {
        table_in(root, "daemon")
            .insert_or_assign("idle_timeout_secs", static_cast<std::int64_t>(**change));
    } else if (change) {
        // As in apply_request, a removal does not create the section.
        if (auto* daemon = root.get_as<toml::table>("daemon")) daemon->erase("idle_timeout_secs");
    }
    if (request.primary_model) expect_model_entry(table_in(root, "model"), *request.primary_model);
    if (request.models && request.models->empty()) root.erase("models");
    if (request.models && !request.models->empty()) {
        const toml::node* old = root.get("models");
        const auto reuse = reused_tables(old, *request.models);
        toml::array models;
        for (std::size_t i = 0; i < request.models->size(); ++i) {
            // old is used only where reuse has an index, and reused_tables gives one only when old
            // is an array of tables, so it is not null here. The table is copied with the keys
            // this code does not know.
            toml::table t = reuse[i] ? *old->as_array()->get(*reuse[i])->as_table() : toml::table{};
            expect_model_entry(t, (*request.models)[i]);
            models.push_back(std::move(t));
        }
        // old points into root, so the replacement has to wait until the loop has finished with
        // it.
        root.insert_or_assign("models", std::move(models));
    }
    if (const auto& skills = request.skills) {
        toml::table& t = table_in(root, "skills");
        t.insert_or_assign("include_builtin", skills->include_builtin);
        toml::array paths;
        for (const auto& p : skills->paths) paths.push_back(trimmed(p));
        t.insert_or_assign("paths", std::move(paths));
        if (skills->disabled.empty()) {
            t.erase("disabled");
        } else {
            toml::array disabled;
            for (const auto& d : skills->disabled) disabled.push_back(trimmed(d));
            t.insert_or_assign("disabled", std::move(disabled));
        }
    }
    return root;
}

// Equal values of equal types; NaN equals NaN, so an untouched nan key compares as kept.
bool same_value(const toml::node& a, const toml::node& b) {
    // With the types equal, the casts in the cases below cannot give null. It also means that 1
    // and 1.0 are different values here.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case toml::node_type::table: {
            const auto& ta = *a.as_table();
            const auto& tb = *b.as_table();
            // Once the sizes match, finding each key of ta in tb is enough, as tb then has no room
            // for an extra one. The order of keys does not count.
            if (ta.size() != tb.size()) return false;
            for (auto&& [key, value] : ta) {
                const toml::node* other = tb.get(key.str());
                if (!other || !same_value(value, *other)) return false;
            }
            return true;
        }
        case toml::node_type::array: {
            const auto& aa = *a.as_array();
            const auto& ab = *b.as_array();
            if (aa.size() != ab.size()) return false;
            // Order counts in an array: ["a", "b"] is not the same as ["b", "a"].
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!same_value(*aa.get(i), *ab.get(i))) return false;
            }
            return true;
        }
        case toml::node_type::floating_point: {
            const double x = a.as_floating_point()->get();
            const double y = b.as_floating_point()->get();
            return (std::isnan(x) && std::isnan(y)) || x == y;
        }
        case toml::node_type::string:
            return a.as_string()->get() == b.as_string()->get();
        case toml::node_type::integer:
            return a.as_integer()->get() == b.as_integer()->get();
        case toml::node_type::boolean:
            return a.as_boolean()->get() == b.as_boolean()->get();
        case toml::node_type::date:
            return a.as_date()->get() == b.as_date()->get();
        case toml::node_type::time:
            return a.as_time()->get() == b.as_time()->get();
        case toml::node_type::date_time:
            return a.as_date_time()->get() == b.as_date_time()->get();
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> validate_model_entry(const ModelEntryConfig& entry, bool is_primary) {
    const std::string id = trimmed(entry.id);
    // The id is trimmed before the control test, so a line break at its end passes and is cut off
    // on writing, while one inside it is refused.
    if (id.empty() || text::has_control(id))
        return "model id must be a non-empty single-line string";
    if (entry.provider) {
        const std::string p = trimmed(*entry.provider);
        if (!is_one_of(p, {"openai", "gemini", "deepseek", "anthropic", ""})) {
            return fmt::format("unsupported provider '{}'", p);
        }
    } else if (is_primary) {
        return "primary model requires a provider";
    }
    if (entry.name && text::has_control(*entry.name)) {
        return "model name must not contain control characters";
    }
    // Checks the form that write_model_entry would store. When written_text gives nothing the key
    // is removed, and there is nothing to check.
    if (auto url = written_text(entry.base_url)) {
        if (has_space_or_control(*url)) return std::string(kBaseUrlRefused);
    }
    if (auto name = written_text(entry.api_key_env); name && !is_valid_env_name(*name)) {
        return fmt::format("invalid environment variable name '{}'", *name);
    }
    if (auto format = written_text(entry.thinking_format);
        format && !is_one_of(*format, {"openai", "gemini"})) {
        return fmt::format("invalid thinking_format '{}' (expected openai or gemini)", *format);
    }
    if (entry.context_window && *entry.context_window == 0) {
        return "context_window must be greater than 0";
    }
    // The upper bound also keeps the cast to std::int64_t in write_model_entry within range.
    if (const auto& t = entry.stream_chunk_timeout_seconds;
        t && !(std::isfinite(*t) && *t >= 0.0 && *t <= 86400.0)) {
        return "stream_chunk_timeout_seconds must be between 0 and 86400 seconds";
    }
    return std::nullopt;
}

Result<wire::AgentConfigDocument> update_agent_config(const fs::path& home,
                                                      const AgentConfigUpdateRequest& request) {
    // Comes before the edit is opened, since that creates the home folder: a request refused here
    // leaves the disk as it was.
    if (auto error = validate_request(request)) return fail(std::move(*error));

    // opened holds the file's lock until this function returns, so a second update cannot start
    // from the same old text.
    auto opened = open_agent_config_edit(home, kNewFileText);
    if (!opened) return fail(std::move(opened).error());
    Document& doc = opened->document;
    // The document read as TOML, so this parse of the same text succeeds too.
    auto old_tree = parse_toml(doc.text());
    if (!old_tree) {
        return fail(fmt::format("parse {}: {}", opened->path.string(), old_tree.error()));
    }
    // Must come before apply_request and expected_tree, which both cast this number to a signed
    // one.
    if (idle_timeout_out_of_range(request)) return fail("daemon_idle_timeout_secs is out of range");

    // old_tree had to be parsed before this call: taken afterwards it would already hold the
    // change, and the comparison would prove nothing.
    if (auto r = apply_request(doc, request); !r) {
        return fail(fmt::format("agent.toml round-trip failed: {}", r.error()));
    }
    auto new_tree = parse_toml(doc.text());
    if (!new_tree) return fail(fmt::format("agent.toml round-trip failed: {}", new_tree.error()));
    // Values are compared, not text. If permission goes from "ask" to "auto" in a file whose
    // idle_timeout_secs is 60, the new text must read back as "auto" and still 60.
    if (!same_value(*new_tree, expected_tree(std::move(*old_tree), request))) {
        return fail(
            "agent.toml round-trip failed: the edited text does not read back as requested");
    }

    if (auto r = write_edited_agent_config(opened->path, doc.text()); !r)
        return fail(std::move(r).error());
    // Read from disk again while the lock is still held, so the caller gets the new contents in
    // the reader's form, defaults included.
    return read_agent_config(home);
}

}  // namespace kavrel::home
